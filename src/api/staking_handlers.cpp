// POST /stake, POST /unstake and GET /stake/{address}.

#include <string>
#include <utility>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "api/save_failure.h"

namespace kavo::api {

// The body is decoded before anything is submitted, so one that does not decode gets 400 and
// changes no stake; a refusal such as a second stake for an address comes back in the outcome.
void Handler::PostStake(http::Response& w, const http::Request& r) const {
  StakeRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  const ledger::Outcome outcome =
      submit(r, ledger::Stake{std::move(req.Address), req.Amount, req.Duration});
  if (!AnswerOr<ledger::Staked>(w, outcome)) return;
  WriteJSON(w, MessageAnswer{"Stake registrado com sucesso"});
}

// An absent address reads as the empty string and is submitted like any other. When AnswerOr
// returns nullptr it has already written the failure, so nothing more may be written.
void Handler::PostUnstake(http::Response& w, const http::Request& r) const {
  const ledger::Outcome outcome = submit(r, ledger::Unstake{r.QueryValue("address")});
  const auto* released = AnswerOr<ledger::Unstaked>(w, outcome);
  if (!released) return;
  WriteJSON(w, UnstakeAnswer{released->reward, released->total, released->unstaked});
}

// Reads the store directly, without submit, since a lookup changes nothing.
void Handler::GetStakeInfo(http::Response& w, const http::Request& r) const {
  auto entry = stores_.stakes.GetStakeInfo(std::string(r.Var("address")));
  if (!entry) {
    WriteError(w, 404, "Stake não encontrado");
    return;
  }
  // Entries never change once stored, so it is written without a lock.
  WriteJSON(w, *entry);
}

}  // namespace kavo::api
