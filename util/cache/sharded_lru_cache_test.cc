#include "util/cache/sharded_lru_cache.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/shared_ptr.h"
#include "gtest/gtest.h"

namespace cache {
namespace {

// Counts live instances so tests can see when the cache lets go.
struct Tracked {
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() { --*live_; }
  int* live_;
};

typedef base::shared_ptr<Tracked> Ptr;
typedef ShardedLRUCache<Tracked> Cache;

// The first `n` keys from `from` on that fall into shard `shard`.
std::vector<uint64> KeysOfShard(int shard, int n, uint64 from = 0) {
  std::vector<uint64> keys;
  for (uint64 k = from; static_cast<int>(keys.size()) < n; ++k) {
    if (Cache::ShardIndex(k) == shard) keys.push_back(k);
  }
  return keys;
}

TEST(ShardedLRUCacheTest, ChargeNeverExceedsCapacity) {
  int live = 0;
  Cache c(Cache::kShards * 100);  // 100 per shard.
  for (uint64 k = 0; k < 1000; ++k) {
    c.Put(k, Ptr(new Tracked(&live)), 30);
    ASSERT_LE(c.Totals().charge, Cache::kShards * 100) << k;
  }
  const CacheTotals t = c.Totals();
  EXPECT_EQ(t.entries * 30, t.charge);
  // Every shard is full: three entries of 30 fit in 100, a fourth does not.
  EXPECT_EQ(Cache::kShards * 3, t.entries);
  EXPECT_EQ(t.entries, live);
}

TEST(ShardedLRUCacheTest, SharesAddUpToTheCapacity) {
  int live = 0;
  // 16 * 10 + 5: five shards may hold 11, the others 10.
  Cache c(Cache::kShards * 10 + 5);
  for (int shard = 0; shard < Cache::kShards; ++shard) {
    for (uint64 k : KeysOfShard(shard, 11))
      c.Put(k, Ptr(new Tracked(&live)), 1);
  }
  EXPECT_EQ(Cache::kShards * 10 + 5, c.Totals().charge);
}

TEST(ShardedLRUCacheTest, DropsLeastRecentlyUsedOfTheShard) {
  int live = 0;
  Cache c(Cache::kShards * 2);  // Two entries of charge 1 per shard.
  const std::vector<uint64> k = KeysOfShard(3, 3);
  c.Put(k[0], Ptr(new Tracked(&live)), 1);
  c.Put(k[1], Ptr(new Tracked(&live)), 1);
  Ptr got;
  EXPECT_TRUE(c.Get(k[0], &got));  // k[1] is now the least recent.
  got = Ptr();
  c.Put(k[2], Ptr(new Tracked(&live)), 1);
  EXPECT_FALSE(c.Get(k[1], &got));
  EXPECT_EQ(nullptr, got.get());
  EXPECT_TRUE(c.Get(k[0], &got));
  EXPECT_TRUE(c.Get(k[2], &got));
  got = Ptr();
  EXPECT_EQ(2, live);
}

TEST(ShardedLRUCacheTest, CountsHitsAndMisses) {
  int live = 0;
  Cache c(1000);
  Ptr got;
  EXPECT_FALSE(c.Get(7, &got));
  c.Put(7, Ptr(new Tracked(&live)), 10);
  EXPECT_TRUE(c.Get(7, &got));
  EXPECT_TRUE(c.Get(7, &got));
  EXPECT_FALSE(c.Get(8, &got));
  const CacheTotals t = c.Totals();
  EXPECT_EQ(2, t.hits);
  EXPECT_EQ(2, t.misses);
  EXPECT_EQ(1, t.entries);
  EXPECT_EQ(10, t.charge);
}

TEST(ShardedLRUCacheTest, ReplacingAndErasingAdjustTheCharge) {
  int live = 0;
  Cache c(1000);
  c.Put(5, Ptr(new Tracked(&live)), 10);
  c.Put(5, Ptr(new Tracked(&live)), 25);
  EXPECT_EQ(1, live);
  EXPECT_EQ(25, c.Totals().charge);
  c.Erase(5);
  c.Erase(6);  // Absent: nothing happens.
  EXPECT_EQ(0, live);
  EXPECT_EQ(0, c.Totals().charge);
  EXPECT_EQ(0, c.Totals().entries);
}

TEST(ShardedLRUCacheTest, EntryLargerThanItsShareIsNotKept) {
  int live = 0;
  Cache c(Cache::kShards * 100);
  Ptr held(new Tracked(&live));
  c.Put(1, held, 101);
  Ptr got;
  EXPECT_FALSE(c.Get(1, &got));
  EXPECT_EQ(0, c.Totals().charge);
  EXPECT_EQ(1, live);  // The caller's copy keeps it alive.
}

TEST(ShardedLRUCacheTest, ShrinkingDropsEntries) {
  int live = 0;
  Cache c(Cache::kShards * 100);
  for (uint64 k = 0; k < 200; ++k) c.Put(k, Ptr(new Tracked(&live)), 10);
  c.SetCapacity(Cache::kShards * 20);
  EXPECT_LE(c.Totals().charge, Cache::kShards * 20);
  EXPECT_EQ(c.Totals().entries, live);
  c.SetCapacity(0);
  EXPECT_EQ(0, live);
}

// Thousands of entries per shard (the buckets grow many times), with keys
// that differ only in their high bits (other tables' cache ids) as well as
// in their low bits, checked against a model after puts, erases and
// evictions.
TEST(ShardedLRUCacheTest, ManyEntriesStayFindableAsTheIndexGrows) {
  int live = 0;
  const int kTables = 8, kBlocks = 5000;
  Cache c(int64{1} << 40);  // Room for all: charge 1 each.
  std::map<uint64, Tracked*> model;
  for (uint64 t = 0; t < kTables; ++t) {
    for (uint64 b = 0; b < kBlocks; ++b) {
      Ptr p(new Tracked(&live));
      model[(t << 32) | b] = p.get();
      c.Put((t << 32) | b, p, 1);
    }
  }
  for (uint64 b = 0; b < kBlocks; b += 3) {
    c.Erase((uint64{2} << 32) | b);
    model.erase((uint64{2} << 32) | b);
  }
  Ptr got;
  for (uint64 t = 0; t < kTables; ++t) {
    for (uint64 b = 0; b < kBlocks; ++b) {
      const auto it = model.find((t << 32) | b);
      ASSERT_EQ(it != model.end(), c.Get((t << 32) | b, &got)) << t << " " << b;
      if (it != model.end()) {
        ASSERT_EQ(it->second, got.get());
      }
    }
  }
  got = Ptr();
  EXPECT_EQ(static_cast<int64>(model.size()), c.Totals().entries);
  EXPECT_EQ(static_cast<int>(model.size()), live);
  // Shrinking evicts the least recent: the tables read first above.
  c.SetCapacity(kBlocks);
  EXPECT_LE(c.Totals().charge, kBlocks);
  EXPECT_FALSE(c.Get(0, &got));
  EXPECT_TRUE(c.Get((uint64{kTables - 1} << 32) | (kBlocks - 1), &got));
  got = Ptr();
  EXPECT_EQ(c.Totals().entries, live);
}

TEST(ShardedLRUCacheTest, ManyThreadsKeepTheBudget) {
  std::atomic<int> live_all(0);
  struct Counted {
    explicit Counted(std::atomic<int>* n) : n_(n) { ++*n_; }
    ~Counted() { --*n_; }
    std::atomic<int>* n_;
  };
  ShardedLRUCache<Counted> c(Cache::kShards * 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, &live_all, t] {
      base::shared_ptr<Counted> got;
      for (uint64 i = 0; i < 2000; ++i) {
        const uint64 key = (i * 7 + t) % 300;
        if (!c.Get(key, &got)) {
          c.Put(key, base::shared_ptr<Counted>(new Counted(&live_all)), 8);
        }
        if (i % 100 == 0) c.Erase(key);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const CacheTotals t = c.Totals();
  EXPECT_LE(t.charge, Cache::kShards * 64);
  EXPECT_EQ(t.entries, live_all.load());
  EXPECT_EQ(4 * 2000, t.hits + t.misses);
}

}  // namespace
}  // namespace cache
