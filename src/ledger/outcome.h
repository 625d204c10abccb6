#ifndef KAVO_LEDGER_OUTCOME_H_
#define KAVO_LEDGER_OUTCOME_H_

// What applying one entry came to: the answer its client gets. Either the
// typed result of the request, or the error with the exact text and kind
// the API answers (the kind chooses the status: kInvalidInput 400,
// kNotFound 404, kExhausted 503, kIo 500 "erro ao salvar dados: <text>").
// An outcome that depends on the state (an existing stake, a proposal
// already closed, a new proposal's id) is decided when the entry is
// applied, so every replica that applies the entry reaches the same one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dao/proposal.h"
#include "platform/base/error.h"

namespace kavo::ledger {

// The transaction is in the mempool under `hash`.
struct TransactionAccepted {
  std::string hash;
};

// The stake is stored.
struct Staked {};

// The stake was released: its amount, the reward earned until the entry was
// taken, and their sum (saturated at 2^64−1 rather than wrapping).
struct Unstaked {
  uint64_t reward = 0;
  uint64_t total = 0;
  uint64_t unstaked = 0;
};

// A proposal created or voted on: the stored record itself, as the store
// hands it out (a vote on a closed proposal answers it unchanged).
struct ProposalAnswer {
  std::shared_ptr<dao::Proposal> proposal;
};

// A finalisation: `finalized` false when a block of that height had already
// been finalised (nothing was applied, minted or saved). The block file's
// save may have failed after the balances were applied; it is logged, and
// told here.
struct BlockApplied {
  bool finalized = false;
  std::optional<Error> blockSaveError;
};

// Requests that answer nothing (a genesis, a consensus message).
struct Done {};

using Answer =
    std::variant<Done, TransactionAccepted, Staked, Unstaked, ProposalAnswer, BlockApplied>;

struct Outcome {
  Result<Answer> answer = Done{};
  // When `answer` failed with kind kIo: the file whose save failed (the
  // failure is already logged as "❌ Erro ao salvar <file>: <cause>").
  std::string unsavedFile;
};

}  // namespace kavo::ledger

#endif  // KAVO_LEDGER_OUTCOME_H_
