// A signed request's headers and body as a client sends them: the input is
// split at its first three line feeds into Signature-Input, Signature,
// Content-Digest and the body. Checking must answer a value, never crash,
// and never accept what it cannot verify; a dictionary that parses must
// serialise its inner lists into text that parses back to the same lists.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/signature.h"
#include "auth/structured_fields.h"

namespace {

std::string_view Next(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view part = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view input = Next(rest);
  const std::string_view signature = Next(rest);
  const std::string_view digest = Next(rest);

  using namespace kavo;
  if (auto dict = auth::sf::ParseDictionary(input)) {
    for (const auto& [key, member] : *dict) {
      if (!member.innerList) continue;
      const std::string text =
          key + "=" + auth::sf::SerializeInnerList(member.items, member.params);
      auto again = auth::sf::ParseDictionary(text);
      if (!again || again->size() != 1 || (*again)[0].second.items != member.items ||
          (*again)[0].second.params != member.params) {
        __builtin_trap();
      }
    }
  }

  http::Request r;
  r.method = "POST";
  r.target = "/stake";
  r.path = "/stake";
  r.body = std::string(rest);
  r.headers = {{"Signature-Input", input}, {"Signature", signature}, {"Content-Digest", digest}};
  // No input here carries a signature made by the key it names.
  if (auth::CheckSignature(r)) __builtin_trap();
  return 0;
}
