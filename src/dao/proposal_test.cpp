#include "dao/proposal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <limits>
#include <map>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/json/json.h"

namespace kavo::dao {
namespace {

constexpr int64_t kStart = 1'700'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kApplied = "⚙️ Aplicando PARAM_CHANGE: ";
constexpr std::string_view kFailed = "❌ Erro ao executar proposta PARAM_CHANGE: ";

using Stakes = std::map<std::string, uint64_t>;
using Votes = std::map<std::string, bool>;

// Collects the text of every logged line (date prefix and newline removed).
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::string text(line.substr(std::min<size_t>(line.size(), kPrefixSize)));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      MutexLock lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }

  std::vector<std::string> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  size_t CountStartingWith(std::string_view start) const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(start);
    return n;
  }

 private:
  static constexpr size_t kPrefixSize = sizeof("2026/12/20 22:30:24 ") - 1;
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

std::shared_ptr<Proposal> proposalWithVotes(const FakeClock& clock, const Votes& votes,
                                            ProposalType type = "TEXT", std::string content = "",
                                            int64_t duration = 60) {
  auto p =
      NewProposal(1, "título", std::move(content), "creator", std::move(type), duration, clock);
  for (const auto& [address, approve] : votes) p->Vote(address, approve);
  return p;
}

TEST(NewProposal, TakesArgumentsInOrderAndStampsCreation) {
  FakeClock clock(kStart);
  auto p = NewProposal(7, "title", "content", "creator", "type", -3, clock);
  EXPECT_EQ(p->ID(), 7u);
  EXPECT_EQ(p->Record().Title, "title");
  EXPECT_EQ(p->Record().Content, "content");
  EXPECT_EQ(p->Record().Creator, "creator");
  EXPECT_EQ(p->Record().Type, "type");
  EXPECT_EQ(p->Record().Duration, -3);
  EXPECT_EQ(p->Record().CreatedAt, kStart);
  EXPECT_TRUE(p->Record().Votes.empty());
  EXPECT_FALSE(p->Record().Closed);
  EXPECT_FALSE(p->Record().Approved);
}

TEST(Tally, WeighsVotesByStake) {
  struct Case {
    const char* name;
    Votes votes;
    Stakes stakes;
    unsigned __int128 yes, no, total;
  };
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
  FakeClock clock(kStart);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = proposalWithVotes(clock, c.votes)->Tally(c.stakes);
    EXPECT_TRUE(count.yes == c.yes);
    EXPECT_TRUE(count.no == c.no);
    EXPECT_TRUE(count.total == c.total);
  }
}

TEST(CheckAndClose, ApprovesAtSixtySevenPercentOfVotingStake) {
  struct Case {
    const char* name;
    Votes votes;
    Stakes stakes;
    bool approved;
  };
  const Case cases[] = {
      {"two thirds is not enough", {{"a", true}, {"b", false}}, {{"a", 2}, {"b", 1}}, false},
      {"67 against 33", {{"a", true}, {"b", false}}, {{"a", 67}, {"b", 33}}, true},
      {"just below 67 %", {{"a", true}, {"b", false}}, {{"a", 6699}, {"b", 3301}}, false},
      {"all yes", {{"a", true}}, {{"a", 10}}, true},
      {"all no", {{"a", false}}, {{"a", 10}}, false},
      {"unstaked no voter does not block", {{"a", true}, {"ghost", false}}, {{"a", 1}}, true},
      {"unstaked yes voter does not help", {{"ghost", true}, {"b", false}}, {{"b", 1}}, false},
      {"no votes at all", {}, {{"a", 10}}, false},
      {"only voters without stake", {{"ghost", true}}, {}, false},
      {"voters staking zero", {{"a", true}}, {{"a", 0}}, false},
      {"yes × 100 beyond 64 bits", {{"a", true}}, {{"a", kMax}}, true},
      {"halves at the top of the range",
       {{"a", true}, {"b", false}},
       {{"a", kMax}, {"b", kMax}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kStart);
    auto p = proposalWithVotes(clock, c.votes, "TEXT", "", 0);
    p->CheckAndClose(c.stakes, clock);
    EXPECT_TRUE(p->Record().Closed);
    EXPECT_EQ(p->Record().Approved, c.approved);
  }
}

TEST(CheckAndClose, ClosesAtTheEndOfThePeriod) {
  struct Case {
    const char* name;
    int64_t duration;
    int64_t now;
    bool closed;
  };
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
    FakeClock clock(kStart);
    auto p = proposalWithVotes(clock, {{"a", true}}, "TEXT", "", c.duration);
    clock.Set(c.now);
    p->CheckAndClose({{"a", 1}}, clock);
    EXPECT_EQ(p->Record().Closed, c.closed);
    EXPECT_EQ(p->Record().Approved, c.closed);
  }
}

TEST(Vote, LatestVoteOfAnAddressReplacesItsEarlierOne) {
  FakeClock clock(kStart);
  auto p = proposalWithVotes(clock, {});
  p->Vote("a", true);
  p->Vote("a", false);
  EXPECT_EQ(p->Record().Votes, (Votes{{"a", false}}));
  auto count = p->Tally({{"a", 9}});
  EXPECT_TRUE(count.yes == 0 && count.no == 9 && count.total == 9);
}

TEST(Vote, LateVoteBeforeTheCheckIsCounted) {
  FakeClock clock(kStart);
  auto p = proposalWithVotes(clock, {{"a", false}}, "TEXT", "", 60);
  clock.Advance(120);
  p->Vote("b", true);
  p->CheckAndClose({{"a", 1}, {"b", 3}}, clock);
  EXPECT_TRUE(p->Record().Closed);
  EXPECT_TRUE(p->Record().Approved);  // 3 of 4
}

// Once closed, neither votes nor later checks (with stakes that would now give
// the other outcome) may change the proposal or run it again.
TEST(Vote, ClosedProposalIsFinal) {
  for (bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "closed approved" : "closed rejected");
    LogCapture logs;
    FakeClock clock(kStart);
    auto p = proposalWithVotes(clock, {{"a", approved}}, "PARAM_CHANGE",
                               R"({"target":"x","value":1})", 0);
    p->CheckAndClose({{"a", 1}}, clock);
    ASSERT_TRUE(p->Record().Closed);
    ASSERT_EQ(p->Record().Approved, approved);

    p->Vote("a", !approved);
    p->Vote("b", !approved);
    p->CheckAndClose({{"a", 1}, {"b", 1000}}, clock);

    EXPECT_EQ(p->Record().Votes, (Votes{{"a", approved}}));
    EXPECT_TRUE(p->Record().Closed);
    EXPECT_EQ(p->Record().Approved, approved);
    EXPECT_EQ(logs.CountStartingWith(kApplied), approved ? 1u : 0u);
  }
}

TEST(Execute, LogsTheParameterChangeOfAnApprovedProposal) {
  struct Case {
    const char* name;
    ProposalType type;
    std::string content;
    std::string line;  // "" = nothing logged
  };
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
    FakeClock clock(kStart);
    auto p = proposalWithVotes(clock, {{"a", true}}, c.type, c.content, 0);
    p->CheckAndClose({{"a", 1}}, clock);
    ASSERT_TRUE(p->Record().Approved);
    if (c.line.empty()) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.line});
    }
  }
}

TEST(Execute, LogsTheDecoderErrorForBadContent) {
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
    auto decoded = json::DecodeFirstValue(content, ignored);
    ASSERT_FALSE(decoded.has_value());

    LogCapture logs;
    FakeClock clock(kStart);
    auto p = proposalWithVotes(clock, {{"a", true}}, "PARAM_CHANGE", content, 0);
    p->CheckAndClose({{"a", 1}}, clock);
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{std::string(kFailed) + decoded.error().text});
    EXPECT_TRUE(p->Record().Closed);
    EXPECT_TRUE(p->Record().Approved);
  }
}

TEST(Execute, RejectedOrOpenProposalIsNotExecuted) {
  LogCapture logs;
  FakeClock clock(kStart);
  const std::string content = R"({"target":"minStake","value":500})";
  auto rejected = proposalWithVotes(clock, {{"a", false}}, "PARAM_CHANGE", content, 0);
  rejected->CheckAndClose({{"a", 1}}, clock);
  auto open = proposalWithVotes(clock, {{"a", true}}, "PARAM_CHANGE", content, 60);
  open->CheckAndClose({{"a", 1}}, clock);
  EXPECT_TRUE(rejected->Record().Closed);
  EXPECT_FALSE(open->Record().Closed);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(WriteJson, WritesTheMembersInFieldOrder) {
  FakeClock clock(kStart);
  auto p = NewProposal(3, "Subir <stake>", R"({"target":"minStake"})", "alice", "PARAM_CHANGE", -5,
                       clock);
  EXPECT_EQ(json::Encode(*p),
            R"({"ID":3,"Title":"Subir \u003cstake\u003e","Content":"{\"target\":\"minStake\"}",)"
            R"("Type":"PARAM_CHANGE","Creator":"alice","CreatedAt":1700000000,"Duration":-5,)"
            R"("Votes":{},"Closed":false,"Approved":false})");

  p->Vote("bob", false);
  p->Vote("alice", true);
  clock.Advance(1);
  p->CheckAndClose({{"alice", 1}}, clock);
  EXPECT_EQ(json::Encode(p),
            R"({"ID":3,"Title":"Subir \u003cstake\u003e","Content":"{\"target\":\"minStake\"}",)"
            R"("Type":"PARAM_CHANGE","Creator":"alice","CreatedAt":1700000000,"Duration":-5,)"
            R"("Votes":{"alice":true,"bob":false},"Closed":true,"Approved":true})");
}

// Many request tasks vote on and check one proposal at once, with JSON readers
// in between. A check that read Closed, counted and set the flags in separate
// steps would let two of them close the proposal and execute it twice; run
// under ThreadSanitizer this also catches any unguarded access to Votes.
TEST(CheckAndClose, ConcurrentVotesAndChecksExecuteOnce) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  LogCapture logs;
  FakeClock clock(kStart);
  Stakes stakes;
  for (int t = 0; t < kThreads; ++t) stakes["voter" + std::to_string(t)] = 1;

  for (int round = 0; round < kRounds; ++round) {
    auto p =
        NewProposal(round + 1, "t", R"({"target":"round","value":)" + std::to_string(round) + "}",
                    "c", "PARAM_CHANGE", 0, clock);
    std::latch start(kThreads + 1);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        p->Vote("voter" + std::to_string(t), true);
        p->CheckAndClose(stakes, clock);
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) (void)json::Encode(*p);
    });
    threads.clear();  // joins
    EXPECT_TRUE(p->Record().Closed);
    EXPECT_TRUE(p->Record().Approved);  // the closer's own yes vote is always in
  }
  EXPECT_EQ(logs.CountStartingWith(kApplied), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) {
    auto line = std::string(kApplied) + "round = " + std::to_string(round);
    auto lines = logs.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
}

}  // namespace
}  // namespace kavo::dao
