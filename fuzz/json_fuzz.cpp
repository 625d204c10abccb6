// Feeds arbitrary bytes to the JSON reader as a request body. Besides "never
// crash, never leak", it checks that whatever decodes survives a trip through
// the writer: every text the reader yields is valid UTF-8 and every number
// fits its field, so the writer's output must decode back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/json.h"

namespace {

struct Body {
  std::string Text;
  bool Flag = false;
  double Number = 0;
  uint64_t Amount = 0;
  int64_t Duration = 0;
  uint8_t Small = 0;
  std::string Address;
  bool operator==(const Body&) const = default;
};

constexpr auto JsonFields(const Body*) {
  using kavo::json::Field;
  return std::tuple{Field{"text", &Body::Text},         Field{"flag", &Body::Flag},
                    Field{"number", &Body::Number},     Field{"amount", &Body::Amount},
                    Field{"duration", &Body::Duration}, Field{"small", &Body::Small},
                    Field{"address", &Body::Address}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Body decoded;
  if (!kavo::json::DecodeFirstValue(body, decoded)) return 0;

  const std::string encoded = kavo::json::Encode(decoded);
  Body again;
  if (!kavo::json::DecodeFirstValue(encoded, again) || !(again == decoded)) std::abort();
  if (kavo::json::Encode(again) != encoded) std::abort();
  return 0;
}
