#include "auth/signature.h"

#include <charconv>
#include <optional>

#include "auth/structured_fields.h"
#include "platform/crypto/sha256.h"

namespace kavo::auth {
namespace {

constexpr std::string_view kComponents[] = {"@method", "@path", "@query", "content-digest"};
constexpr std::string_view kParams[] = {"created", "keyid", "nonce", "alg"};

std::unexpected<Error> Refuse(ErrorKind kind, std::string_view text, std::string_view why = {}) {
  return Fail(kind, std::string(text) + std::string(why));
}
std::unexpected<Error> Malformed(std::string_view why) {
  return Refuse(ErrorKind::kUnauthenticated, kMalformed, why);
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every line of the header `name` joined with ", ", as a field sent on
// several lines is one field; nullopt when the request has none. Bounded by
// what the server already holds of the request's headers.
std::optional<std::string> Field(const http::Request& r, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : r.headers) {
    if (!http::EqualsIgnoringCase(key, name)) continue;
    if (out) {
      *out += ", ";
    } else {
      out.emplace();
    }
    *out += TrimOWS(value);
  }
  return out;
}

// The path of the request target as sent: up to the query, and for a
// target in absolute form what follows the authority.
std::string_view TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  return target.empty() ? std::string_view("/") : target;
}

// A sequence: decimal digits without a leading zero, at most 2^64 - 1.
std::optional<uint64_t> ParseSequence(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The covered components must be the four, in order, without parameters,
// and the parameters exactly the four, alg being "ed25519".
std::optional<std::string> ShapeFault(const sf::Member& input) {
  if (!input.innerList) return "sig1 em Signature-Input não é uma lista";
  bool components = input.items.size() == std::size(kComponents);
  for (size_t i = 0; components && i < input.items.size(); ++i) {
    const sf::Item& item = input.items[i];
    components = item.value.kind == sf::BareItem::Kind::kString &&
                 item.value.text == kComponents[i] && item.params.empty();
  }
  if (!components) {
    return "os componentes devem ser (\"@method\" \"@path\" \"@query\" \"content-digest\")";
  }
  if (input.params.size() != std::size(kParams)) {
    return "os parâmetros devem ser created, keyid, nonce e alg";
  }
  for (std::string_view name : kParams) {
    if (sf::Find(input.params, name) == nullptr) {
      return "os parâmetros devem ser created, keyid, nonce e alg";
    }
  }
  const sf::BareItem& alg = *sf::Find(input.params, "alg");
  if (alg.kind != sf::BareItem::Kind::kString || alg.text != "ed25519") {
    return "alg deve ser \"ed25519\"";
  }
  return std::nullopt;
}

}  // namespace

std::string ContentDigest(std::string_view body) {
  const Sha256Digest digest = Sha256Of(body);
  return "sha-256=:" +
         sf::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         ":";
}

std::string SignatureBase(std::string_view method, std::string_view path, std::string_view query,
                          std::string_view contentDigest, std::string_view params) {
  std::string base;
  base.reserve(160 + path.size() + query.size() + contentDigest.size() + params.size());
  base += "\"@method\": ";
  base += method;
  base += "\n\"@path\": ";
  base += path;
  base += "\n\"@query\": ?";
  base += query;
  base += "\n\"content-digest\": ";
  base += contentDigest;
  base += "\n\"@signature-params\": ";
  base += params;
  return base;
}

Result<SignedRequest> CheckSignature(const http::Request& r) {
  const std::optional<std::string> inputField = Field(r, "Signature-Input");
  const std::optional<std::string> signatureField = Field(r, "Signature");
  if (!inputField || !signatureField) return Refuse(ErrorKind::kUnauthenticated, kMissing);
  const std::optional<std::string> digestField = Field(r, "Content-Digest");
  if (!digestField) return Malformed("Content-Digest ausente");

  auto inputs = sf::ParseDictionary(*inputField);
  if (!inputs) return Malformed("Signature-Input não é um dicionário válido");
  auto signatures = sf::ParseDictionary(*signatureField);
  if (!signatures) return Malformed("Signature não é um dicionário válido");
  const sf::Member* input = sf::Find(*inputs, kSignatureLabel);
  const sf::Member* signature = sf::Find(*signatures, kSignatureLabel);
  if (input == nullptr || signature == nullptr)
    return Refuse(ErrorKind::kUnauthenticated, kMissing);
  if (auto fault = ShapeFault(*input)) return Malformed(*fault);
  if (signature->innerList || signature->item.value.kind != sf::BareItem::Kind::kBytes ||
      !signature->item.params.empty()) {
    return Malformed("sig1 em Signature deve ser uma sequência de bytes");
  }

  const sf::BareItem& created = *sf::Find(input->params, "created");
  const sf::BareItem& keyid = *sf::Find(input->params, "keyid");
  const sf::BareItem& nonce = *sf::Find(input->params, "nonce");
  if (created.kind != sf::BareItem::Kind::kInteger) {
    return Malformed("created deve ser um inteiro");
  }
  std::optional<PublicKey> key;
  if (keyid.kind == sf::BareItem::Kind::kString) key = KeyOfAddress(keyid.text);
  if (!key) return Malformed("keyid deve ser um endereço (64 dígitos hexadecimais minúsculos)");
  std::optional<uint64_t> sequence;
  if (nonce.kind == sf::BareItem::Kind::kString) sequence = ParseSequence(nonce.text);
  if (!sequence) return Malformed("nonce deve ser um número decimal");

  auto digests = sf::ParseDictionary(*digestField);
  if (!digests) return Malformed("Content-Digest não é um dicionário válido");
  const sf::Member* sha256 = sf::Find(*digests, "sha-256");
  if (sha256 == nullptr || sha256->innerList ||
      sha256->item.value.kind != sf::BareItem::Kind::kBytes ||
      sha256->item.value.text.size() != sizeof(Sha256Digest)) {
    return Malformed("Content-Digest deve ter sha-256");
  }
  const Sha256Digest body = Sha256Of(r.body);
  if (sha256->item.value.text !=
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size())) {
    return Refuse(ErrorKind::kInvalidInput, kDigestMismatch);
  }

  const std::string base = SignatureBase(r.method, TargetPath(r.target), r.rawQuery, *digestField,
                                         sf::SerializeInnerList(input->items, input->params));
  if (!Verify(*key, base, signature->item.value.text))
    return Refuse(ErrorKind::kUnauthenticated, kBadSignature);
  return SignedRequest{keyid.text, *sequence, created.integer};
}

Result<Grant> Authorize(const http::Request& r, std::string_view address, const Clock& clock) {
  auto checked = CheckSignature(r);
  if (!checked) return Fail(std::move(checked.error()));
  if (checked->keyid != address) return Refuse(ErrorKind::kForbidden, kWrongKey);
  const int64_t now = clock.NowUnixSeconds();
  // created is at most 15 digits, so neither difference can overflow.
  if (now - checked->created > kMaxClockSkewSeconds)
    return Refuse(ErrorKind::kUnauthenticated, kExpired);
  if (checked->created - now > kMaxClockSkewSeconds)
    return Refuse(ErrorKind::kUnauthenticated, kFromFuture);
  return Grant{std::move(checked->keyid), checked->sequence};
}

Result<SignatureHeaders> SignRequest(const PrivateKey& key, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     int64_t created, uint64_t sequence) {
  SignatureHeaders headers;
  headers.contentDigest = ContentDigest(body);
  std::vector<sf::Item> items;
  for (std::string_view component : kComponents) {
    items.push_back(sf::Item{sf::BareItem::String(std::string(component)), {}});
  }
  const sf::Parameters params = {
      {"created", sf::BareItem::Integer(created)},
      {"keyid", sf::BareItem::String(key.Address())},
      {"nonce", sf::BareItem::String(std::to_string(sequence))},
      {"alg", sf::BareItem::String("ed25519")},
  };
  const std::string serialized = sf::SerializeInnerList(items, params);
  const size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  auto signature =
      key.Sign(SignatureBase(method, TargetPath(target), query, headers.contentDigest, serialized));
  if (!signature) return Fail(signature.error());
  headers.signatureInput = std::string(kSignatureLabel) + "=" + serialized;
  headers.signature = std::string(kSignatureLabel) + "=:" + sf::Base64Encode(*signature) + ":";
  return headers;
}

}  // namespace kavo::auth
