#include "platform/crypto/sha256.h"

#include <cstdlib>

namespace kavo {

namespace {

// Fetched once: looking the algorithm up on every digest costs more than
// hashing a transaction's few dozen bytes.
const EVP_MD* Sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only allocation failure can make these fail; there is nothing sane to do then.
  if (!ctx_ || !Sha256Algorithm() ||
      EVP_DigestInit_ex2(ctx_.get(), Sha256Algorithm(), nullptr) != 1) {
    std::abort();
  }
}

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
  // Ready for the next computation.
  EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr);
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  // One context per thread, reused: a fresh one per digest doubles the cost
  // of hashing a short transaction text.
  thread_local Sha256 sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::string HexLower(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace kavo
