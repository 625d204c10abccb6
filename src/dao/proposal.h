#ifndef KAVO_DAO_PROPOSAL_H_
#define KAVO_DAO_PROPOSAL_H_

// A governance proposal: a titled text of some type, created by an address and
// open for stake-weighted yes/no votes for `Duration` seconds from
// `CreatedAt`. The first closing check at or after the end of that period
// counts the votes, closes the proposal for good and, when at least 67 % of
// the stake that voted said yes, executes it.
//
// A proposal is shared: the store hands out the same record to every request
// (std::shared_ptr<Proposal>), so several tasks vote on and check one
// proposal at the same time. `mu` guards `Votes`, `Closed` and `Approved`;
// every operation here takes it itself, as do the JSON writer and the store's
// save. The other fields are set once by NewProposal (or a load) before the
// record is shared and never change, so they are read without the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kavo::dao {

// The kind of a proposal. Any text is accepted and kept; only "PARAM_CHANGE"
// does anything when approved.
using ProposalType = std::string;

inline constexpr std::string_view kParamChange = "PARAM_CHANGE";

struct Proposal {
  uint64_t ID = 0;
  std::string Title;
  std::string Content;  // free text; for "PARAM_CHANGE" a JSON ParamChange object
  ProposalType Type;
  std::string Creator;  // not verified
  int64_t CreatedAt = 0;
  int64_t Duration = 0;
  std::map<std::string, bool> Votes;  // each voter's latest vote, true is yes; guarded by mu
  bool Closed = false;                // guarded by mu
  bool Approved = false;              // guarded by mu

  // Records (or replaces) the vote of `address`. Looks neither at the period
  // nor at the voter's stake: a late vote before the closing check still
  // counts. On a closed proposal it changes nothing. Never fails.
  kavo::Status Vote(const std::string& address, bool approve);

  // Stake-weighted sums over the votes; a voter missing from `stakes` weighs
  // 0. `total` is the stake of those who voted. 128-bit so that neither the
  // sums nor yes × 100 can wrap.
  struct Count {
    unsigned __int128 yes = 0, no = 0, total = 0;
  };
  Count Tally(const std::map<std::string, uint64_t>& stakes) const;

  // Once now >= CreatedAt + Duration, counts the votes, sets Approved when
  // 100 × yes >= 67 × total, sets Closed, and executes an approved proposal.
  // When the voters' stake adds up to 0 the proposal closes unapproved. The
  // test of Closed, the count and the setting of the flags happen under one
  // hold of `mu`, so of concurrent checks exactly one closes the proposal and
  // only that one executes it. Does nothing on a closed or still open
  // proposal.
  void CheckAndClose(const std::map<std::string, uint64_t>& stakes,
                     const Clock& clock = SystemClock());

  // For Type exactly "PARAM_CHANGE": decodes Content as a ParamChange and logs
  // "⚙️ Aplicando PARAM_CHANGE: <target> = <value>", or the decoder's error as
  // "❌ Erro ao executar proposta PARAM_CHANGE: <error>". Changes nothing: no
  // node parameter, not the proposal. Other types do nothing.
  void Execute() const;

  // Not stored, not written. Non-recursive: nothing that holds it calls back
  // into an operation that takes it.
  mutable std::mutex mu;
};

// The closing rule on a proposal's plain fields, shared by CheckAndClose and
// the store's durable votes. ClosingDue: now is at or after CreatedAt +
// Duration (saturating, so a huge period never wraps into the past).
// Approves: 100 × yes >= 67 × total over the voters' stakes; a total of 0 is
// not approved.
bool ClosingDue(int64_t createdAt, int64_t duration, int64_t now);
bool Approves(const std::map<std::string, bool>& votes,
              const std::map<std::string, uint64_t>& stakes);

// The content of a "PARAM_CHANGE" proposal. Missing members leave "" and 0.
struct ParamChange {
  std::string target;
  uint64_t value = 0;
};

constexpr auto JsonFields(const ParamChange*) {
  return std::tuple{json::Field{"target", &ParamChange::target},
                    json::Field{"value", &ParamChange::value}};
}

// The proposal's JSON members, under the field names. The lock is not one.
constexpr auto JsonFields(const Proposal*) {
  return std::tuple{json::Field{"ID", &Proposal::ID},
                    json::Field{"Title", &Proposal::Title},
                    json::Field{"Content", &Proposal::Content},
                    json::Field{"Type", &Proposal::Type},
                    json::Field{"Creator", &Proposal::Creator},
                    json::Field{"CreatedAt", &Proposal::CreatedAt},
                    json::Field{"Duration", &Proposal::Duration},
                    json::Field{"Votes", &Proposal::Votes},
                    json::Field{"Closed", &Proposal::Closed},
                    json::Field{"Approved", &Proposal::Approved}};
}

// Writes the proposal's JsonFields while holding p.mu, so a concurrent vote
// cannot change Votes under the writer.
void WriteJson(json::Writer& w, const Proposal& p);

// A new open proposal with no votes, created now by `clock`. Nothing is
// validated: empty texts and zero or negative durations are accepted. Note
// the order: the creator comes before the type.
std::shared_ptr<Proposal> NewProposal(uint64_t id, std::string title, std::string content,
                                      std::string creator, ProposalType typ, int64_t duration,
                                      const Clock& clock = SystemClock());

}  // namespace kavo::dao

#endif  // KAVO_DAO_PROPOSAL_H_
