// The end of a header section looked for after every read of a slow client:
// a section of 1 MiB (1,000 lines of 1 KiB) arriving 1 KiB at a time. The
// scan resumes where it stopped; searching the buffer again from its start
// each time, as the session once did, costs the square of the section.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "platform/http/http_request_parser.h"

namespace {

constexpr size_t kPiece = 1 << 10;

std::string Section() {
  std::string section = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 1000; ++i) section += "X-Field: " + std::string(1013, 'v') + "\r\n";
  return section + "\r\n";
}

void BM_HeaderScanResumed(benchmark::State& state) {
  const std::string section = Section();
  const std::string_view view = section;
  for (auto _ : state) {
    kavo::http::detail::HeaderScan scan;
    for (size_t n = kPiece; n < view.size() + kPiece; n += kPiece) {
      benchmark::DoNotOptimize(scan.Look(view.substr(0, n), 1000));
    }
  }
}
BENCHMARK(BM_HeaderScanResumed)->Unit(benchmark::kMillisecond);

void BM_HeaderSearchFromStart(benchmark::State& state) {
  const std::string section = Section();
  const std::string_view view = section;
  for (auto _ : state) {
    for (size_t n = kPiece; n < view.size() + kPiece; n += kPiece) {
      benchmark::DoNotOptimize(view.substr(0, n).find("\r\n\r\n"));
    }
  }
}
BENCHMARK(BM_HeaderSearchFromStart)->Unit(benchmark::kMillisecond);

}  // namespace
