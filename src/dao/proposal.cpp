/*
 * Tallies stake-weighted votes on a proposal, closes it once its period is over, and keeps a
 * shared copy that threads can read. The voting rules work on a plain ProposalRecord without
 * locking: ApplyVote stores the vote, closes the record if it is due and returns a VoteEffect.
 * PublishVote then replays such an effect onto a Proposal, whose mutex guards its record.
 */
#include "dao/proposal.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/base/log.h"
#include "platform/json/json.h"

namespace kavo::dao {

// The total covers voters alone, so stake that did not vote has no influence on the share of
// approval.
VoteCount CountVotes(const ProposalRecord& r, const Stakes& stakes) {
  VoteCount c;
  for (const auto& [address, approve] : r.Votes) {
    auto it = stakes.find(address);
    const uint64_t weight = it == stakes.end() ? 0 : it->second;
    c.total += weight;
    (approve ? c.yes : c.no) += weight;
  }
  return c;
}

bool IsDue(const ProposalRecord& r, int64_t now) {
  // A client picks Duration freely, so CreatedAt + Duration may leave the
  // int64 range; the end saturates instead of wrapping, so a huge period
  // never turns into one that ended long ago.
  int64_t end = 0;
  if (__builtin_add_overflow(r.CreatedAt, r.Duration, &end)) {
    end =
        r.Duration > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // The end itself counts as due: with CreatedAt 100 and Duration 50, the proposal is due from 150
  // on.
  return now >= end;
}

bool MeetsApproval(const VoteCount& c) {
  // (yes × 100) / total > 66 in truncating integer division is exactly
  // 100 × yes >= 67 × total: two thirds is not enough. A total of 0 (nobody
  // with stake voted) has no share at all.
  return c.total != 0 && c.yes * 100 / c.total > kApprovalPercent - 1;
}

bool CloseIfDue(ProposalRecord& r, const Stakes& stakes, int64_t now) {
  // A closed record keeps its first result, even if stakes change later.
  if (r.Closed || !IsDue(r, now)) return false;
  r.Approved = MeetsApproval(CountVotes(r, stakes));
  r.Closed = true;
  return true;
}

VoteEffect ApplyVote(ProposalRecord& r, const std::string& address, bool approve, int64_t now,
                     const StakeWeights& weights) {
  VoteEffect effect;
  if (r.Closed) return effect;
  if (auto before = r.Votes.find(address); before != r.Votes.end()) effect.before = before->second;
  // The vote is stored before the due check, so the vote that triggers the closing is counted too.
  // A repeated vote replaces the earlier one, whose value is kept in effect.before.
  r.Votes[address] = approve;
  effect.changed = true;
  if (IsDue(r, now)) {
    // Weights are fetched only when the proposal is due, and this one copy serves both the tally
    // and voterWeights, so the two agree. Without a callback all votes weigh 0 and the proposal
    // closes unapproved.
    const Stakes stakes = weights ? weights() : Stakes{};
    effect.closes = CloseIfDue(r, stakes, now);
    effect.approved = r.Approved;
    // The weights that decided it, kept beside the record: a voter without
    // stake weighs 0.
    for (const auto& [voter, vote] : r.Votes) {
      const auto it = stakes.find(voter);
      effect.voterWeights.emplace(voter, it == stakes.end() ? 0 : it->second);
    }
  }
  return effect;
}

Proposal::Proposal(ProposalRecord record) : record_(std::move(record)) {
  size_t bytes =
      record_.Title.size() + record_.Content.size() + record_.Type.size() + record_.Creator.size();
  for (const auto& [voter, vote] : record_.Votes) bytes += voter.size();
  textBytes_.store(bytes, std::memory_order_relaxed);
}

// The atomic counter lets callers read the size without taking mu_.
size_t Proposal::TextBytes() const { return textBytes_.load(std::memory_order_relaxed); }

uint64_t Proposal::ID() const {
  MutexLock lock(mu_);
  return record_.ID;
}

ProposalRecord Proposal::Record() const {
  MutexLock lock(mu_);
  return record_;
}

void Proposal::PublishVote(const std::string& address, bool approve, const VoteEffect& effect) {
  if (!effect.changed) return;
  MutexLock lock(mu_);
  // insert_or_assign reports true only for a new voter, so changing a vote does not count the
  // address bytes twice.
  if (record_.Votes.insert_or_assign(address, approve).second) {
    textBytes_.fetch_add(address.size(), std::memory_order_relaxed);
  }
  if (effect.closes) {
    record_.Closed = true;
    record_.Approved = effect.approved;
  }
}

void Proposal::Execute() const {
  std::string type, content;
  {
    // Copying the two strings here lets the decoding and logging below run without holding mu_.
    MutexLock lock(mu_);
    type = record_.Type;
    content = record_.Content;
  }
  if (type != kParamChange) return;
  ParamChange change;
  if (auto st = json::DecodeFirstValue(content, change); !st) {
    log::Printf("❌ Erro ao executar proposta PARAM_CHANGE: {}", st.error().text);
    return;
  }
  log::Printf("⚙️ Aplicando PARAM_CHANGE: {} = {}", change.target, change.value);
}

void WriteJson(json::Writer& w, const Proposal& p) {
  // Held for the whole write, so the output cannot mix fields from before and after a PublishVote.
  MutexLock lock(p.mu_);
  w.Fields(p.record_);
}

ProposalRecord NewProposalRecord(uint64_t id, std::string title, std::string content,
                                 std::string creator, ProposalType typ, int64_t duration,
                                 int64_t createdAt) {
  return ProposalRecord{
      .ID = id,
      .Title = std::move(title),
      .Content = std::move(content),
      .Type = std::move(typ),
      .Creator = std::move(creator),
      .CreatedAt = createdAt,
      .Duration = duration,
      .Votes = {},
      .Closed = false,
      .Approved = false,
  };
}

ProposalRecord NewProposalRecord(uint64_t id, std::string title, std::string content,
                                 std::string creator, ProposalType typ, int64_t duration,
                                 const Clock& clock) {
  // The clock is read once, and IsDue later measures Duration from that second.
  return NewProposalRecord(id, std::move(title), std::move(content), std::move(creator),
                           std::move(typ), duration, clock.NowUnixSeconds());
}

std::shared_ptr<Proposal> NewProposal(uint64_t id, std::string title, std::string content,
                                      std::string creator, ProposalType typ, int64_t duration,
                                      const Clock& clock) {
  return std::make_shared<Proposal>(NewProposalRecord(id, std::move(title), std::move(content),
                                                      std::move(creator), std::move(typ), duration,
                                                      clock.NowUnixSeconds()));
}

}  // namespace kavo::dao
