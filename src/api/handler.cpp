#include "api/handler.h"

#include "api/envelope.h"
#include "api/save_failure.h"
#include "auth/signature.h"
#include "platform/files/files.h"

namespace kavo::api {
namespace {

HandlerConfig WithClock(HandlerConfig config) {
  if (config.clock == nullptr) config.clock = &SystemClock();
  return config;
}

}  // namespace

Handler::Handler(HandlerStores stores, HandlerConfig config)
    : stores_(stores), config_(WithClock(std::move(config))) {}

std::unique_ptr<Handler> NewHandler(HandlerStores stores, HandlerConfig config) {
  return std::make_unique<Handler>(stores, std::move(config));
}

namespace {

// The address a write acts for: the one whose key must sign it.
struct ActingAddress {
  std::string_view operator()(const ledger::SubmitTransaction& r) const { return r.tx.From; }
  std::string_view operator()(const ledger::Stake& r) const { return r.address; }
  std::string_view operator()(const ledger::Unstake& r) const { return r.address; }
  std::string_view operator()(const ledger::CreateProposal& r) const { return r.creator; }
  std::string_view operator()(const ledger::Vote& r) const { return r.address; }
  // Not requests of the API: no key acts for them.
  template <class Other>
  std::string_view operator()(const Other&) const {
    return {};
  }
};

}  // namespace

ledger::Outcome Handler::submit(const http::Request& r, ledger::Request request) const {
  ledger::Entry entry = ledger::MakeEntry(std::move(request), *config_.clock);
  if (SignsWrites()) {
    // The stateless checks, before the entry takes a place in the order; the
    // sequence is the Applier's, when the entry is applied.
    auto grant = auth::Authorize(r, std::visit(ActingAddress{}, entry.request), *config_.clock);
    if (!grant) return ledger::Outcome{.answer = Fail(std::move(grant.error())), .unsavedFile = {}};
    entry.authorization = ledger::Authorization{std::move(grant->address), grant->sequence};
  }
  return stores_.ledger.Submit(std::move(entry));
}

void Handler::GetSequence(http::Response& w, const http::Request& r) const {
  WriteJSON(w, SignsWrites() ? config_.sequences->Last(std::string(r.Var("address"))) : 0);
}

void WriteFailure(http::Response& w, const Error& failure) {
  if (failure.kind == ErrorKind::kIo) {
    WriteError(w, 500, "erro ao salvar dados: " + failure.text);
  } else {
    WriteError(w, failure);
  }
}

}  // namespace kavo::api
