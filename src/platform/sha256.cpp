/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piecewise with Update calls and a
 * closing Finish, or in one call over a single buffer.
 */
#include "platform/sha256.h"

#include <cstdlib>

namespace kavo {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only allocation failure can make these fail; there is nothing sane to do then.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Ends the computation: the context is not initialised again, so no Update or Finish may follow on
// this object.
Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::string HexLower(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // High four bits first: 0x3f becomes "3f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace kavo
