#include "transactions/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <vector>

namespace kavo::transactions {
namespace {

std::shared_ptr<const Transaction> MakeTx(std::string from, double value,
                                          std::string signature = "") {
  auto tx = std::make_shared<Transaction>();
  tx->Type = "TRANSFER";
  tx->From = std::move(from);
  tx->To = "bob";
  tx->Value = value;
  tx->Signature = std::move(signature);
  return tx;
}

TEST(MempoolTest, EmptyPoolFindsNothing) {
  auto pool = NewMempool();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->GetByHash(MakeTx("alice", 1)->Hash()), nullptr);
  EXPECT_EQ(pool->GetByHash(""), nullptr);
}

TEST(MempoolTest, FindsTheStoredTransactionByExactHash) {
  auto pool = NewMempool();
  auto a = MakeTx("alice", 1);
  auto b = MakeTx("carol", 2);
  pool->Add(a);
  pool->Add(b);
  EXPECT_EQ(pool->GetByHash(a->Hash()), a);
  EXPECT_EQ(pool->GetByHash(b->Hash()), b);

  std::string upper = a->Hash();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, a->Hash());
  EXPECT_EQ(pool->GetByHash(upper), nullptr);
  EXPECT_EQ(pool->GetByHash(a->Hash().substr(0, 63)), nullptr);
  EXPECT_EQ(pool->GetByHash(a->Hash() + "0"), nullptr);
}

TEST(MempoolTest, FirstAddedWinsForEqualHashes) {
  auto pool = NewMempool();
  auto first = MakeTx("alice", 1, "first");
  auto second = MakeTx("alice", 1, "second");
  ASSERT_EQ(first->Hash(), second->Hash());
  pool->Add(first);
  pool->Add(second);
  pool->Add(nullptr);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_EQ(pool->GetByHash(second->Hash()), first);
}

// Writers and readers at once: every added transaction must be findable
// afterwards and lookups must never see a half-inserted index (run under
// ThreadSanitizer too).
TEST(MempoolTest, ConcurrentAddAndLookup) {
  auto pool = NewMempool();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto tx = MakeTx("w" + std::to_string(t), i);
        pool->Add(tx);
        EXPECT_EQ(pool->GetByHash(tx->Hash()), tx);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool->size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_NE(pool->GetByHash(MakeTx("w3", kPerThread - 1)->Hash()), nullptr);
}

}  // namespace
}  // namespace kavo::transactions
