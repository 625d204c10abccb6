#ifndef KAVO_CLUSTER_FIXED_WIDTH_H_
#define KAVO_CLUSTER_FIXED_WIDTH_H_

// The little-endian u64 fields and length-prefixed byte runs that the apply
// journal's earlier intent records and the snapshot image are made of:
// written with PutU64,
// read back with a Cursor that checks what is left before every read, so a
// short or hostile record fails instead of reading past its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::cluster {

inline void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool U64(uint64_t& v) {
    if (bytes_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(8);
    return true;
  }
  // A u64 length, then that many bytes.
  bool Bytes(std::string_view& out) {
    uint64_t n = 0;
    if (!U64(n) || n > bytes_.size()) return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  size_t Left() const { return bytes_.size(); }
  bool Done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_FIXED_WIDTH_H_
