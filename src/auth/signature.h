#ifndef KAVO_AUTH_SIGNATURE_H_
#define KAVO_AUTH_SIGNATURE_H_

// Signed requests: one HTTP message signature (RFC 9421) labelled "sig1",
// by an Ed25519 key, over exactly the components
//   ("@method" "@path" "@query" "content-digest")
// with the parameters created, keyid, nonce and alg="ed25519", and a
// Content-Digest (RFC 9530) whose sha-256 member is the digest of the body.
// keyid is the signer's address (the hexadecimal of its public key), so the
// node needs no key registry; nonce is the signer's sequence, a decimal
// number that must grow with every request it accepts.
//
// CheckSignature does the checks that need nothing but the request, in a
// fixed order, each refused with its own status and text; Authorize adds
// the address acted for and the clock. The sequence, the one check that
// needs state, is the caller's (SequenceStore), last.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/ed25519.h"
#include "platform/base/clock.h"
#include "platform/http/http.h"

namespace kavo::auth {

// How far `created` may lie from the node's clock, either way.
inline constexpr int64_t kMaxClockSkewSeconds = 300;

// The label of the one signature a request carries.
inline constexpr std::string_view kSignatureLabel = "sig1";

// The texts of the refusals, in the order of the checks, each with the kind
// it is answered by (kUnauthenticated 401, kInvalidInput 400, kForbidden 403).
inline constexpr std::string_view kMissing = "assinatura ausente";         // 401
inline constexpr std::string_view kMalformed = "assinatura malformada: ";  // 401 + why
inline constexpr std::string_view kDigestMismatch =
    "Content-Digest não corresponde ao corpo";                                      // 400
inline constexpr std::string_view kBadSignature = "assinatura inválida";            // 401
inline constexpr std::string_view kWrongKey = "chave não corresponde ao endereço";  // 403
inline constexpr std::string_view kExpired = "pedido expirado";                     // 401
inline constexpr std::string_view kFromFuture = "pedido com data no futuro";        // 401

// What a verified signature says.
struct SignedRequest {
  std::string keyid;  // the signer's address
  uint64_t sequence = 0;
  int64_t created = 0;  // Unix seconds
};

// A request allowed to act for `address`, once its sequence is spent.
struct Grant {
  std::string address;
  uint64_t sequence = 0;
};

// The headers, the digest and the signature, in that order.
Result<SignedRequest> CheckSignature(const http::Request& r);

// CheckSignature, then the address acted for (keyid must equal it) and
// `created` within kMaxClockSkewSeconds of `clock`.
Result<Grant> Authorize(const http::Request& r, std::string_view address, const Clock& clock);

// "sha-256=:<base64 of SHA-256(body)>:".
std::string ContentDigest(std::string_view body);

// The signature base of RFC 9421 for the four components and the
// serialised signature parameters `params` (the inner list as
// Signature-Input carries it). `path` and `query` are the request target's
// as sent, `query` without its "?" (empty when there is none).
std::string SignatureBase(std::string_view method, std::string_view path, std::string_view query,
                          std::string_view contentDigest, std::string_view params);

// The headers that sign one request.
struct SignatureHeaders {
  std::string contentDigest;
  std::string signatureInput;
  std::string signature;
};

// Signs a request with `key` as the node checks it: `target` is the
// request target as it will be sent (path and query), `created` Unix
// seconds and `sequence` the signer's next sequence.
Result<SignatureHeaders> SignRequest(const PrivateKey& key, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     int64_t created, uint64_t sequence);

}  // namespace kavo::auth

#endif  // KAVO_AUTH_SIGNATURE_H_
