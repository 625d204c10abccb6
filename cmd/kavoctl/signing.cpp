/*
 * Sends a signed write under a per-key sequence number. SignedSend takes the number from the local
 * key store, or from the node when the store has none, records it, and hands it to SendWith, which
 * signs and sends. A 409 leads to one more round with a number past both the node's and the one
 * just used.
 */
#include "cmd/kavoctl/signing.h"

#include <boost/json/parse.hpp>

#include <chrono>

#include "auth/signature.h"

namespace kavo::ctl {
namespace {

namespace bj = boost::json;

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last sequence the node accepted from `address`.
Result<uint64_t> NodeSequence(const HttpClient& client, const std::string& address) {
  auto reply = client.Send("GET", "/accounts/" + address + "/sequence");
  if (!reply) return Fail(reply.error());
  bj::error_code ec;
  const bj::value answer = bj::parse(reply->body, ec);
  // A body that does not parse leaves a null object, so the one test below covers bad JSON, a
  // non-object, a missing member and a wrong status.
  const bj::object* object = ec ? nullptr : answer.if_object();
  const bj::value* data = object != nullptr ? object->if_contains("data") : nullptr;
  if (reply->status != 200 || data == nullptr || (!data->is_uint64() && !data->is_int64())) {
    return Fail(ErrorKind::kIo, "the node tells no sequence for " + address + " (" +
                                    std::to_string(reply->status) +
                                    "); is it running with --auth signatures?");
  }
  // Boost.JSON parses an integer that fits int64 as int64 and only a larger one as uint64, so both
  // kinds occur.
  return data->is_uint64() ? data->as_uint64() : static_cast<uint64_t>(data->as_int64());
}

Result<HttpReply> SendWith(const HttpClient& client, const auth::PrivateKey& key,
                           std::string_view method, const std::string& target,
                           const std::string& body, uint64_t sequence) {
  // The same method, target and body go into the signature and onto the wire; changing one in
  // between would break the match.
  auto signature = auth::SignRequest(key, method, target, body, NowUnixSeconds(), sequence);
  if (!signature) return Fail(signature.error());
  return client.Send(method, target,
                     {{"Content-Digest", signature->contentDigest},
                      {"Signature-Input", signature->signatureInput},
                      {"Signature", signature->signature}},
                     body);
}

}  // namespace

Result<HttpReply> SignedSend(const HttpClient& client, const KeyStore& keys,
                             const std::string& keyName, std::string_view method,
                             const std::string& target, const std::string& body) {
  auto key = keys.Load(keyName);
  if (!key) return Fail(key.error());
  auto last = keys.LastSequence(keyName);
  if (!last) return Fail(last.error());
  uint64_t next;
  if (*last) {
    next = **last + 1;
  } else {
    auto onNode = NodeSequence(client, key->Address());
    if (!onNode) return Fail(onNode.error());
    next = *onNode + 1;
  }
  if (auto kept = keys.SetLastSequence(keyName, next); !kept) return Fail(kept.error());
  auto reply = SendWith(client, *key, method, target, body, next);
  if (!reply || reply->status != 409) return reply;

  auto onNode = NodeSequence(client, key->Address());
  // Without the node's number there is nothing to retry with, so the caller gets the first 409.
  if (!onNode) return reply;
  // Taking the larger keeps the number above the one just sent: with next 7 and the node at 12 it
  // becomes 13, with the node at 5 it becomes 8.
  next = std::max(next, *onNode) + 1;
  if (auto kept = keys.SetLastSequence(keyName, next); !kept) return Fail(kept.error());
  return SendWith(client, *key, method, target, body, next);
}

}  // namespace kavo::ctl
