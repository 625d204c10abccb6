// Framing one JSON answer of the kind the API gives most (a content type, a
// body of about a hundred bytes) into the bytes a write sends: the header
// section rendered into one buffer beside the body, against a Beast message
// filled the same way and put through its serializer, as answers once were.

#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>

#include "platform/http/http_answer.h"

namespace {

namespace bhttp = boost::beast::http;

kavo::http::Response JsonAnswer() {
  kavo::http::Response response;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body =
      R"({"data":{"Amount":1000,"StartTime":1797862800,"Duration":3600,"Locked":true},"success":true})"
      "\n";
  return response;
}

void BM_AnswerRendered(benchmark::State& state) {
  const kavo::http::Response response = JsonAnswer();
  kavo::http::detail::Answer answer;
  size_t bytes = 0;
  for (auto _ : state) {
    kavo::http::detail::FrameAnswer(response, {false, 11, false}, answer);
    bytes += answer.head.size() + answer.body.size();
    benchmark::DoNotOptimize(answer.head.data());
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AnswerRendered);

void BM_AnswerThroughBeastSerializer(benchmark::State& state) {
  const kavo::http::Response response = JsonAnswer();
  size_t bytes = 0;
  for (auto _ : state) {
    kavo::http::Response copy = response;
    bhttp::response<bhttp::string_body> message;
    message.result(bhttp::status::ok);
    message.version(11);
    for (const auto& [name, value] : copy.headers) message.insert(name, value);
    message.set(bhttp::field::date, "Mon, 21 Dec 2026 14:00:00 GMT");
    message.body() = std::move(copy.body);
    message.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    boost::system::error_code ec;
    while (!serializer.is_done()) {
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        size_t n = boost::asio::buffer_size(buffers);
        bytes += n;
        serializer.consume(n);
      });
    }
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AnswerThroughBeastSerializer);

}  // namespace
