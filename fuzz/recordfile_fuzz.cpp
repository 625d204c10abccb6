// Feeds arbitrary bytes to the record file reader as each of the four data
// files. The reader must return a value or an error without crashing,
// overrunning or over-allocating (the sanitizers and libFuzzer's malloc limit
// watch that), and whatever it accepts must survive a second trip through
// the writer unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

namespace {

using namespace kavo::recordfile;
using namespace kavo::recordfile::test_records;

template <class T>
void Check(std::string_view input) {
  T value{};
  if (!Decode(input, value)) return;
  auto first = Encode(value);
  if (!first) __builtin_trap();  // decoded values never hold absent references
  T again{};
  if (!Decode(*first, again)) __builtin_trap();
  auto second = Encode(again);
  if (!second || *second != *first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<Balances>(input);
  Check<TestBlock>(input);
  Check<Stakes>(input);
  Check<TestProposalStore>(input);
  return 0;
}
