/*
 * Checks how balances are minted, moved, saved, loaded and replaced, and how a transaction's Value
 * and Nonce are converted. The balance tests seed states through Mint, run one operation, and
 * mostly compare the full map from Balances(), so a stray or lost entry fails as surely as a wrong
 * amount. The disk tests point several states at the same path in a scratch directory, so one
 * state's save is another's input. The last test runs transfers from several threads against one
 * shared state.
 */
#include "state/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "platform/files/testing/scratch_dir.h"

namespace kavo::state {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// dir_ must stay declared before state_: members are initialised in declaration order, and
// state_'s initialiser builds its path from dir_.
class StateTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_ / name; }
  StoreFile On(const std::string& name) const { return StoreFile(File(name), PosixFileSystem()); }

  kavo::testing::ScratchDir dir_{"kavo-state-test-"};
  State state_{On("state.gob")};
};

TEST_F(StateTest, GetBalanceOfUnknownAddressCreatesNothing) {
  EXPECT_EQ(state_.GetBalance("ghost"), 0u);
  EXPECT_TRUE(state_.Balances().empty());
}

// A credit of 0 still leaves an entry. 5 + (kMax - 5) lands on kMax without overflowing, so only
// the further credit of 1 takes the saturating branch.
TEST_F(StateTest, MintCreatesAndSaturates) {
  state_.Mint("node-A", 5);
  state_.Mint("zero", 0);
  EXPECT_EQ(state_.Balances(), (std::map<std::string, uint64_t>{{"node-A", 5}, {"zero", 0}}));
  state_.Mint("node-A", kMax - 5);
  EXPECT_EQ(state_.GetBalance("node-A"), kMax);
  state_.Mint("node-A", 1);
  EXPECT_EQ(state_.GetBalance("node-A"), kMax);
}

// "same address first" also has a zero amount and no balance, so its error text proves which check
// runs first. At the upper limit, kMax - 9 plus 10 is one past the maximum and fails, while kMax -
// 10 plus 10 is exactly kMax and succeeds.
TEST_F(StateTest, TransferChecksInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> before;
    std::string from, to;
    uint64_t amount;
    const char* error;  // nullptr: succeeds
    std::map<std::string, uint64_t> after;
  } cases[] = {
      {"moves", {{"a", 10}}, "a", "b", 4, nullptr, {{"a", 6}, {"b", 4}}},
      {"whole balance leaves 0", {{"a", 10}}, "a", "b", 10, nullptr, {{"a", 0}, {"b", 10}}},
      {"same address first", {}, "a", "a", 0, "origem e destino não podem ser iguais", {}},
      {"zero amount",
       {{"a", 10}},
       "a",
       "b",
       0,
       "valor da transferência deve ser maior que zero",
       {{"a", 10}}},
      {"too little", {{"a", 10}}, "a", "b", 11, "saldo insuficiente", {{"a", 10}}},
      {"unknown sender", {}, "a", "b", 1, "saldo insuficiente", {}},
      {"receiver would overflow",
       {{"a", 10}, {"b", kMax - 9}},
       "a",
       "b",
       10,
       "saldo do destinatário excederia o máximo",
       {{"a", 10}, {"b", kMax - 9}}},
      {"receiver reaches max",
       {{"a", 10}, {"b", kMax - 10}},
       "a",
       "b",
       10,
       nullptr,
       {{"a", 0}, {"b", kMax}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps balances from leaking into the next; it needs no file, as
    // nothing is saved or loaded.
    State state;
    for (const auto& [address, balance] : c.before) state.Mint(address, balance);
    auto moved = state.Transfer(c.from, c.to, c.amount);
    if (c.error == nullptr) {
      EXPECT_TRUE(moved) << moved.error().text;
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().text, c.error);
    }
    EXPECT_EQ(state.Balances(), c.after);
  }
}

// The literal 2^53 + 1 has no double of its own and is already 2^53 when the function receives it.
// The largest double below 2^64 is 2^64 - 2048, so it must convert exactly instead of saturating.
TEST(AmountTest, ValueToAmountTruncatesAndSaturates) {
  struct Case {
    double value;
    uint64_t amount;
  } cases[] = {
      {0, 0},
      {0.5, 0},
      {10.9, 10},
      {-3.7, 0},
      {9007199254740993.0, 9007199254740992u},          // nearest double
      {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueToAmount(c.value), c.amount) << c.value;
}

// All 64 bits set read as -1 in two's complement, and the top bit alone as the smallest int64_t.
TEST(AmountTest, NonceToPeriodKeepsTheBits) {
  EXPECT_EQ(NonceToPeriod(3600), 3600);
  EXPECT_EQ(NonceToPeriod(kMax), -1);
  EXPECT_EQ(NonceToPeriod(uint64_t{1} << 63), std::numeric_limits<int64_t>::min());
}

TEST_F(StateTest, SaveAndLoadRoundTrip) {
  state_.Mint("alice", 10);
  state_.Mint("zero", 0);
  state_.Mint("max", kMax);
  ASSERT_TRUE(state_.SaveToDisk());

  State loaded(On("state.gob"));
  // Seeded to tell a merge from a replacement: "kept" is not in the file and survives, while
  // "alice" is in both and takes the file's 10 over 99.
  loaded.Mint("kept", 3);
  loaded.Mint("alice", 99);
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.Balances(), (std::map<std::string, uint64_t>{
                                   {"alice", 10}, {"kept", 3}, {"max", kMax}, {"zero", 0}}));
}

TEST_F(StateTest, LoadOfMissingFileEmptiesTheBalances) {
  State state(On("missing.gob"));
  state.Mint("alice", 10);
  ASSERT_TRUE(state.LoadFromDisk());
  EXPECT_TRUE(state.Balances().empty());
}

// Two different failures: a zero-length file is read but cannot be decoded, while "." names the
// scratch directory itself, which cannot be read as a file.
TEST_F(StateTest, LoadFailuresKeepTheBalances) {
  std::ofstream(File("empty.gob")).close();
  State fromEmpty(On("empty.gob"));
  fromEmpty.Mint("alice", 10);
  auto empty = fromEmpty.LoadFromDisk();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "EOF");
  EXPECT_EQ(fromEmpty.Balances(), (std::map<std::string, uint64_t>{{"alice", 10}}));

  State fromDirectory(On("."));
  fromDirectory.Mint("alice", 10);
  auto directory = fromDirectory.LoadFromDisk();
  EXPECT_FALSE(directory);
  EXPECT_EQ(fromDirectory.Balances(), (std::map<std::string, uint64_t>{{"alice", 10}}));
}

// A snapshot's install replaces the file under a state that holds
// balances of its own: afterwards it holds the file's and no other.
TEST_F(StateTest, ReplaceLeavesExactlyTheFilesBalances) {
  state_.Mint("alice", 10);
  state_.Mint("bob", 4);
  ASSERT_TRUE(state_.SaveToDisk());
  State replaced(On("state.gob"));
  replaced.Mint("alice", 99);
  replaced.Mint("gone", 3);
  ASSERT_TRUE(replaced.ReplaceFromDisk());
  EXPECT_EQ(replaced.Balances(), (std::map<std::string, uint64_t>{{"alice", 10}, {"bob", 4}}));

  // A missing file counts as success here, so the empty map is swapped in and "gone" disappears.
  State missing(On("missing.gob"));
  missing.Mint("gone", 3);
  ASSERT_TRUE(missing.ReplaceFromDisk());
  EXPECT_TRUE(missing.Balances().empty());

  std::ofstream(File("empty.gob")).close();
  // One name fails in decoding and the other in reading; both return before the swap, so "kept"
  // stays.
  for (const char* name : {"empty.gob", "."}) {
    SCOPED_TRACE(name);
    State failing(On(name));
    failing.Mint("kept", 3);
    EXPECT_FALSE(failing.ReplaceFromDisk());
    EXPECT_EQ(failing.Balances(), (std::map<std::string, uint64_t>{{"kept", 3}}));
  }
}

TEST_F(StateTest, SaveIntoMissingDirectoryFails) {
  auto saved = State(On("nope/state.gob")).SaveToDisk();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "open " + File("nope/state.gob") + ": no such file or directory");
}

// Transfers in both directions from many threads must conserve the total;
// lost updates or torn reads would change it (and ThreadSanitizer would
// flag the race).
TEST_F(StateTest, ConcurrentTransfersConserveTheTotal) {
  state_.Mint("a", 1000);
  state_.Mint("b", 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Even threads move 3 from a to b, odd ones 2 back. Depending on the interleaving a
        // transfer may find too little balance; its result is ignored, since a failed one moves
        // nothing and the total stays 2000.
        if (t % 2 == 0) {
          (void)state_.Transfer("a", "b", 3);
        } else {
          (void)state_.Transfer("b", "a", 2);
        }
        (void)state_.GetBalance("a");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(state_.GetBalance("a") + state_.GetBalance("b"), 2000u);
}

}  // namespace
}  // namespace kavo::state
