/*
 * Checks the life of a governance proposal: creation, stake-weighted counting, voting, closing,
 * execution and JSON form. Most cases build a bare record with RecordWith, pass it to the function
 * under test together with a fixed time, and compare both the returned effect and the changed
 * record. Stakes reach ApplyVote through a callable from Counted, so a test can also prove whether
 * they were read. Execution is observed only through captured log lines. Time comes from kStart
 * and offsets to it, which keeps results independent of the real clock.
 */
#include "dao/proposal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/json/json.h"
#include "platform/testing/log_capture.h"

namespace kavo::dao {
namespace {

constexpr int64_t kStart = 1'700'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The expected log lines are these prefixes plus the variable part, compared whole, so a change of
// wording, spacing or emoji in the logged text breaks the Execute tests.
constexpr std::string_view kApplied = "⚙️ Aplicando PARAM_CHANGE: ";
constexpr std::string_view kFailed = "❌ Erro ao executar proposta PARAM_CHANGE: ";

using kavo::testing::LogCapture;
using Votes = std::map<std::string, bool>;

// An open record created at kStart for `duration` seconds, holding `votes`.
ProposalRecord RecordWith(const Votes& votes, int64_t duration = 60, ProposalType type = "TEXT",
                          std::string content = "") {
  FakeClock clock(kStart);
  ProposalRecord r = NewProposalRecord(1, "título", std::move(content), "creator", std::move(type),
                                       duration, clock);
  // Votes are put in directly, not through ApplyVote, so no closing check runs: even with a
  // duration of 0 the record comes back open and the next vote is the one that closes it.
  r.Votes = votes;
  return r;
}

// Weights that count how often they were asked for.
StakeWeights Counted(Stakes stakes, int& reads) {
  // The callable owns its stakes and hands out a copy on each call, so it can be asked repeatedly.
  // The counter is held by reference and must outlive the callable.
  return [stakes = std::move(stakes), &reads] {
    ++reads;
    return stakes;
  };
}

TEST(NewProposal, TakesArgumentsInOrderAndStampsCreation) {
  FakeClock clock(kStart);
  auto p = NewProposal(7, "title", "content", "creator", "type", -3, clock);
  EXPECT_EQ(p->ID(), 7u);
  EXPECT_EQ(p->Record().Title, "title");
  EXPECT_EQ(p->Record().Content, "content");
  EXPECT_EQ(p->Record().Creator, "creator");
  EXPECT_EQ(p->Record().Type, "type");
  // A negative duration is stored as given, neither refused nor clamped.
  EXPECT_EQ(p->Record().Duration, -3);
  EXPECT_EQ(p->Record().CreatedAt, kStart);
  EXPECT_TRUE(p->Record().Votes.empty());
  EXPECT_FALSE(p->Record().Closed);
  EXPECT_FALSE(p->Record().Approved);
}

TEST(CountVotes, WeighsVotesByStake) {
  struct Case {
    const char* name;
    Votes votes;
    Stakes stakes;
    unsigned __int128 yes, no, total;
  };
  // Widened before the multiplications below: 2 * kMax in 64 bits would wrap to 2^64−2, and the
  // expected sums would be wrong themselves.
  const unsigned __int128 max = kMax;
  const Case cases[] = {
      {"no votes", {}, {{"a", 5}}, 0, 0, 0},
      {"yes and no", {{"a", true}, {"b", false}}, {{"a", 2}, {"b", 1}}, 2, 1, 3},
      {"voter without stake weighs 0", {{"a", true}, {"ghost", false}}, {{"a", 5}}, 5, 0, 5},
      {"stakers who did not vote are not counted", {{"a", false}}, {{"a", 4}, {"b", 100}}, 0, 4, 4},
      {"sums beyond 64 bits are exact",
       {{"a", true}, {"b", true}, {"c", false}},
       {{"a", kMax}, {"b", kMax}, {"c", kMax}},
       2 * max,
       max,
       3 * max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = CountVotes(RecordWith(c.votes), c.stakes);
    // Wrapped in EXPECT_TRUE, so a failure names the expression but not the two 128-bit numbers;
    // the trace tells which case it was.
    EXPECT_TRUE(count.yes == c.yes);
    EXPECT_TRUE(count.no == c.no);
    EXPECT_TRUE(count.total == c.total);
  }
}

// The closing vote of each case comes after the votes already in the
// record, once the period is over.
TEST(ApplyVote, ApprovesAtSixtySevenPercentOfVotingStake) {
  struct Case {
    const char* name;
    Votes earlier;
    std::pair<std::string, bool> closing;
    Stakes stakes;
    bool approved;
  };
  // The share is yes stake over the stake that voted, and exactly 67 % passes: 67 of 100 is
  // approved, while 2 of 3 (66.67 %) and 6699 of 10000 (66.99 %) are not. With no voting stake at
  // all the result is a rejection. In the case of two kMax halves the true share is 50 %, but a
  // 64-bit total would wrap to kMax − 1 and make the yes side look like more than all of it.
  const Case cases[] = {
      {"two thirds is not enough", {{"a", true}}, {"b", false}, {{"a", 2}, {"b", 1}}, false},
      {"67 against 33", {{"a", true}}, {"b", false}, {{"a", 67}, {"b", 33}}, true},
      {"just below 67 %", {{"a", true}}, {"b", false}, {{"a", 6699}, {"b", 3301}}, false},
      {"all yes", {}, {"a", true}, {{"a", 10}}, true},
      {"all no", {}, {"a", false}, {{"a", 10}}, false},
      {"unstaked no voter does not block", {{"a", true}}, {"ghost", false}, {{"a", 1}}, true},
      {"unstaked yes voter does not help", {{"b", false}}, {"ghost", true}, {{"b", 1}}, false},
      {"only voters without stake", {}, {"ghost", true}, {}, false},
      {"voters staking zero", {}, {"a", true}, {{"a", 0}}, false},
      {"yes × 100 beyond 64 bits", {}, {"a", true}, {{"a", kMax}}, true},
      {"halves at the top of the range",
       {{"a", true}},
       {"b", false},
       {{"a", kMax}, {"b", kMax}},
       false},
      {"a changed vote counts as changed", {{"a", false}}, {"a", true}, {{"a", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Duration 0 with a vote at kStart means the period is already over, so the closing vote
    // settles the outcome in the same call.
    ProposalRecord r = RecordWith(c.earlier, 0);
    int reads = 0;
    const VoteEffect effect =
        ApplyVote(r, c.closing.first, c.closing.second, kStart, Counted(c.stakes, reads));
    EXPECT_TRUE(effect.changed);
    EXPECT_TRUE(effect.closes);
    EXPECT_EQ(effect.approved, c.approved);
    EXPECT_TRUE(r.Closed);
    EXPECT_EQ(r.Approved, c.approved);
    EXPECT_EQ(reads, 1);
  }
}

// The vote is recorded either way; the record closes once its period is
// over, and only then are the stakes read.
TEST(ApplyVote, ClosesAtTheEndOfThePeriod) {
  struct Case {
    const char* name;
    int64_t duration;
    int64_t now;
    bool closed;
  };
  // With 60 seconds the end is kStart + 60, and that second already counts as over. For the
  // largest duration, creation time plus duration does not fit in int64; a wrapped sum would be
  // negative and close the record at once, though only about max − kStart seconds have passed.
  const Case cases[] = {
      {"one second before the end", 60, kStart + 59, false},
      {"exactly at the end", 60, kStart + 60, true},
      {"after the end", 60, kStart + 3600, true},
      {"duration 0 at its creation", 0, kStart, true},
      {"negative duration", -10, kStart, true},
      {"period beyond the int64 range stays open", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max() - 1, false},
      {"clock before creation", 0, kStart - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProposalRecord r = RecordWith({}, c.duration);
    int reads = 0;
    const VoteEffect effect = ApplyVote(r, "a", true, c.now, Counted({{"a", 1}}, reads));
    EXPECT_EQ(r.Votes, (Votes{{"a", true}}));
    EXPECT_EQ(effect.closes, c.closed);
    EXPECT_EQ(r.Closed, c.closed);
    // The single voter holds all the voting stake and says yes, so closing always means approval
    // here, and a record still open must not be marked approved.
    EXPECT_EQ(r.Approved, c.closed);
    EXPECT_EQ(reads, c.closed ? 1 : 0);
  }
}

TEST(ApplyVote, LatestVoteOfAnAddressReplacesItsEarlierOne) {
  ProposalRecord r = RecordWith({});
  int reads = 0;
  // The effect carries the address's previous vote: nothing for a first vote, the replaced value
  // for a second. Both votes fall inside the 60 seconds, so the empty stakes are never asked for.
  EXPECT_EQ(ApplyVote(r, "a", true, kStart, Counted({}, reads)).before, std::nullopt);
  const VoteEffect second = ApplyVote(r, "a", false, kStart, Counted({}, reads));
  EXPECT_EQ(second.before, std::optional<bool>(true));
  EXPECT_EQ(r.Votes, (Votes{{"a", false}}));
  EXPECT_EQ(reads, 0);
}

// A vote that comes after the period but before any closing check counts.
TEST(ApplyVote, LateVoteBeforeTheCheckIsCounted) {
  ProposalRecord r = RecordWith({{"a", false}}, 60);
  int reads = 0;
  // The period ended at kStart + 60, yet the record is still open because only a vote triggers the
  // check. The vote is stored first and counted in the closing it causes; without it the result
  // would be 0 of 1.
  ApplyVote(r, "b", true, kStart + 120, Counted({{"a", 1}, {"b", 3}}, reads));
  EXPECT_TRUE(r.Closed);
  EXPECT_TRUE(r.Approved);  // 3 of 4
}

// Once closed, no vote (with stakes that would now give the other outcome)
// changes the record, and the stakes are not read.
TEST(ApplyVote, ClosedRecordIgnoresVotes) {
  for (bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "closed approved" : "closed rejected");
    ProposalRecord r = RecordWith({}, 0);
    int reads = 0;
    // The rest makes sense only on a closed record, so a failure here ends the whole test,
    // including the other outcome.
    ASSERT_TRUE(ApplyVote(r, "a", approved, kStart, Counted({{"a", 1}}, reads)).closes);
    const ProposalRecord closed = r;

    for (const char* voter : {"a", "b"}) {
      const VoteEffect effect =
          ApplyVote(r, voter, !approved, kStart + 1, Counted({{"a", 1}, {"b", 1000}}, reads));
      EXPECT_FALSE(effect.changed);
      EXPECT_FALSE(effect.closes);
    }
    EXPECT_EQ(r.Votes, closed.Votes);
    EXPECT_TRUE(r.Closed);
    EXPECT_EQ(r.Approved, approved);
    // The one read belongs to the closing vote above; the two ignored votes add none.
    EXPECT_EQ(reads, 1);
  }
}

// What a published vote shows on the shared proposal.
TEST(PublishVote, ShowsTheSavedVoteAndItsClosing) {
  Proposal p(RecordWith({{"a", true}}, 0));
  // The effect decides, not the record's own period: with duration 0 the time is up, but closes =
  // false leaves the proposal open. Likewise the approval below is taken from the effect, as no
  // stakes are passed.
  p.PublishVote(
      "b", false,
      VoteEffect{.changed = true, .before = std::nullopt, .closes = false, .approved = false});
  EXPECT_EQ(p.Record().Votes, (Votes{{"a", true}, {"b", false}}));
  EXPECT_FALSE(p.Record().Closed);
  p.PublishVote(
      "c", true,
      VoteEffect{.changed = true, .before = std::nullopt, .closes = true, .approved = true});
  EXPECT_TRUE(p.Record().Closed);
  EXPECT_TRUE(p.Record().Approved);
  // A default effect reports no change, so the vote must not show.
  p.PublishVote("d", false, VoteEffect{});
  EXPECT_FALSE(p.Record().Votes.contains("d"));
}

TEST(Execute, LogsTheParameterChangeOfAnApprovedProposal) {
  struct Case {
    const char* name;
    ProposalType type;
    std::string content;
    std::string line;  // "" = nothing logged
  };
  // Keys match whatever their case, but the proposal type must match exactly. JSON null, as the
  // whole content or as a member, leaves the defaults, hence an empty target and 0.
  const Case cases[] = {
      {"exact keys", "PARAM_CHANGE", R"({"target":"minStake","value":500})",
       std::string(kApplied) + "minStake = 500"},
      {"keys in another case", "PARAM_CHANGE", R"({"TARGET":"minStake","Value":500})",
       std::string(kApplied) + "minStake = 500"},
      {"other keys ignored", "PARAM_CHANGE", R"({"value":7,"extra":[1,2],"target":"t"})",
       std::string(kApplied) + "t = 7"},
      {"largest value", "PARAM_CHANGE", R"({"target":"x","value":18446744073709551615})",
       std::string(kApplied) + "x = 18446744073709551615"},
      {"null content", "PARAM_CHANGE", "null", std::string(kApplied) + " = 0"},
      {"null members", "PARAM_CHANGE", R"({"target":null,"value":null})",
       std::string(kApplied) + " = 0"},
      {"type in another case", "param_change", R"({"target":"minStake","value":500})", ""},
      {"other type", "TEXT", R"({"target":"minStake","value":500})", ""},
      {"other type, content not JSON", "TEXT", "not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // This record is neither closed nor approved, and the change is still expected in the log:
    // Execute does not look at those flags.
    Proposal(RecordWith({}, 0, c.type, c.content)).Execute();
    if (c.line.empty()) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.line});
    }
  }
}

TEST(Execute, LogsTheDecoderErrorForBadContent) {
  // Unlike null, other values that are not objects are errors. The value must be written as a
  // plain unsigned integer: 1e2 is refused although it equals 100, and 18446744073709551616 is
  // 2^64, one past the largest accepted.
  const char* contents[] = {
      "",
      "aumentar o stake mínimo",
      R"({"target":"x")",
      "[]",
      R"("x")",
      "5",
      "true",
      R"({"value":1.5})",
      R"({"value":1e2})",
      R"({"value":-1})",
      R"({"value":"5"})",
      R"({"value":18446744073709551616})",
      R"({"target":5})",
      R"({"target":true})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    ParamChange ignored;
    // Decoding the same content directly supplies the expected error text, so the test does not
    // fix the decoder's wording, only that Execute passes it on.
    auto decoded = json::DecodeFirstValue(content, ignored);
    ASSERT_FALSE(decoded.has_value());

    LogCapture logs;
    Proposal p(RecordWith({}, 0, "PARAM_CHANGE", content));
    p.Execute();
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{std::string(kFailed) + decoded.error().text});
    EXPECT_EQ(p.Record().Content, content) << "executing changes nothing";
  }
}

TEST(WriteJson, WritesTheMembersInFieldOrder) {
  FakeClock clock(kStart);
  auto p = NewProposal(3, "Subir <stake>", R"({"target":"minStake"})", "alice", "PARAM_CHANGE", -5,
                       clock);
  EXPECT_EQ(json::Encode(*p),
            R"({"ID":3,"Title":"Subir \u003cstake\u003e","Content":"{\"target\":\"minStake\"}",)"
            R"("Type":"PARAM_CHANGE","Creator":"alice","CreatedAt":1700000000,"Duration":-5,)"
            R"("Votes":{},"Closed":false,"Approved":false})");

  ProposalRecord r = p->Record();
  // Inserted with bob first, but the map is ordered by key, so the JSON lists alice first and
  // stays the same for equal votes.
  r.Votes = {{"bob", false}, {"alice", true}};
  r.Closed = r.Approved = true;
  EXPECT_EQ(json::Encode(Proposal(r)),
            R"({"ID":3,"Title":"Subir \u003cstake\u003e","Content":"{\"target\":\"minStake\"}",)"
            R"("Type":"PARAM_CHANGE","Creator":"alice","CreatedAt":1700000000,"Duration":-5,)"
            R"("Votes":{"alice":true,"bob":false},"Closed":true,"Approved":true})");
}

}  // namespace
}  // namespace kavo::dao
