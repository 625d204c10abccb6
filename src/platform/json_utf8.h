#ifndef KAVO_PLATFORM_JSON_UTF8_H_
#define KAVO_PLATFORM_JSON_UTF8_H_

// UTF-8 well-formedness as the JSON writer and reader see it. Internal to the
// codec and of EqualFold; include "platform/json.h" instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavo::json::detail {

// Returns the length (1 to 4) of the well-formed UTF-8 sequence that starts at
// s[i] and stores its code point in *cp, or returns 0 when s[i] does not start
// one: a stray continuation byte, an overlong form, an encoded surrogate, a
// value above U+10FFFF or a sequence cut short all count as not starting one.
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if (in(b0, 0xc2, 0xdf)) {
    const unsigned b1 = byte(1);
    if (!in(b1, 0x80, 0xbf)) return 0;
    *cp = ((b0 & 0x1f) << 6) | (b1 & 0x3f);
    return 2;
  }
  if (in(b0, 0xe0, 0xef)) {
    // The second byte's range excludes overlongs (after E0) and surrogates (after ED).
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    const unsigned b1 = byte(1);
    const unsigned b2 = byte(2);
    if (!in(b1, lo, hi) || !in(b2, 0x80, 0xbf)) return 0;
    *cp = ((b0 & 0x0f) << 12) | ((b1 & 0x3f) << 6) | (b2 & 0x3f);
    return 3;
  }
  if (in(b0, 0xf0, 0xf4)) {
    // Likewise: no overlongs after F0, nothing above U+10FFFF after F4.
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;
    const unsigned b1 = byte(1);
    const unsigned b2 = byte(2);
    const unsigned b3 = byte(3);
    if (!in(b1, lo, hi) || !in(b2, 0x80, 0xbf) || !in(b3, 0x80, 0xbf)) return 0;
    *cp = ((b0 & 0x07) << 18) | ((b1 & 0x3f) << 12) | ((b2 & 0x3f) << 6) | (b3 & 0x3f);
    return 4;
  }
  return 0;
}

// The UTF-8 form of U+FFFD, which stands in for every byte that does not start
// a well-formed sequence.
inline constexpr std::string_view kReplacementChar = "\xef\xbf\xbd";

// Appends `raw` to `out`, each byte that does not start a well-formed sequence
// replaced by one U+FFFD.
inline void AppendValidUtf8(std::string& out, std::string_view raw) {
  std::size_t run = 0;  // start of the pending stretch of well-formed bytes
  std::size_t i = 0;
  while (i < raw.size()) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(raw, i, &cp);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(raw.substr(run, i - run));
    out.append(kReplacementChar);
    run = ++i;
  }
  out.append(raw.substr(run));
}

}  // namespace kavo::json::detail

#endif  // KAVO_PLATFORM_JSON_UTF8_H_
