#ifndef KAVO_LEDGER_ENTRY_H_
#define KAVO_LEDGER_ENTRY_H_

// One change to the ledger, as it is ordered and applied. An Entry carries
// everything that makes applying it deterministic: the decoded request, the
// wall-clock reading of the replica that took it, that replica's id and an
// optional authorising (address, sequence) pair. Every "now" a rule needs
// (a stake's start, a proposal's creation, a vote's closing check, an
// unstake's reward) is the entry's `takenAt`, never the clock of the replica
// that applies it, so every replica that applies the same entries in the same
// order reaches the same state and writes the same bytes.
//
// Entries are plain values: copied, moved and compared freely, and owned by
// whoever holds them. Their byte form is in encoding.h.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dao/proposal.h"
#include "staking/staking_store.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::ledger {

// The balance minted to each validator a finalised block rewards, whatever
// its stake.
inline constexpr uint64_t kValidatorReward = 5;

// POST /transaction: a transaction for the mempool.
struct SubmitTransaction {
  transactions::Transaction tx;
  // Field by field, Value by its bits (a NaN equals itself).
  bool operator==(const SubmitTransaction& other) const;
};

// POST /stake.
struct Stake {
  std::string address;
  uint64_t amount = 0;
  int64_t durationSeconds = 0;
  bool operator==(const Stake&) const = default;
};

// POST /unstake?address=…
struct Unstake {
  std::string address;
  bool operator==(const Unstake&) const = default;
};

// POST /dao/proposals. The creator comes before the type, as everywhere.
struct CreateProposal {
  std::string title;
  std::string content;
  std::string creator;
  dao::ProposalType type;
  int64_t duration = 0;
  bool operator==(const CreateProposal&) const = default;
};

// POST /dao/proposals/{id}/vote.
struct Vote {
  uint64_t proposalID = 0;
  std::string address;
  bool approve = false;
  bool operator==(const Vote&) const = default;
};

// What the round loop finalised: the block, and the validators it rewards
// with kValidatorReward each, in ascending order without repeats (those
// whose precommit backed the block and who belong to the loop's validator
// set; the loop decides who, so the rule needs no validator set to apply).
struct FinalizeBlock {
  transactions::Block block;
  std::vector<std::string> rewarded;
  // Field by field, the transactions by value as SubmitTransaction compares.
  bool operator==(const FinalizeBlock& other) const;
};

// The first entry of a ledger: the balances and stakes it starts from, as
// the genesis tool writes them. Applied to an empty ledger.
struct Genesis {
  std::map<std::string, uint64_t> balances;
  std::map<std::string, staking::StakeEntry> stakes;
  bool operator==(const Genesis&) const = default;
};

// A consensus message carried by the log: the three messages differ only in
// `type` ("PROPOSAL", "PREVOTE", "PRECOMMIT"; any text is carried). Applying
// it changes no ledger state; it is handed to the round loop's handlers.
struct ConsensusMessage {
  std::string type;
  uint64_t height = 0;
  uint64_t round = 0;
  std::string validator;
  std::chrono::system_clock::time_point time;
  std::string blockHash;  // empty: the sender knows of no proposal
  bool operator==(const ConsensusMessage&) const = default;
};

using Request = std::variant<SubmitTransaction, Stake, Unstake, CreateProposal, Vote, FinalizeBlock,
                             Genesis, ConsensusMessage>;

// Who authorises a write and the sequence number it claims; checked when
// the entry is applied, so a replayed or reordered write is refused the same
// way on every replica.
struct Authorization {
  std::string address;
  uint64_t sequence = 0;
  bool operator==(const Authorization&) const = default;
};

struct Entry {
  Request request;
  // The wall clock of the replica that took the request, when it took it.
  std::chrono::system_clock::time_point takenAt;
  // The replica that took it; set by the Log it is submitted to, which
  // knows whose it is.
  std::string replica;
  // Set by the Log that orders the entry, unique per replica: (replica,
  // serial) names the entry, so the replica that took it can find its
  // outcome among the entries it applies, and a log can see an entry
  // appended twice. 0 in single-node mode, where nothing needs to find it.
  uint64_t serial = 0;
  std::optional<Authorization> authorization;

  // takenAt in whole Unix seconds, rounded toward minus infinity: the "now"
  // of the rules, as Clock::NowUnixSeconds gives it.
  int64_t UnixSeconds() const;

  bool operator==(const Entry&) const = default;
};

// An entry for `request`, taken now as `clock` tells; the Log it goes to
// fills in the replica and the serial.
Entry MakeEntry(Request request, const Clock& clock);

}  // namespace kavo::ledger

#endif  // KAVO_LEDGER_ENTRY_H_
