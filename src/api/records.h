#ifndef KAVO_API_RECORDS_H_
#define KAVO_API_RECORDS_H_

// The bodies the endpoints read and the answer objects they write. Each record
// declares its JSON members once, here; the endpoints never build JSON by hand.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.h"
#include "transactions/transaction.h"

namespace kavo::api {

// Body of POST /stake.
struct StakeRequest {
  std::string Address;
  uint64_t Amount = 0;
  int64_t Duration = 0;
};
constexpr auto JsonFields(const StakeRequest*) {
  return std::tuple{json::Field{"address", &StakeRequest::Address},
                    json::Field{"amount", &StakeRequest::Amount},
                    json::Field{"duration", &StakeRequest::Duration}};
}

// Body of POST /dao/proposals.
struct CreateProposalRequest {
  std::string Title;
  std::string Content;
  std::string Type;
  std::string Creator;
  int64_t Duration = 0;
};
constexpr auto JsonFields(const CreateProposalRequest*) {
  return std::tuple{json::Field{"title", &CreateProposalRequest::Title},
                    json::Field{"content", &CreateProposalRequest::Content},
                    json::Field{"type", &CreateProposalRequest::Type},
                    json::Field{"creator", &CreateProposalRequest::Creator},
                    json::Field{"duration", &CreateProposalRequest::Duration}};
}

// Body of POST /dao/proposals/{id}/vote. A vote without "approve" is a no.
struct VoteRequest {
  std::string Address;
  bool Approve = false;
};
constexpr auto JsonFields(const VoteRequest*) {
  return std::tuple{json::Field{"address", &VoteRequest::Address},
                    json::Field{"approve", &VoteRequest::Approve}};
}

// Answer of POST /transaction.
struct TransactionAccepted {
  std::string hash;
  const json::Escaped* message = nullptr;  // one constant text, escaped once
};
constexpr auto JsonFields(const TransactionAccepted*) {
  return std::tuple{json::Field{"hash", &TransactionAccepted::hash},
                    json::Field{"message", &TransactionAccepted::message}};
}

// Answer of POST /stake.
struct MessageAnswer {
  std::string message;
};
constexpr auto JsonFields(const MessageAnswer*) {
  return std::tuple{json::Field{"message", &MessageAnswer::message}};
}

// Answer of POST /unstake; members in key order.
struct UnstakeAnswer {
  uint64_t reward = 0;
  uint64_t total = 0;
  uint64_t unstaked = 0;
};
constexpr auto JsonFields(const UnstakeAnswer*) {
  return std::tuple{json::Field{"reward", &UnstakeAnswer::reward},
                    json::Field{"total", &UnstakeAnswer::total},
                    json::Field{"unstaked", &UnstakeAnswer::unstaked}};
}

// Answer of GET /accounts/{address}.
struct BalanceAnswer {
  std::string address;
  uint64_t balance = 0;
};
constexpr auto JsonFields(const BalanceAnswer*) {
  return std::tuple{json::Field{"address", &BalanceAnswer::address},
                    json::Field{"balance", &BalanceAnswer::balance}};
}

// One element of GET /accounts/{address}/txs; members in key order. `hash` is
// the transaction's own hash, not its block's. The texts point into the
// history the answer is written from, which copies none of them.
struct AccountTransaction {
  uint64_t block = 0;
  std::string_view from;
  std::string_view hash;
  std::string_view to;
  double value = 0;
};
constexpr auto JsonFields(const AccountTransaction*) {
  return std::tuple{json::Field{"block", &AccountTransaction::block},
                    json::Field{"from", &AccountTransaction::from},
                    json::Field{"hash", &AccountTransaction::hash},
                    json::Field{"to", &AccountTransaction::to},
                    json::Field{"value", &AccountTransaction::value}};
}

// One element of GET /blocks: a block's header and how many transactions it
// carries, members in the block's own order.
struct BlockSummary {
  uint64_t Index = 0;
  std::string PrevHash;
  int64_t Timestamp = 0;
  uint64_t Nonce = 0;
  std::string Hash;
  uint64_t TxCount = 0;
};
constexpr auto JsonFields(const BlockSummary*) {
  return std::tuple{json::Field{"Index", &BlockSummary::Index},
                    json::Field{"PrevHash", &BlockSummary::PrevHash},
                    json::Field{"Timestamp", &BlockSummary::Timestamp},
                    json::Field{"Nonce", &BlockSummary::Nonce},
                    json::Field{"Hash", &BlockSummary::Hash},
                    json::Field{"TxCount", &BlockSummary::TxCount}};
}

// Answer of GET /blocks; `next` is the `before` of the following page, null
// on the last one.
struct BlockPage {
  std::vector<BlockSummary> blocks;
  std::optional<uint64_t> next;
};
constexpr auto JsonFields(const BlockPage*) {
  return std::tuple{json::Field{"blocks", &BlockPage::blocks},
                    json::Field{"next", &BlockPage::next}};
}

// Answer of GET /blocks/{height}: the block as stored, its transactions as
// the transaction routes show them.
struct BlockAnswer {
  uint64_t Index = 0;
  std::string PrevHash;
  std::vector<std::shared_ptr<const transactions::Transaction>> Txns;
  int64_t Timestamp = 0;
  uint64_t Nonce = 0;
  std::string Hash;
};
constexpr auto JsonFields(const BlockAnswer*) {
  return std::tuple{
      json::Field{"Index", &BlockAnswer::Index}, json::Field{"PrevHash", &BlockAnswer::PrevHash},
      json::Field{"Txns", &BlockAnswer::Txns},   json::Field{"Timestamp", &BlockAnswer::Timestamp},
      json::Field{"Nonce", &BlockAnswer::Nonce}, json::Field{"Hash", &BlockAnswer::Hash}};
}

// Answer of GET /mempool; members in key order.
struct MempoolAnswer {
  uint64_t bytes = 0;
  uint64_t size = 0;
  std::vector<std::shared_ptr<const transactions::Transaction>> transactions;
};
constexpr auto JsonFields(const MempoolAnswer*) {
  return std::tuple{json::Field{"bytes", &MempoolAnswer::bytes},
                    json::Field{"size", &MempoolAnswer::size},
                    json::Field{"transactions", &MempoolAnswer::transactions}};
}

// Answer of GET /params: the constants of the rules, so that clients take
// them from the node instead of repeating them. A proposal is approved when
// 100 × yes >= approvalPercent × (yes + no) over the stake that voted; an
// unstake pays floor(((rewardRate / 365) × amount) × (seconds / 86400)).
struct ParamsAnswer {
  uint64_t approvalPercent = 0;
  uint64_t maxPageLimit = 0;
  double rewardRate = 0;
};
constexpr auto JsonFields(const ParamsAnswer*) {
  return std::tuple{json::Field{"approvalPercent", &ParamsAnswer::approvalPercent},
                    json::Field{"maxPageLimit", &ParamsAnswer::maxPageLimit},
                    json::Field{"rewardRate", &ParamsAnswer::rewardRate}};
}

// A stake-weighted count of a proposal's votes, as decimal texts (sums of
// stakes may pass 2^64); `approved` is the approval rule on it.
struct TallyAnswer {
  std::string yes;
  std::string no;
  std::string total;
  bool approved = false;
};
constexpr auto JsonFields(const TallyAnswer*) {
  return std::tuple{json::Field{"yes", &TallyAnswer::yes}, json::Field{"no", &TallyAnswer::no},
                    json::Field{"total", &TallyAnswer::total},
                    json::Field{"approved", &TallyAnswer::approved}};
}

// One proposal of the governance read routes: the record's members without
// the vote map, how many voted, and the tally under the stakes of now (what
// the closing rule would count at this moment).
struct ProposalSummary {
  uint64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string Type;
  std::string Creator;
  int64_t CreatedAt = 0;
  int64_t Duration = 0;
  bool Closed = false;
  bool Approved = false;
  uint64_t voters = 0;
  TallyAnswer tallyNow;
  // The vote of the query's `voter`: true, false, or null when that
  // address has not voted or no voter was asked about.
  std::optional<bool> voteOf;
  // The count it closed with; null while open, and for a proposal closed
  // before closing tallies were kept.
  std::optional<TallyAnswer> tallyAtClose;
};
constexpr auto JsonFields(const ProposalSummary*) {
  using S = ProposalSummary;
  return std::tuple{json::Field{"ID", &S::ID},
                    json::Field{"Title", &S::Title},
                    json::Field{"Content", &S::Content},
                    json::Field{"Type", &S::Type},
                    json::Field{"Creator", &S::Creator},
                    json::Field{"CreatedAt", &S::CreatedAt},
                    json::Field{"Duration", &S::Duration},
                    json::Field{"Closed", &S::Closed},
                    json::Field{"Approved", &S::Approved},
                    json::Field{"voters", &S::voters},
                    json::Field{"tallyNow", &S::tallyNow},
                    json::Field{"voteOf", &S::voteOf},
                    json::Field{"tallyAtClose", &S::tallyAtClose}};
}

// Answer of GET /governance/proposals; `next` is the `before` of the
// following page, null on the last one; `open` and `closed` count the
// whole store.
struct ProposalPageAnswer {
  std::vector<ProposalSummary> proposals;
  std::optional<uint64_t> next;
  uint64_t open = 0;
  uint64_t closed = 0;
};
constexpr auto JsonFields(const ProposalPageAnswer*) {
  using P = ProposalPageAnswer;
  return std::tuple{json::Field{"proposals", &P::proposals}, json::Field{"next", &P::next},
                    json::Field{"open", &P::open}, json::Field{"closed", &P::closed}};
}

// One voter of GET /governance/proposals/{id}/voters, with the stake it has
// now.
struct VoterAnswer {
  std::string address;
  bool approve = false;
  uint64_t stake = 0;
};
constexpr auto JsonFields(const VoterAnswer*) {
  return std::tuple{json::Field{"address", &VoterAnswer::address},
                    json::Field{"approve", &VoterAnswer::approve},
                    json::Field{"stake", &VoterAnswer::stake}};
}

// Answer of GET /governance/proposals/{id}/voters: voters in address order
// after the cursor; `next` is the `after` of the following page.
struct VoterPageAnswer {
  std::vector<VoterAnswer> voters;
  std::optional<std::string> next;
  uint64_t total = 0;
};
constexpr auto JsonFields(const VoterPageAnswer*) {
  using V = VoterPageAnswer;
  return std::tuple{json::Field{"voters", &V::voters}, json::Field{"next", &V::next},
                    json::Field{"total", &V::total}};
}

// One member of GET /validators, in the set's order (stake, then address).
struct ValidatorAnswer {
  std::string address;
  uint64_t stake = 0;
  int64_t lockEnd = 0;  // StartTime + Duration of its stake, saturating
  bool self = false;    // this node
};
constexpr auto JsonFields(const ValidatorAnswer*) {
  return std::tuple{json::Field{"address", &ValidatorAnswer::address},
                    json::Field{"stake", &ValidatorAnswer::stake},
                    json::Field{"lockEnd", &ValidatorAnswer::lockEnd},
                    json::Field{"self", &ValidatorAnswer::self}};
}

// Answer of GET /validators. The proposer of height h is member h mod
// `count` of the whole set; `validators` lists its first members.
struct ValidatorsAnswer {
  std::vector<ValidatorAnswer> validators;
  uint64_t count = 0;
  std::string totalStake;  // decimal: the sum may pass 2^64
  uint64_t minStake = 0;
};
constexpr auto JsonFields(const ValidatorsAnswer*) {
  using V = ValidatorsAnswer;
  return std::tuple{json::Field{"validators", &V::validators}, json::Field{"count", &V::count},
                    json::Field{"totalStake", &V::totalStake},
                    json::Field{"minStake", &V::minStake}};
}

// Answer of GET /cluster. `lag` is logIndex - appliedIndex (never below
// 0); `proposer` is the validator the set built from the stakes of now
// picks for `height` ("" when there is no validator), `proposes` whether it
// is this node.
struct ClusterAnswer {
  std::string replicaId;
  std::string cluster;
  int64_t appliedIndex = 0;
  int64_t logIndex = 0;
  int64_t lag = 0;
  bool connected = false;
  bool caughtUp = false;
  int64_t replicas = 0;
  std::string nodeId;
  uint64_t height = 0;
  std::string proposer;
  bool proposes = false;
};
constexpr auto JsonFields(const ClusterAnswer*) {
  using C = ClusterAnswer;
  return std::tuple{json::Field{"replicaId", &C::replicaId},
                    json::Field{"cluster", &C::cluster},
                    json::Field{"appliedIndex", &C::appliedIndex},
                    json::Field{"logIndex", &C::logIndex},
                    json::Field{"lag", &C::lag},
                    json::Field{"connected", &C::connected},
                    json::Field{"caughtUp", &C::caughtUp},
                    json::Field{"replicas", &C::replicas},
                    json::Field{"nodeId", &C::nodeId},
                    json::Field{"height", &C::height},
                    json::Field{"proposer", &C::proposer},
                    json::Field{"proposes", &C::proposes}};
}

}  // namespace kavo::api

#endif  // KAVO_API_RECORDS_H_
