/*
 * Tells whether an Accept-Encoding value admits gzip, and compresses a buffer into gzip format.
 * AcceptsGzip walks the comma-separated items and lets the first one naming gzip decide, while
 * Gzip runs zlib once over the input and returns nothing when zlib fails.
 */
#include "cmd/kavoctl/ui/gzip.h"

#include <zlib.h>

#include "platform/base/ascii.h"

namespace kavo::ctl::ui {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    if (!EqualsIgnoringAsciiCase(coding, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = Trim(item.substr(semi + 1));
    // A parameter other than a weight does not count against gzip.
    if (!q.starts_with("q=") && !q.starts_with("Q=")) return true;
    q.remove_prefix(2);
    // "0", "0.", "0.0", "0.00", "0.000" refuse it.
    if (q.empty() || q.front() != '0') return true;
    // For "q=0.5" the 5 is found, so gzip is accepted.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can complete; it
  // needs the initialised stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  // Releases zlib's state before the result is tested, so both outcomes free it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace kavo::ctl::ui
