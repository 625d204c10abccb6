// What a signed write costs the node before its sequence: the whole check of
// a signed POST /stake (headers parsed, body digested, signature base built,
// Ed25519 verified), against the verification alone, which the rest is
// measured beside. Both run on the blocking pool for every signed write.

#include <benchmark/benchmark.h>

#include <string>

#include "auth/ed25519.h"
#include "auth/signature.h"
#include "platform/http/http.h"

namespace {

using kavo::auth::PrivateKey;

struct Fixture {
  Fixture() : key(*PrivateKey::Generate()) {
    request.method = "POST";
    request.target = "/stake";
    request.path = "/stake";
    request.body = R"({"address":")" + key.Address() + R"(","amount":150,"duration":3600})";
    auto headers = kavo::auth::SignRequest(key, "POST", "/stake", request.body, 1766300000, 1);
    request.headers = {{"Host", "127.0.0.1"},
                       {"Content-Type", "application/json"},
                       {"Content-Length", request.Keep(std::to_string(request.body.size()))},
                       {"Content-Digest", request.Keep(headers->contentDigest)},
                       {"Signature-Input", request.Keep(headers->signatureInput)},
                       {"Signature", request.Keep(headers->signature)}};
  }
  PrivateKey key;
  kavo::http::Request request;
};

void BM_CheckSignature(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto checked = kavo::auth::CheckSignature(f.request);
    if (!checked) state.SkipWithError("refused");
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckSignature);

void BM_VerifyOnly(benchmark::State& state) {
  Fixture f;
  const std::string message = "a signature base of about the size a stake's has";
  const std::string signature = *f.key.Sign(message);
  for (auto _ : state) {
    bool ok = kavo::auth::Verify(f.key.Public(), message, signature);
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyOnly);

}  // namespace
