// Feeds arbitrary bytes to the ledger entry decoder, as a replica reads what
// another replica (or anyone who can write to the log) appended. It must
// return an entry or an error without crashing, overrunning or
// over-allocating, and an entry it accepts must encode back to exactly the
// bytes it came from: one entry, one spelling.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto entry = kavo::ledger::DecodeEntry(input);
  if (entry && kavo::ledger::EncodeEntry(*entry) != input) __builtin_trap();
  return 0;
}
