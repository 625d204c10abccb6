#ifndef KAVO_API_SAVE_FAILURE_H_
#define KAVO_API_SAVE_FAILURE_H_

// Internal to the endpoints: how the outcome of a write is answered.

#include <variant>

#include "ledger/outcome.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace kavo::api {

// The answer to a write that failed: a failed save (kind kIo) as 500
// "erro ao salvar dados: <cause>" (the Applier has logged it), any other
// failure with the status of its kind and its own text.
void WriteFailure(http::Response& w, const Error& failure);

// The answer of type T in `outcome`, or nullptr after answering its failure
// (or, were the Applier to answer a request with another type, a 500).
template <class T>
const T* AnswerOr(http::Response& w, const ledger::Outcome& outcome) {
  if (!outcome.answer) {
    WriteFailure(w, outcome.answer.error());
    return nullptr;
  }
  const T* answer = std::get_if<T>(&*outcome.answer);
  if (answer == nullptr) WriteFailure(w, Error{ErrorKind::kCorrupt, "resposta inesperada"});
  return answer;
}

}  // namespace kavo::api

#endif  // KAVO_API_SAVE_FAILURE_H_
