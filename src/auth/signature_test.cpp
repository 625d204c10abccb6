// The checks of a signed request, each on its own fault: a request signed
// as a client signs it is changed in one way, and must be refused with that
// check's status and text (or, for the harmless changes, still accepted).
// The last test signs with the openssl command line and a signature base
// written out by hand, so the node's reading of the standard is checked
// against an implementation that is not its own.

#include "auth/signature.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "auth/structured_fields.h"
#include "platform/crypto/sha256.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::auth {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// A request as the client sent it, text owned so that the cases can change
// it; View() is what the server hands a route.
struct Sent {
  std::string method;
  std::string target;
  std::string path;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  http::Request View() const {
    http::Request r;
    r.method = method;
    r.target = target;
    r.path = path;
    r.rawQuery = rawQuery;
    for (const auto& [name, value] : headers) r.headers.emplace_back(name, value);
    r.body = body;
    return r;
  }
};

// A request signed by `key`.
Sent Signed(const PrivateKey& key, std::string target, std::string body, int64_t created = kNow,
            uint64_t sequence = 7) {
  Sent r;
  r.method = "POST";
  r.target = target;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.body = std::move(body);
  auto headers = SignRequest(key, r.method, r.target, r.body, created, sequence);
  EXPECT_TRUE(headers);
  r.headers = {{"Host", "127.0.0.1"},
               {"Content-Digest", headers->contentDigest},
               {"Signature-Input", headers->signatureInput},
               {"Signature", headers->signature}};
  return r;
}

void SetHeader(Sent& r, std::string_view name, std::string value) {
  for (auto& [key, v] : r.headers) {
    if (http::EqualsIgnoringCase(key, name)) {
      v = std::move(value);
      return;
    }
  }
  r.headers.emplace_back(std::string(name), std::move(value));
}

void DropHeader(Sent& r, std::string_view name) {
  std::erase_if(r.headers, [&](const auto& h) { return http::EqualsIgnoringCase(h.first, name); });
}

void Replace(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

std::string& HeaderOf(Sent& r, std::string_view name) {
  for (auto& [key, v] : r.headers) {
    if (http::EqualsIgnoringCase(key, name)) return v;
  }
  ADD_FAILURE() << "no " << name;
  static std::string none;
  return none;
}

class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() : key_(*PrivateKey::Generate()), other_(*PrivateKey::Generate()) {}
  PrivateKey key_;
  PrivateKey other_;
  FakeClock clock_{kNow};
};

TEST_F(SignatureTest, AddressesAreTheLowerHexOfTheKey) {
  const std::string address = key_.Address();
  EXPECT_EQ(address.size(), 64u);
  EXPECT_EQ(address.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(KeyOfAddress(address), key_.Public());
  std::string upper = address;
  upper[0] = 'A';
  for (std::string_view bad :
       {std::string_view(upper), std::string_view(address).substr(1), std::string_view("node-A")}) {
    EXPECT_FALSE(KeyOfAddress(bad)) << bad;
  }
  auto pem = key_.ToPem();
  ASSERT_TRUE(pem);
  auto back = PrivateKey::FromPem(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Address(), address);
  EXPECT_FALSE(
      PrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

struct Case {
  std::string name;
  std::function<void(Sent&, const PrivateKey& other)> change;
  std::optional<ErrorKind> kind;  // none: still accepted
  std::string text;               // the refusal's text, or its start for kMalformed
};

TEST_F(SignatureTest, EachCheckRefusesItsFault) {
  const std::string body = R"({"address":"x","amount":5,"duration":60})";
  const std::string malformed(kMalformed);
  const std::vector<Case> cases = {
      {"as signed", [](Sent&, const PrivateKey&) {}, std::nullopt, ""},
      {"header names in any case",
       [](Sent& r, const PrivateKey&) {
         for (auto& h : r.headers) {
           for (char& c : h.first) c = static_cast<char>(std::tolower(c));
         }
       },
       std::nullopt, ""},
      {"another signature beside sig1, on a line of its own",
       [](Sent& r, const PrivateKey&) {
         r.headers.emplace_back("Signature-Input", R"(proxy=("@method");created=1)");
         r.headers.emplace_back("Signature", "proxy=:AAAA:");
       },
       std::nullopt, ""},
      {"no headers", [](Sent& r, const PrivateKey&) { r.headers.clear(); },
       ErrorKind::kUnauthenticated, std::string(kMissing)},
      {"no Signature", [](Sent& r, const PrivateKey&) { DropHeader(r, "Signature"); },
       ErrorKind::kUnauthenticated, std::string(kMissing)},
      {"no sig1 label",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), "sig1=", "sig2=");
       },
       ErrorKind::kUnauthenticated, std::string(kMissing)},
      {"no Content-Digest", [](Sent& r, const PrivateKey&) { DropHeader(r, "Content-Digest"); },
       ErrorKind::kUnauthenticated, malformed},
      {"Signature-Input not a dictionary",
       [](Sent& r, const PrivateKey&) { SetHeader(r, "Signature-Input", "sig1=(\"@"); },
       ErrorKind::kUnauthenticated, malformed},
      {"a component left out",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), " \"@query\"", "");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"components in another order",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), "\"@method\" \"@path\"", "\"@path\" \"@method\"");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"another algorithm",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), "ed25519", "rsa-pss-sha512");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"an extra parameter",
       [](Sent& r, const PrivateKey&) { HeaderOf(r, "Signature-Input") += ";tag=\"x\""; },
       ErrorKind::kUnauthenticated, malformed},
      {"nonce with a leading zero",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), "nonce=\"7\"", "nonce=\"07\"");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"nonce as an integer",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), "nonce=\"7\"", "nonce=7");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"keyid in upper case",
       [](Sent& r, const PrivateKey& other) {
         (void)other;
         std::string& input = HeaderOf(r, "Signature-Input");
         const size_t at = input.find("keyid=\"") + 7;
         for (size_t i = at; i < at + 64; ++i) input[i] = static_cast<char>(std::toupper(input[i]));
       },
       ErrorKind::kUnauthenticated, malformed},
      {"signature not a byte sequence",
       [](Sent& r, const PrivateKey&) { SetHeader(r, "Signature", "sig1=\"abc\""); },
       ErrorKind::kUnauthenticated, malformed},
      {"digest without sha-256",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Content-Digest"), "sha-256", "sha-512");
       },
       ErrorKind::kUnauthenticated, malformed},
      {"body changed after signing", [](Sent& r, const PrivateKey&) { Replace(r.body, "5", "6"); },
       ErrorKind::kInvalidInput, std::string(kDigestMismatch)},
      {"body and digest changed after signing",
       [](Sent& r, const PrivateKey&) {
         Replace(r.body, "5", "6");
         SetHeader(r, "Content-Digest", ContentDigest(r.body));
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"path changed after signing",
       [](Sent& r, const PrivateKey&) {
         r.target = "/unstake?address=x";
         r.path = "/unstake";
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"query changed after signing",
       [](Sent& r, const PrivateKey&) {
         r.target = "/stake?a=2";
         r.rawQuery = "a=2";
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"method changed after signing", [](Sent& r, const PrivateKey&) { r.method = "PUT"; },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"created changed after signing",
       [](Sent& r, const PrivateKey&) {
         Replace(HeaderOf(r, "Signature-Input"), std::to_string(kNow), std::to_string(kNow + 1));
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"signed by another key",
       [](Sent& r, const PrivateKey& other) {
         const Sent byOther = Signed(other, r.target, r.body);
         for (const auto& [name, value] : byOther.headers) {
           if (name == "Signature") SetHeader(r, "Signature", value);
         }
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
      {"signature one bit off",
       [](Sent& r, const PrivateKey&) {
         std::string& sig = HeaderOf(r, "Signature");
         sig[6] = sig[6] == 'A' ? 'B' : 'A';
       },
       ErrorKind::kUnauthenticated, std::string(kBadSignature)},
  };
  for (const Case& c : cases) {
    Sent r = Signed(key_, "/stake?a=1", body);
    c.change(r, other_);
    auto checked = CheckSignature(r.View());
    if (!c.kind) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().text;
      EXPECT_EQ(checked->keyid, key_.Address()) << c.name;
      EXPECT_EQ(checked->sequence, 7u) << c.name;
      EXPECT_EQ(checked->created, kNow) << c.name;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, *c.kind) << c.name << ": " << checked.error().text;
    if (c.text == malformed) {
      EXPECT_TRUE(checked.error().text.starts_with(malformed))
          << c.name << ": " << checked.error().text;
    } else {
      EXPECT_EQ(checked.error().text, c.text) << c.name;
    }
  }
}

TEST_F(SignatureTest, AuthorizeBindsTheAddressAndTheClock) {
  const std::string body = "{}";
  struct TimeCase {
    int64_t created;
    std::optional<Error> refusal;
  };
  const TimeCase times[] = {
      {kNow, std::nullopt},
      {kNow - kMaxClockSkewSeconds, std::nullopt},
      {kNow + kMaxClockSkewSeconds, std::nullopt},
      {kNow - kMaxClockSkewSeconds - 1, Error{ErrorKind::kUnauthenticated, std::string(kExpired)}},
      {kNow + kMaxClockSkewSeconds + 1,
       Error{ErrorKind::kUnauthenticated, std::string(kFromFuture)}},
  };
  for (const TimeCase& t : times) {
    auto grant =
        Authorize(Signed(key_, "/stake", body, t.created, 3).View(), key_.Address(), clock_);
    if (!t.refusal) {
      ASSERT_TRUE(grant) << t.created - kNow << ": " << grant.error().text;
      EXPECT_EQ(grant->address, key_.Address());
      EXPECT_EQ(grant->sequence, 3u);
    } else {
      ASSERT_FALSE(grant) << t.created - kNow;
      EXPECT_EQ(grant.error(), *t.refusal) << t.created - kNow;
    }
  }
  // A valid signature by a key that is not the address acted for; its
  // clock is wrong too, but the address is checked first.
  auto wrong =
      Authorize(Signed(other_, "/stake", body, kNow - 1000).View(), key_.Address(), clock_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (Error{ErrorKind::kForbidden, std::string(kWrongKey)}));
}

// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(IndependentSignerTest, OpensslSignatureIsAccepted) {
  kavo::testing::ScratchDir dir;
  const std::string d = dir.Path();
  ASSERT_TRUE(Shell("openssl genpkey -algorithm ed25519 -out " + d + "/key.pem"));
  auto der = Shell("openssl pkey -in " + d + "/key.pem -pubout -outform DER");
  ASSERT_TRUE(der);
  ASSERT_GE(der->size(), 32u);
  // The DER form ends in the 32 bytes of the key.
  const std::string raw = der->substr(der->size() - 32);
  const std::string address =
      kavo::HexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());

  const std::string body = R"({"address":")" + address + R"(","amount":5,"duration":60})";
  Write(d + "/body", body);
  auto digest = Shell("openssl dgst -sha256 -binary " + d + "/body | openssl base64 -A");
  ASSERT_TRUE(digest);
  const std::string contentDigest = "sha-256=:" + *digest + ":";
  const std::string params = R"(("@method" "@path" "@query" "content-digest");created=)" +
                             std::to_string(kNow) + R"(;keyid=")" + address +
                             R"(";nonce="1";alg="ed25519")";
  const std::string base =
      "\"@method\": POST\n\"@path\": /stake\n\"@query\": ?\n"
      "\"content-digest\": " +
      contentDigest + "\n\"@signature-params\": " + params;
  Write(d + "/base", base);
  auto signature = Shell("openssl pkeyutl -sign -inkey " + d + "/key.pem -rawin -in " + d +
                         "/base | openssl base64 -A");
  ASSERT_TRUE(signature);

  Sent r;
  r.method = "POST";
  r.target = "/stake";
  r.path = "/stake";
  r.body = body;
  r.headers = {{"Content-Digest", contentDigest},
               {"Signature-Input", "sig1=" + params},
               {"Signature", "sig1=:" + std::string(*signature) + ":"}};
  FakeClock clock(kNow);
  auto grant = Authorize(r.View(), address, clock);
  ASSERT_TRUE(grant) << grant.error().text;
  EXPECT_EQ(grant->sequence, 1u);

  // The key file openssl wrote is one kavoctl can sign with.
  std::ifstream in(d + "/key.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  auto key = PrivateKey::FromPem(pem.str());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->Address(), address);
}

}  // namespace
}  // namespace kavo::auth
