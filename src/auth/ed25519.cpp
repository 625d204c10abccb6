/*
 * Creates, loads, encodes and uses Ed25519 keys through OpenSSL's EVP interface, and turns public
 * keys into hex addresses and back. Generate and FromPem both pass their raw key to Wrap, which
 * takes ownership, checks the type and derives the public half. Verify needs only the public key,
 * which KeyOfAddress can recover from an address, and takes the raw signature bytes that Sign
 * returns. Owning pointers hold the OpenSSL objects, so early returns release them.
 */
#include "auth/ed25519.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <optional>

#include "platform/crypto/sha256.h"

namespace kavo::auth {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Upper-case digits give -1 like any other character, so a key has exactly one spelling as an
// address.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string AddressOf(const PublicKey& key) { return HexLower(key.data(), key.size()); }

std::optional<PublicKey> KeyOfAddress(std::string_view address) {
  if (address.size() != kAddressDigits) return std::nullopt;
  PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexValue(address[2 * i]);
    const int lo = HexValue(address[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half of the byte: "1f" gives 1 << 4 | 15 = 31.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

bool Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature. A mismatch (0) and an error (negative) both come out as false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Owns raw from the first line on, so it is released on failure too. A null raw is allowed and
// gives the error, which lets callers pass on an OpenSSL result unchecked.
Result<PrivateKey> PrivateKey::Wrap(EVP_PKEY* raw) {
  std::shared_ptr<EVP_PKEY> key(raw, KeyDeleter{});
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(ErrorKind::kInvalidInput, "not an Ed25519 private key");
  }
  PrivateKey out;
  size_t size = out.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.public_.data(), &size) != 1 ||
      size != out.public_.size()) {
    return Fail(ErrorKind::kInvalidInput, "not an Ed25519 private key");
  }
  out.key_ = std::move(key);
  return out;
}

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return Fail(ErrorKind::kIo, "cannot generate an Ed25519 key");
  }
  return Wrap(key);
}

// The BIO reads pem in place without copying it, so the key must be parsed before this call
// returns.
Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(ErrorKind::kIo, "out of memory");
  // No passphrase callback: an encrypted key is refused rather than
  // prompting on a terminal.
  return Wrap(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

// Writes unencrypted PKCS#8, since no cipher is given: the returned text holds the private key in
// the clear.
Result<std::string> PrivateKey::ToPem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return Fail(ErrorKind::kIo, "cannot encode the key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied before bio is released.
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  // Passed in as the room available and set by OpenSSL to the length written, which must come back
  // as kSignatureBytes.
  size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kSignatureBytes) {
    return Fail(ErrorKind::kIo, "cannot sign");
  }
  return signature;
}

}  // namespace kavo::auth
