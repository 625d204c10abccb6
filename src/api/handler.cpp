#include "api/handler.h"

#include "api/envelope.h"
#include "api/save_failure.h"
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

ledger::Outcome Handler::submit(ledger::Request request) const {
  return stores_.ledger.Submit(ledger::MakeEntry(std::move(request), *config_.clock));
}

void WriteFailure(http::Response& w, const Error& failure) {
  if (failure.kind == ErrorKind::kIo) {
    WriteError(w, 500, "erro ao salvar dados: " + failure.text);
  } else {
    WriteError(w, failure);
  }
}

}  // namespace kavo::api
