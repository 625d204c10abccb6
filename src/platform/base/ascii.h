#ifndef KAVO_PLATFORM_BASE_ASCII_H_
#define KAVO_PLATFORM_BASE_ASCII_H_

// Case-insensitive comparison of ASCII letters only, the way HTTP compares
// field names and tokens ("chunked", "gzip", "Host"). Deliberately not the
// JSON reader's key matching, which also folds two non-ASCII letters: a
// value that only such folding makes "chunked" must not frame a body. Not
// locale-dependent, unlike std::tolower.

#include <cstddef>
#include <string_view>

namespace kavo {

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_ASCII_H_
