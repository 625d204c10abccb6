#ifndef KAVO_PLATFORM_CRYPTO_SHA256_H_
#define KAVO_PLATFORM_CRYPTO_SHA256_H_

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavo {

using Sha256Digest = std::array<uint8_t, 32>;

// A running SHA-256 computation fed piece by piece; Finish starts the next
// one afresh. Not copyable; one user.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  Sha256Digest Finish();

 private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

Sha256Digest Sha256Of(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string HexLower(const uint8_t* bytes, size_t size);
inline std::string HexLower(const Sha256Digest& digest) {
  return HexLower(digest.data(), digest.size());
}

}  // namespace kavo

#endif  // KAVO_PLATFORM_CRYPTO_SHA256_H_
