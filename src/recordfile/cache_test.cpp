// The kept encodings must write exactly what the plain encoder writes for the
// same value: a run left stale, a split that loses or repeats an entry, or a
// record split at the wrong gap would otherwise reach a data file unnoticed,
// since the node reads its own files back only at start-up. Each test drives
// a value and its cache through random changes and compares whole streams.

#include "recordfile/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

namespace kavo::recordfile {
namespace {

using namespace test_records;

using Votes = std::map<std::string, bool>;

template <class Map>
std::string Cached(MapCache<Map>& cache, const Map& m) {
  auto bytes = EncodeWith<Map>([&](Writer& w) { return cache.Put(w, m); });
  EXPECT_TRUE(bytes) << bytes.error().text;
  return bytes ? *bytes : std::string();
}

template <class T>
std::string Plain(const T& value) {
  auto bytes = Encode(value);
  EXPECT_TRUE(bytes) << bytes.error().text;
  return bytes ? *bytes : std::string();
}

// Random inserts, changes and erasures over a key space of `keys`, with
// bulk erasures of a key range now and then (runs left empty) and bursts of
// inserts into one range (runs split); every change is reported and the
// streams compared every few changes.
template <class Map, class MakeValue>
void RandomChanges(uint32_t seed, int keys, MakeValue value) {
  std::mt19937 rng(seed);
  Map m;
  MapCache<Map> cache;
  auto key = [&](int k) { return "addr-" + std::to_string(k); };
  EXPECT_EQ(Cached(cache, m), Plain(m)) << "empty map";
  for (int step = 0; step < 1500; ++step) {
    const int op = static_cast<int>(rng() % 20);
    const int k = static_cast<int>(rng() % static_cast<uint32_t>(keys));
    if (op < 10) {
      m[key(k)] = value(rng);
      cache.Changed(key(k));
    } else if (op < 16) {
      if (m.erase(key(k)) > 0) cache.Changed(key(k));
    } else if (op == 16) {
      // Erase a stretch of neighbouring keys.
      auto from = m.lower_bound(key(k));
      for (int i = 0; i < 200 && from != m.end(); ++i) {
        cache.Changed(from->first);
        from = m.erase(from);
      }
    } else if (op == 17) {
      // Insert many keys next to each other, below the others too.
      for (int i = 0; i < 300; ++i) {
        const std::string near =
            (i % 2 ? "a" : "addr-") + std::to_string(k) + "-" + std::to_string(i);
        m[near] = value(rng);
        cache.Changed(near);
      }
    } else if (op == 18 && rng() % 10 == 0) {
      m.clear();
      cache.Reset();
    }
    if (step % 10 == 0) {
      ASSERT_EQ(Cached(cache, m), Plain(m)) << "seed " << seed << ", step " << step;
    }
  }
  EXPECT_EQ(Cached(cache, m), Plain(m)) << "seed " << seed;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetNumberingForTesting(); }
};

TEST_F(CacheTest, MapCacheWritesWhatTheEncoderWritesOverRandomChanges) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    RandomChanges<Votes>(seed, 5000, [](std::mt19937& rng) { return rng() % 2 == 0; });
    RandomChanges<Stakes>(seed, 2000, [](std::mt19937& rng) {
      return std::make_shared<const TestStakeEntry>(
          TestStakeEntry{.Amount = rng() % 1000,
                         .StartTime = static_cast<int64_t>(rng() % 3),
                         .Duration = 0,
                         .Locked = rng() % 2 == 0});
    });
    if (HasFatalFailure()) return;
  }
}

TEST_F(CacheTest, MapCacheFailsOnAnAbsentReferenceAndRecovers) {
  Stakes m{{"a", std::make_shared<const TestStakeEntry>()}};
  MapCache<Stakes> cache;
  EXPECT_EQ(Cached(cache, m), Plain(m));
  m["b"] = nullptr;
  cache.Changed("b");
  auto failed = EncodeWith<Stakes>([&](Writer& w) { return cache.Put(w, m); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, Encode(m).error().text);
  m["b"] = std::make_shared<const TestStakeEntry>(TestStakeEntry{.Amount = 3});
  cache.Changed("b");
  EXPECT_EQ(Cached(cache, m), Plain(m));
}

// A record written around its map field, the map's bytes between, must equal
// the record written whole, whichever fields beside the map are left out
// as zero.
TEST_F(CacheTest, RecordAroundItsMapEqualsTheWholeRecord) {
  const TestProposal full{.ID = 7,
                          .Title = "t",
                          .Content = "c",
                          .Type = "TEXT",
                          .Creator = "me",
                          .CreatedAt = -5,
                          .Duration = 60,
                          .Votes = {{"a", true}, {"b", false}},
                          .Closed = true,
                          .Approved = true};
  TestProposal zeroAround = full;
  zeroAround.Duration = 0;
  zeroAround.CreatedAt = 0;
  zeroAround.Closed = false;
  zeroAround.Approved = false;
  TestProposal noVotes = full;
  noVotes.Votes.clear();
  TestProposal lastOnly = zeroAround;
  lastOnly.Approved = true;
  const struct {
    const char* name;
    TestProposal record;
  } cases[] = {{"every field", full},
               {"zero fields beside the map", zeroAround},
               {"empty map", noVotes},
               {"only a field behind the map", lastOnly},
               {"all zero", TestProposal{}}};
  for (const auto& c : cases) {
    MapCache<Votes> cache;
    auto around = EncodeWith<TestProposal>([&](Writer& w) {
      return PutRecordWith<&TestProposal::Votes>(
          w, c.record, [&](Writer& v) { return cache.Put(v, c.record.Votes); });
    });
    ASSERT_TRUE(around) << c.name;
    EXPECT_EQ(*around, Plain(c.record)) << c.name;
  }
  // The map as the first field of a top-level record.
  TestProposalStore store{.proposals = {{1, std::make_shared<TestProposal>(full)}}, .nextID = 2};
  auto around = EncodeWith<TestProposalStore>([&](Writer& w) {
    return PutRecordWith<&TestProposalStore::proposals>(w, store, [&](Writer& v) {
      return detail::Codec<decltype(store.proposals)>::Put(v, store.proposals);
    });
  });
  ASSERT_TRUE(around);
  EXPECT_EQ(*around, Plain(store));
}

}  // namespace
}  // namespace kavo::recordfile
