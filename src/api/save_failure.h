#ifndef KAVO_API_SAVE_FAILURE_H_
#define KAVO_API_SAVE_FAILURE_H_

// Internal to the endpoints: how a failed save after a change is answered.

#include <string>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace kavo::api {

// Logs "❌ Erro ao salvar <path>: <cause>" and answers 500 "erro ao salvar
// dados: <cause>". The caller undoes its change first where it can.
void ReportSaveFailure(http::Response& w, const std::string& path, const Error& cause);

// The answer to a durable write that failed: a failed save (kind kIo) as
// ReportSaveFailure, a spent sequence (kConflict) as 409, any other
// failure (a rule of the store) as 400 with its text.
void AnswerWriteFailure(http::Response& w, const std::string& path, const Error& failure);

}  // namespace kavo::api

#endif  // KAVO_API_SAVE_FAILURE_H_
