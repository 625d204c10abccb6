#include "transactions/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_EQ(pool->GetByHash(MakeTx("alice", 1)->Hash()), nullptr);
  EXPECT_EQ(pool->GetByHash(""), nullptr);
}

TEST(MempoolTest, FindsTheStoredTransactionByExactHash) {
  auto pool = NewMempool();
  auto a = MakeTx("alice", 1);
  auto b = MakeTx("carol", 2);
  EXPECT_EQ(pool->Add(a), a->Hash());
  EXPECT_EQ(pool->Add(b), b->Hash());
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
  ASSERT_TRUE(pool->Add(first));
  ASSERT_TRUE(pool->Add(second));
  EXPECT_EQ(pool->Add(nullptr), "");
  EXPECT_EQ(pool->Size(), 2u);
  EXPECT_EQ(pool->GetByHash(second->Hash()), first);
}

// Enough transactions for several chunks and for the index to split every
// one of its first buckets more than once: every entry must stay findable
// through the splits, a duplicate added long after its original (when its
// bucket has moved) must still lose to it, and a hash never added must stay
// absent.
TEST(MempoolTest, EveryEntryStaysFindableAsThePoolGrows) {
  auto pool = NewMempool();
  constexpr int kCount = 9000;
  std::vector<std::shared_ptr<const Transaction>> added;
  for (int i = 0; i < kCount; ++i) {
    added.push_back(MakeTx("alice", i + 1));
    ASSERT_TRUE(pool->Add(added.back()));
    if (i % 3 == 0) {
      // A copy of an entry added a third of the pool ago.
      ASSERT_TRUE(pool->Add(MakeTx("alice", i / 3 + 1, "copy")));
    }
  }
  EXPECT_EQ(pool->Size(), static_cast<size_t>(kCount + (kCount + 2) / 3));
  for (const auto& tx : added) ASSERT_EQ(pool->GetByHash(tx->Hash()), tx) << tx->Value;
  EXPECT_EQ(pool->GetByHash(MakeTx("alice", kCount + 1)->Hash()), nullptr);
  EXPECT_EQ(pool->GetByHash(MakeTx("carol", 1)->Hash()), nullptr);
}

// The bound counts the four texts' sizes plus a fixed overhead per
// transaction; a transaction that would pass it is refused whole, whatever
// was refused before, and nothing pooled is dropped. Each case adds
// transactions of the given costs in turn to a pool bounded at maxBytes.
TEST(MempoolTest, RefusesWhatWouldPassTheBound) {
  // "TRANSFER", "a", "b" and no signature.
  const uint64_t kMin = Mempool::kOverheadBytes + 8 + 1 + 1;
  struct Case {
    const char* name;
    uint64_t maxBytes;
    std::vector<uint64_t> costs;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"exactly the bound", kMin, {kMin}, {true}},
      {"one byte short", kMin - 1, {kMin}, {false}},
      {"below any transaction", Mempool::kOverheadBytes - 1, {kMin}, {false}},
      {"nothing at all", 0, {kMin}, {false}},
      {"fills up", 3 * kMin, {kMin, kMin, kMin, kMin}, {true, true, true, false}},
      {"last byte taken", 2 * kMin + 5, {kMin + 5, kMin, kMin}, {true, true, false}},
      {"last byte missing", 2 * kMin + 5, {kMin + 6, kMin}, {true, false}},
      {"a smaller one still fits",
       2 * kMin + 10,
       {kMin, kMin + 11, kMin + 10, kMin},
       {true, false, true, false}},
  };
  for (const Case& c : cases) {
    auto pool = NewMempool(c.maxBytes);
    uint64_t held = 0;
    std::vector<std::shared_ptr<const Transaction>> pooled;
    for (size_t i = 0; i < c.costs.size(); ++i) {
      auto tx = std::make_shared<Transaction>();
      tx->Type = "TRANSFER";
      tx->From = "a";
      tx->To = "b";
      tx->Value = static_cast<double>(i + 1);
      tx->Signature = std::string(c.costs[i] - kMin, 's');
      ASSERT_EQ(Mempool::Cost(*tx), c.costs[i]);
      auto added = pool->Add(tx);
      EXPECT_EQ(added.has_value(), c.accepted[i]) << c.name << ", transaction " << i;
      if (added) {
        held += c.costs[i];
        pooled.push_back(tx);
      } else {
        EXPECT_EQ(added.error(), (Error{ErrorKind::kExhausted, "mempool cheio"})) << c.name;
        EXPECT_EQ(pool->GetByHash(tx->Hash()), nullptr) << c.name;
      }
    }
    EXPECT_EQ(pool->Bytes(), held) << c.name;
    EXPECT_EQ(pool->Size(), pooled.size()) << c.name;
    for (const auto& tx : pooled) EXPECT_EQ(pool->GetByHash(tx->Hash()), tx) << c.name;
  }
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
        EXPECT_TRUE(pool->Add(tx));
        EXPECT_EQ(pool->GetByHash(tx->Hash()), tx);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool->Size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_NE(pool->GetByHash(MakeTx("w3", kPerThread - 1)->Hash()), nullptr);
}

// Writers racing for the last room (some spinning, some asleep behind the
// one that holds the lock) must together get exactly what fits, every one of
// them findable, and the count and bytes must agree.
TEST(MempoolTest, ConcurrentWritersShareOneBound) {
  const uint64_t cost = Mempool::Cost(*MakeTx("w0", 0));
  constexpr size_t kFits = 1000;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;  // more than fits, from every thread
  for (int round = 0; round < 5; ++round) {
    auto pool = NewMempool(kFits * cost);
    std::vector<std::vector<std::shared_ptr<const Transaction>>> accepted(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto tx = MakeTx("w" + std::to_string(t), i);
          if (pool->Add(tx)) accepted[t].push_back(tx);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    size_t total = 0;
    for (const auto& txs : accepted) {
      total += txs.size();
      for (const auto& tx : txs) EXPECT_EQ(pool->GetByHash(tx->Hash()), tx);
    }
    EXPECT_EQ(total, kFits) << "round " << round;
    EXPECT_EQ(pool->Size(), kFits);
    EXPECT_EQ(pool->Bytes(), kFits * cost);
  }
}

// The pool's order is the order in which Adds were admitted. Seen from
// outside: a thread's own transactions keep the order it added them in, and
// a transaction whose Add began after k Adds had succeeded sits at k or
// later. A reader paging the newest meanwhile must see a prefix of that
// same order, never a gap or an entry not yet counted.
TEST(MempoolTest, ConcurrentAddsKeepAdmissionOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  auto pool = NewMempool();
  std::atomic<size_t> admitted{0};
  std::atomic<bool> writing{true};
  // Per transaction: the writer, its index there, and the admitted count
  // read before its Add began.
  struct Seen {
    int thread;
    int index;
    size_t before;
  };
  std::map<std::string, Seen> byHash;
  std::mutex byHashMu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto tx = MakeTx("w" + std::to_string(t), i);
        const size_t before = admitted.load();
        ASSERT_TRUE(pool->Add(tx));
        admitted.fetch_add(1);
        std::lock_guard lock(byHashMu);
        byHash.emplace(tx->Hash(), Seen{t, i, before});
      }
    });
  }
  std::thread reader([&] {
    while (writing.load()) {
      const Mempool::Page page = pool->Newest(64);
      EXPECT_LE(page.newest.size(), page.size);
      EXPECT_EQ(page.newest.size(), std::min<size_t>(page.size, 64));
      for (const auto& tx : page.newest) EXPECT_NE(tx, nullptr);
    }
  });
  for (auto& thread : threads) thread.join();
  writing.store(false);
  reader.join();

  const Mempool::Page all = pool->Newest(kThreads * kPerThread);
  ASSERT_EQ(all.newest.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < all.newest.size(); ++k) {
    const auto& tx = all.newest[all.newest.size() - 1 - k];  // oldest first
    const Seen& s = byHash.at(tx->Hash());
    EXPECT_EQ(s.index, next[static_cast<size_t>(s.thread)]++) << "thread " << s.thread;
    EXPECT_GE(k, s.before) << "thread " << s.thread << " index " << s.index;
  }
}

}  // namespace
}  // namespace kavo::transactions
