// Stake, unstake and lookup through the route table, with the store's file
// checked after each change.

#include <gtest/gtest.h>

#include <limits>

#include "api/api_test_util.h"
#include "staking/staking_store.h"

namespace kavo::api {
namespace {

using testing::ApiTest;
using testing::kDay;
using testing::kT0;

class StakingEndpointsTest : public ApiTest {
 protected:
  // What a restarted node would load from the staking file.
  std::map<std::string, staking::StakeEntry> OnDisk() {
    // A second store over the same path, so the result comes from the file alone and not from what
    // stakesStore_ holds in memory.
    staking::StakingStore loaded(clock_, StoreFile(stakesStore_->Path(), PosixFileSystem()));
    EXPECT_TRUE(loaded.LoadFromDisk());
    return loaded.Snapshot();
  }

  http::Response Stake(const std::string& body) { return Call("POST", "/stake", body); }
};

// One stake followed through its life: created, refused a second time, read, refused release while
// locked, released, gone. The steps share one clock and one store, so their order matters.
TEST_F(StakingEndpointsTest, StakeLockUnstakeSequence) {
  const std::string body = R"({"address":"alice","amount":1000,"duration":60})";
  http::Response staked = Stake(body);
  EXPECT_EQ(staked.status, 200);
  EXPECT_EQ(staked.body, R"({"data":{"message":"Stake registrado com sucesso"},"success":true})"
                         "\n");
  EXPECT_EQ(Header(staked, "Content-Type"), "application/json");
  EXPECT_EQ(OnDisk(),
            (std::map<std::string, staking::StakeEntry>{{"alice", {1000, kT0, 60, true}}}));

  // An address holds one stake at a time: even an identical body is refused rather than added to
  // the first.
  http::Response again = Stake(body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrorBody("stake já existente — use Unstake primeiro"));

  http::Response entry = Call("GET", "/stake/alice");
  EXPECT_EQ(entry.status, 200);
  EXPECT_EQ(entry.body,
            DataBody(R"({"Amount":1000,"StartTime":1700000000,"Duration":60,"Locked":true})"));

  // The lock ends at start + duration, here kT0 + 60. At 59 seconds the release is refused; one
  // second later it goes through, so the bound itself counts as unlocked.
  clock_.Advance(59);
  http::Response locked = Call("POST", "/unstake?address=alice");
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.body, ErrorBody("stake ainda bloqueado"));

  clock_.Advance(1);
  http::Response released = Call("POST", "/unstake?address=alice");
  EXPECT_EQ(released.status, 200);
  // 60 seconds at 12 % a year on 1000 is about 0.0002, which is cut to a reward of 0.
  EXPECT_EQ(released.body, DataBody(R"({"reward":0,"total":1000,"unstaked":1000})"));
  EXPECT_TRUE(OnDisk().empty());

  http::Response gone = Call("GET", "/stake/alice");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, ErrorBody("Stake não encontrado"));
  // Both routes answer 404 for a missing stake, but each with its own text.
  http::Response again2 = Call("POST", "/unstake?address=alice");
  EXPECT_EQ(again2.status, 404);
  EXPECT_EQ(again2.body, ErrorBody("Nenhum stake encontrado"));
}

// The reward runs at 12 % a year from the entry's start, up to the moment of
// release; the total never wraps past 2^64−1.
TEST_F(StakingEndpointsTest, UnstakeRewardFigures) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string amount;
    int64_t duration;
    int64_t held;
    std::string answer;
  };
  // The first case earns for the whole year held, not for its 60-second lock: 500 × 0.12 = 60.
  // Durations of 0 and -5 leave nothing to wait for, so release works at once. 100 held for 30
  // days earns 0.98, cut to 0. For kMax the reward is a multiple of 256, the spacing of doubles at
  // that size, and so not the exact 12 %; the total stays at kMax instead of wrapping.
  const Case cases[] = {
      {"500", 60, 365 * kDay, R"({"reward":60,"total":560,"unstaked":500})"},
      {"1000", 0, 0, R"({"reward":0,"total":1000,"unstaked":1000})"},
      {"1000", -5, 0, R"({"reward":0,"total":1000,"unstaked":1000})"},
      {"100", 0, 30 * kDay, R"({"reward":0,"total":100,"unstaked":100})"},
      {"100", 0, 365 * kDay, R"({"reward":12,"total":112,"unstaked":100})"},
      {std::to_string(kMax), 0, 365 * kDay,
       "{\"reward\":2213609288845146368,\"total\":" + std::to_string(kMax) +
           ",\"unstaked\":" + std::to_string(kMax) + "}"},
  };
  // Each round stakes for bob again, which works only because the round before released him; hence
  // the ASSERT on the stake. Resetting the clock gives every case the same start.
  for (const Case& c : cases) {
    clock_.Set(kT0);
    ASSERT_EQ(Stake(R"({"address":"bob","amount":)" + c.amount + R"(,"duration":)" +
                    std::to_string(c.duration) + "}")
                  .status,
              200)
        << c.amount;
    clock_.Advance(c.held);
    http::Response r = Call("POST", "/unstake?address=bob");
    EXPECT_EQ(r.status, 200) << c.amount;
    EXPECT_EQ(r.body, DataBody(c.answer)) << c.amount;
  }
}

// Without a query the address is the empty string, which is an ordinary key: 404 while nothing is
// staked under it, and a release once a body without an address has staked 7 there.
TEST_F(StakingEndpointsTest, UnstakeWithoutParameterMeansTheEmptyAddress) {
  http::Response none = Call("POST", "/unstake");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, ErrorBody("Nenhum stake encontrado"));

  ASSERT_EQ(Stake(R"({"amount":7})").status, 200);
  http::Response released = Call("POST", "/unstake");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, DataBody(R"({"reward":0,"total":7,"unstaked":7})"));
}

// The stake is stored under "a b", so both calls find it only if %20 is decoded, once in the path
// and once in the query.
TEST_F(StakingEndpointsTest, QueryAndPathAreDecoded) {
  ASSERT_EQ(Stake(R"({"address":"a b","amount":5})").status, 200);
  EXPECT_EQ(Call("GET", "/stake/a%20b").status, 200);
  EXPECT_EQ(Call("POST", "/unstake?address=a%20b").status, 200);
}

// Only the request is lenient about case; the answer has the entry's own spelling of the names.
TEST_F(StakingEndpointsTest, BodyKeysMatchWithoutRegardToCase) {
  ASSERT_EQ(Stake(R"({"Address":"carol","AMOUNT":300,"Duration":9})").status, 200);
  EXPECT_EQ(Call("GET", "/stake/carol").body,
            DataBody(R"({"Amount":300,"StartTime":1700000000,"Duration":9,"Locked":true})"));
}

// Amounts must be written as plain integers: 1e3 is refused although it equals 1000, and
// 18446744073709551616 is 2^64, one more than uint64_t holds. An array is valid JSON but not a
// stake.
TEST_F(StakingEndpointsTest, BodiesThatDoNotDecodeLeaveTheStoreAlone) {
  const char* bodies[] = {
      "",
      "{",
      "stake please",
      R"({"address":"x","amount":-1})",
      R"({"address":"x","amount":1.5})",
      R"({"address":"x","amount":1e3})",
      R"({"address":"x","amount":"1000"})",
      R"({"address":"x","amount":18446744073709551616})",
      R"({"address":"x","amount":1,"duration":1.5})",
      R"({"address":"x","amount":1,"duration":"60"})",
      R"({"address":5,"amount":1})",
      R"([1,2])",
  };
  for (const char* body : bodies) {
    http::Response r = Stake(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorBody("JSON inválido")) << body;
  }
  EXPECT_TRUE(stakesStore_->Snapshot().empty());
  // No file at all shows that no save took place, which an empty map alone would not.
  EXPECT_FALSE(std::filesystem::exists(stakesStore_->Path()));
}

}  // namespace
}  // namespace kavo::api
