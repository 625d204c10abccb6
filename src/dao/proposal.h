#ifndef KAVO_DAO_PROPOSAL_H_
#define KAVO_DAO_PROPOSAL_H_

// A governance proposal: a titled text of some type, created by an address and
// open for stake-weighted yes/no votes for `Duration` seconds from
// `CreatedAt`. The first closing check at or after the end of that period
// counts the votes, closes the proposal for good and, when at least 67 % of
// the stake that voted said yes, executes it.
//
// ProposalRecord is the plain value: the fields in the order the data file
// and the JSON answers hold them; ApplyVote is the one rule that changes it
// for a vote. Proposal is the shared, lockable proposal around one record:
// the store hands out the same Proposal to every request
// (std::shared_ptr<Proposal>), so several tasks read one proposal while the
// store publishes a vote on it. mu_ guards the record; every operation
// takes it itself, as does the JSON writer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/json/json.h"
#include "recordfile/shape.h"

namespace kavo::dao {

// The kind of a proposal. Any text is accepted and kept; only "PARAM_CHANGE"
// does anything when approved.
using ProposalType = std::string;

inline constexpr std::string_view kParamChange = "PARAM_CHANGE";

// A closing proposal is approved when yes holds at least this many percent
// of the stake that voted: 100 × yes >= kApprovalPercent × total.
inline constexpr uint64_t kApprovalPercent = 67;

struct ProposalRecord {
  uint64_t ID = 0;
  std::string Title;
  std::string Content;  // free text; for "PARAM_CHANGE" a JSON ParamChange object
  ProposalType Type;
  std::string Creator;  // not verified
  int64_t CreatedAt = 0;
  int64_t Duration = 0;
  std::map<std::string, bool> Votes;  // each voter's latest vote, true is yes
  bool Closed = false;
  bool Approved = false;
  bool operator==(const ProposalRecord&) const = default;
};

// The same members, under the same names, in the JSON answers and the file.
constexpr auto JsonFields(const ProposalRecord*) {
  using R = ProposalRecord;
  return std::tuple{json::Field{"ID", &R::ID},
                    json::Field{"Title", &R::Title},
                    json::Field{"Content", &R::Content},
                    json::Field{"Type", &R::Type},
                    json::Field{"Creator", &R::Creator},
                    json::Field{"CreatedAt", &R::CreatedAt},
                    json::Field{"Duration", &R::Duration},
                    json::Field{"Votes", &R::Votes},
                    json::Field{"Closed", &R::Closed},
                    json::Field{"Approved", &R::Approved}};
}

constexpr auto RecordFields(const ProposalRecord*) {
  using R = ProposalRecord;
  return recordfile::Record<R>(
      "Proposal", recordfile::Field{"ID", &R::ID}, recordfile::Field{"Title", &R::Title},
      recordfile::Field{"Content", &R::Content}, recordfile::Field{"Type", &R::Type},
      recordfile::Field{"Creator", &R::Creator}, recordfile::Field{"CreatedAt", &R::CreatedAt},
      recordfile::Field{"Duration", &R::Duration}, recordfile::Field{"Votes", &R::Votes},
      recordfile::Field{"Closed", &R::Closed}, recordfile::Field{"Approved", &R::Approved});
}

// The weights of a vote count: each address with its staked amount.
using Stakes = std::map<std::string, uint64_t>;

// The voters' weights at the moment a closing check needs them: every
// address with its staked amount. Called only when a vote can close.
using StakeWeights = std::function<Stakes()>;

// Stake-weighted sums over the votes of a record; a voter missing from
// `stakes` weighs 0. `total` is the stake of those who voted. 128-bit so
// that neither the sums nor yes × 100 can wrap.
struct VoteCount {
  unsigned __int128 yes = 0, no = 0, total = 0;
};
VoteCount CountVotes(const ProposalRecord& r, const Stakes& stakes);

// The approval rule on a count: 100 × yes >= kApprovalPercent × total, and
// a total of 0 is not approved.
bool MeetsApproval(const VoteCount& c);

// Whether the period of `r` is over at `now` (its end saturating, so a huge
// period never wraps into the past).
bool IsDue(const ProposalRecord& r, int64_t now);

// The closing rule: once IsDue, counts the votes with `stakes` as their
// weights, sets Approved when 100 × yes >= 67 × total (a total of 0 is not
// approved) and sets Closed. True when this call closed the record; false
// for a closed or still open one.
bool CloseIfDue(ProposalRecord& r, const Stakes& stakes, int64_t now);

// What one vote did to its record: enough to take it back or to publish it.
struct VoteEffect {
  bool changed = false;        // false: the record was closed and ignored the vote
  std::optional<bool> before;  // the voter's earlier vote
  bool closes = false;         // the vote's closing check closed the record
  bool approved = false;       // ... and approved it
  Stakes voterWeights;         // when it closed: each voter's weight in that count
};

// The vote rule, the only place a vote changes a record. A closed record
// ignores the vote. Otherwise the vote of `address` is recorded, replacing
// its earlier one (neither the period nor the voter's stake is looked at:
// a late vote before the closing check counts), and the closing check
// follows at `now`: once the period is over the record is closed by
// CloseIfDue with the weights `weights` gives, called only then (reading
// the stakes costs a copy of every stake; empty weighs every voter 0).
VoteEffect ApplyVote(ProposalRecord& r, const std::string& address, bool approve, int64_t now,
                     const StakeWeights& weights);

// The shared, lockable proposal around one record, as the store hands it
// out: its record changes only through the store, which publishes each
// vote it saved.
class Proposal {
 public:
  explicit Proposal(ProposalRecord record);
  Proposal(const Proposal&) = delete;
  Proposal& operator=(const Proposal&) = delete;

  // The id, fixed at creation (read under the lock all the same).
  uint64_t ID() const;

  // A copy of every field, votes and flags as they are at this moment.
  ProposalRecord Record() const;

  // The bytes of its texts and of its voters' addresses, which its JSON
  // grows with; kept as votes come, so asking costs no walk, and read
  // without mu_, so it never waits for a writer of a large proposal's JSON.
  size_t TextBytes() const;

  // Makes a vote the store saved visible: the vote of `address`, then, when
  // it closed the proposal, Closed and Approved. Costs what the vote
  // changes, not a copy of the votes.
  void PublishVote(const std::string& address, bool approve, const VoteEffect& effect);

  // For Type exactly "PARAM_CHANGE": decodes Content as a ParamChange and logs
  // "⚙️ Aplicando PARAM_CHANGE: <target> = <value>", or the decoder's error as
  // "❌ Erro ao executar proposta PARAM_CHANGE: <error>". Changes nothing: no
  // node parameter, not the proposal. Other types do nothing.
  void Execute() const;

  // Writes the record's JsonFields while holding mu_, so a concurrent vote
  // cannot change Votes under the writer.
  friend void WriteJson(json::Writer& w, const Proposal& p);

 private:
  // Non-recursive: nothing that holds it calls back into an operation that
  // takes it. Taken after the store's own locks.
  mutable Mutex mu_;
  ProposalRecord record_ GUARDED_BY(mu_);
  std::atomic<size_t> textBytes_{0};  // changed under mu_
};

// The content of a "PARAM_CHANGE" proposal. Missing members leave "" and 0.
struct ParamChange {
  std::string target;
  uint64_t value = 0;
};

constexpr auto JsonFields(const ParamChange*) {
  return std::tuple{json::Field{"target", &ParamChange::target},
                    json::Field{"value", &ParamChange::value}};
}

// The record of a new open proposal with no votes, created at `createdAt`
// (Unix seconds), or now by `clock`. Nothing is validated: empty texts and
// zero or negative durations are accepted. Note the order: the creator comes
// before the type.
ProposalRecord NewProposalRecord(uint64_t id, std::string title, std::string content,
                                 std::string creator, ProposalType typ, int64_t duration,
                                 int64_t createdAt);
ProposalRecord NewProposalRecord(uint64_t id, std::string title, std::string content,
                                 std::string creator, ProposalType typ, int64_t duration,
                                 const Clock& clock);

// A proposal holding NewProposalRecord's record.
std::shared_ptr<Proposal> NewProposal(uint64_t id, std::string title, std::string content,
                                      std::string creator, ProposalType typ, int64_t duration,
                                      const Clock& clock = SystemClock());

}  // namespace kavo::dao

#endif  // KAVO_DAO_PROPOSAL_H_
