#ifndef KAVO_PLATFORM_EQUAL_FOLD_H_
#define KAVO_PLATFORM_EQUAL_FOLD_H_

// The one case-insensitive comparison of names: JSON keys against declared
// field names, and HTTP header names against the names we look up. On ASCII
// (all a header name may hold) it is plain ASCII case folding.

#include <cstddef>
#include <string_view>

#include "platform/json_utf8.h"

namespace kavo {
namespace fold_detail {

// Folds the code points that case-insensitive matching treats as one: ASCII
// upper case to lower case, and the two non-ASCII letters whose case fold is
// an ASCII letter (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
inline char32_t FoldCase(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212a) return 'k';
  if (cp == 0x17f) return 's';
  return cp;
}

}  // namespace fold_detail

// True when a and b are equal without regard to case. Well-formed UTF-8 is
// compared by code point; a byte that starts no sequence only equals itself
// (JSON keys are repaired before matching; header names are ASCII tokens).
inline bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca;
    char32_t cb;
    std::size_t na = json::detail::DecodeUtf8(a, i, &ca);
    std::size_t nb = json::detail::DecodeUtf8(b, j, &cb);
    if (na == 0 || nb == 0) {  // not reached for repaired keys; compare bytes
      if (a[i] != b[j]) return false;
      na = nb = 1;
    } else if (fold_detail::FoldCase(ca) != fold_detail::FoldCase(cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kavo

#endif  // KAVO_PLATFORM_EQUAL_FOLD_H_
