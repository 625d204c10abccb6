#include "api/handler.h"

#include "api/envelope.h"
#include "api/save_failure.h"
#include "platform/files.h"
#include "platform/log.h"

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

void ReportSaveFailure(http::Response& w, const std::string& path, const Error& cause) {
  log::Printf("❌ Erro ao salvar {}: {}", path, cause.text);
  WriteError(w, 500, "erro ao salvar dados: " + cause.text);
}

void AnswerWriteFailure(http::Response& w, const std::string& path, const Error& failure) {
  if (failure.kind == ErrorKind::kIo) {
    ReportSaveFailure(w, path, failure);
  } else {
    WriteError(w, 400, failure.text);
  }
}

}  // namespace kavo::api
