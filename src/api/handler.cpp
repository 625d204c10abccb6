#include "api/handler.h"

#include "api/envelope.h"
#include "api/save_failure.h"
#include "platform/base/log.h"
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

bool Handler::authorize(http::Response& w, const http::Request& r, std::string_view address,
                        std::optional<auth::Grant>& grant) const {
  if (!SignsWrites()) return true;
  auto authorized = auth::Authorize(r, address, *config_.clock);
  if (!authorized) {
    WriteError(w, authorized.error());
    return false;
  }
  grant = std::move(*authorized);
  return true;
}

bool Handler::spend(http::Response& w, const std::optional<auth::Grant>& grant) const {
  if (!grant) return true;
  Status spent = config_.sequences->Spend(grant->address, grant->sequence);
  if (spent) return true;
  AnswerWriteFailure(w, config_.sequences->Path(), spent.error());
  return false;
}

void Handler::GetSequence(http::Response& w, const http::Request& r) const {
  const uint64_t last = SignsWrites() ? config_.sequences->Last(std::string(r.Var("address"))) : 0;
  WriteJSON(w, last);
}

void ReportSaveFailure(http::Response& w, const std::string& path, const Error& cause) {
  log::Printf("❌ Erro ao salvar {}: {}", path, cause.text);
  WriteError(w, 500, "erro ao salvar dados: " + cause.text);
}

void AnswerWriteFailure(http::Response& w, const std::string& path, const Error& failure) {
  if (failure.kind == ErrorKind::kIo) {
    ReportSaveFailure(w, path, failure);
  } else if (failure.kind == ErrorKind::kConflict) {
    WriteError(w, 409, failure.text);
  } else {
    WriteError(w, 400, failure.text);
  }
}

}  // namespace kavo::api
