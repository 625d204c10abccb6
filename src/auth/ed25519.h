#ifndef KAVO_AUTH_ED25519_H_
#define KAVO_AUTH_ED25519_H_

// Ed25519 keys over OpenSSL, and the address a public key names: the
// lower-case hexadecimal of its 32 bytes. A PrivateKey is immutable after
// it is made, so one may sign from several threads at once.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kavo::auth {

using PublicKey = std::array<uint8_t, 32>;

inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kAddressDigits = 64;

// The address of `key`: 64 lower-case hexadecimal digits.
std::string AddressOf(const PublicKey& key);
// The key an address names; nullopt unless it is exactly 64 lower-case
// hexadecimal digits.
std::optional<PublicKey> KeyOfAddress(std::string_view address);

// Whether `signature` (64 bytes) is the signature of `message` by `key`.
// False also for a key that is no point of the curve.
bool Verify(const PublicKey& key, std::string_view message, std::string_view signature);

class PrivateKey {
 public:
  // A new random key.
  static Result<PrivateKey> Generate();
  // The key of a PEM file as `openssl genpkey -algorithm ed25519` writes it
  // (PKCS #8); fails on any other key or text.
  static Result<PrivateKey> FromPem(std::string_view pem);

  // The PKCS #8 PEM text of the key, the form FromPem reads.
  Result<std::string> ToPem() const;
  const PublicKey& Public() const { return public_; }
  std::string Address() const { return AddressOf(public_); }
  // The 64-byte signature of `message`.
  Result<std::string> Sign(std::string_view message) const;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  static Result<PrivateKey> Wrap(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_{};
};

}  // namespace kavo::auth

#endif  // KAVO_AUTH_ED25519_H_
