// The block cache that on-disk tables share when
// on_disk_sstable_shared_cache_bytes is positive: its byte budget, its
// counters, and what opening and closing tables does to it.

#include <gflags/gflags.h>

#include <memory>
#include <string>

#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::TableOptions;
using sstable::testing::TempFile;

// Sets the shared cache budget for the test's life.
class ScopedSharedCache {
 public:
  // The old value is saved before the body overwrites it. Tests declare this object ahead of their
  // tables, so the tables are destroyed first and the budget stays in force for their whole life.
  explicit ScopedSharedCache(int64 bytes)
      : saved_(FLAGS_on_disk_sstable_shared_cache_bytes) {
    FLAGS_on_disk_sstable_shared_cache_bytes = bytes;
  }
  ~ScopedSharedCache() { FLAGS_on_disk_sstable_shared_cache_bytes = saved_; }

 private:
  const int64 saved_;
};

// The counters belong to one cache shared by the whole process, so tests mostly compare two
// snapshots instead of relying on absolute numbers.
cache::CacheTotals Totals() { return sstable::SharedBlockCache()->Totals(); }

// `n` entries "k<tag><i>" -> a value of `value_size` bytes, in key order.
Entries MakeEntries(const std::string& tag, int n, int value_size) {
  // Five-digit padding makes key order follow i. Each value repeats one letter, cycling through
  // the alphabet (i = 27 gives all 'b'), so the values compress very well.
  Entries e;
  for (int i = 0; i < n; ++i) {
    char key[32];
    snprintf(key, sizeof(key), "k%s%05d", tag.c_str(), i);
    e.emplace_back(key,
                   std::string(value_size, static_cast<char>('a' + i % 26)));
  }
  return e;
}

// Returns the table's bytes, not a path; callers put them into a TempFile before opening.
std::string BuildFile(const Entries& e, int codec, size_t block_size) {
  TableOptions opt;
  opt.codec = codec;
  opt.block_size = block_size;
  return sstable::testing::BuildTable(e, opt);
}

// The caller owns the table, so resetting the pointer closes it; ClosedTablesReleaseTheirEntries
// relies on that.
std::unique_ptr<SSTable> OpenTable(const TempFile& f) {
  return std::unique_ptr<SSTable>(SSTable::Open(f.path(), SSTable::ON_DISK));
}

// Reads every entry of `e` through Lookup and a full scan.
void ExpectAll(const SSTable& t, const Entries& e) {
  // Values are compared in this pass; the scan below checks keys, their order, and that nothing
  // follows the last one. A failed ASSERT leaves only this helper, not the calling test.
  for (const auto& kv : e) {
    std::string v;
    ASSERT_TRUE(t.Lookup(kv.first, &v)) << kv.first;
    ASSERT_EQ(kv.second, v);
  }
  std::unique_ptr<SSTable::Iterator> it(t.NewIterator());
  for (const auto& kv : e) {
    ASSERT_FALSE(it->done());
    ASSERT_EQ(kv.first, it->key());
    it->Next();
  }
  EXPECT_TRUE(it->done());
}

// Codec and whether the file is mapped.
struct BudgetCase {
  int codec;
  bool mapped;
};

class SharedCacheBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(SharedCacheBudgetTest, ChargeStaysWithinBudget) {
  const int64 kBudget = 64 << 10;  // Two or three 1 KiB blocks a shard.
  ScopedSharedCache shared(kBudget);
  // With 8 bytes of overhead, a 7-byte key and a 40-byte value, 2000 entries decode to about
  // 110000 bytes, well over the budget of 65536, so blocks have to be evicted.
  const Entries e = MakeEntries("a", 2000, 40);
  TempFile f(BuildFile(e, GetParam().codec, 1024));
  std::unique_ptr<SSTable> t(
      SSTable::Open(f.path(), GetParam().mapped ? SSTable::ON_DISK_MAPPED
                                                : SSTable::ON_DISK));
  ASSERT_NE(nullptr, t);
  const cache::CacheTotals before = Totals();
  ExpectAll(*t, e);
  const cache::CacheTotals after = Totals();
  // Absolute on purpose: the budget limits the whole cache, not one table's share. The lower bound
  // shows that the space really gets used.
  EXPECT_LE(after.charge, kBudget);
  EXPECT_GT(after.charge, kBudget / 2);
  // Every block (about 100) was missed at least once and is not all held.
  EXPECT_GT(after.misses - before.misses, 80);
  EXPECT_LT(after.entries, 60);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedCacheBudgetTest,
                         ::testing::Values(BudgetCase{2, false},
                                           BudgetCase{4, false},
                                           BudgetCase{1, false},
                                           BudgetCase{2, true},
                                           BudgetCase{4, true}));

TEST(SharedCacheTest, ChargesDecodedBytes) {
  ScopedSharedCache shared(1 << 20);
  // One block of 200 very compressible entries.
  const Entries e = MakeEntries("b", 200, 100);
  int64 decoded = 0;
  // Gives 200 * (8 + 7 + 100) = 23000 bytes.
  for (const auto& kv : e) decoded += 8 + kv.first.size() + kv.second.size();
  const std::string bytes = BuildFile(e, sstable::testing::kSnappy, 1 << 20);
  // Guards the premise: the file must be under 5750 bytes, otherwise a charge based on compressed
  // size could not be told from one based on decoded size.
  ASSERT_LT(static_cast<int64>(bytes.size()), decoded / 4);
  TempFile f(bytes);
  std::unique_ptr<SSTable> t = OpenTable(f);
  const int64 before = Totals().charge;
  std::string v;
  // One lookup is enough to bring in the single block with all its entries. The charge may exceed
  // the decoded size for bookkeeping, but must stay below twice that.
  ASSERT_TRUE(t->Lookup(e[7].first, &v));
  const int64 charge = Totals().charge - before;
  EXPECT_GE(charge, decoded);
  EXPECT_LT(charge, 2 * decoded);
}

TEST(SharedCacheTest, CountsHitsAndMisses) {
  ScopedSharedCache shared(1 << 20);
  const Entries e = MakeEntries("c", 100, 10);
  // The block size far exceeds the data, so the whole table is one block. The first lookup misses
  // and loads it; the other two hit, although their keys lie far apart.
  TempFile f(BuildFile(e, sstable::testing::kUnCompress, 1 << 20));
  std::unique_ptr<SSTable> t = OpenTable(f);
  const cache::CacheTotals before = Totals();
  std::string v;
  ASSERT_TRUE(t->Lookup(e[3].first, &v));
  ASSERT_TRUE(t->Lookup(e[50].first, &v));
  ASSERT_TRUE(t->Lookup(e[99].first, &v));
  const cache::CacheTotals after = Totals();
  EXPECT_EQ(1, after.misses - before.misses);
  EXPECT_EQ(2, after.hits - before.hits);
  EXPECT_EQ(1, after.entries - before.entries);
}

TEST(SharedCacheTest, ClosedTablesReleaseTheirEntries) {
  // Both tables decode to roughly 28000 bytes, so nothing should be evicted. The subtraction below
  // needs that: an eviction would change the counts without a table closing.
  ScopedSharedCache shared(1 << 20);
  const Entries e1 = MakeEntries("d", 500, 20);
  const Entries e2 = MakeEntries("e", 300, 20);
  TempFile f1(BuildFile(e1, sstable::testing::kUnCompress, 1024));
  TempFile f2(BuildFile(e2, sstable::testing::kSnappy, 1024));
  const cache::CacheTotals start = Totals();
  std::unique_ptr<SSTable> t1 = OpenTable(f1);
  std::unique_ptr<SSTable> t2 = OpenTable(f2);
  ExpectAll(*t1, e1);
  const cache::CacheTotals one = Totals();
  ExpectAll(*t2, e2);
  const cache::CacheTotals both = Totals();
  ASSERT_GT(one.entries, start.entries);
  ASSERT_GT(both.entries, one.entries);
  t1.reset();
  // What remains is the total less the first table's share. For example, with start 0, one 18 and
  // both 29, closing the first table must leave 11.
  EXPECT_EQ(both.entries - (one.entries - start.entries), Totals().entries);
  EXPECT_EQ(both.charge - (one.charge - start.charge), Totals().charge);
  t2.reset();
  EXPECT_EQ(start.entries, Totals().entries);
  EXPECT_EQ(start.charge, Totals().charge);
}

TEST(SharedCacheTest, TablesKeepTheirOwnCachesWhenOff) {
  ScopedSharedCache off(0);
  const Entries e = MakeEntries("f", 500, 20);
  TempFile f(BuildFile(e, sstable::testing::kUnCompress, 1024));
  std::unique_ptr<SSTable> t = OpenTable(f);
  const cache::CacheTotals before = Totals();
  ExpectAll(*t, e);
  const cache::CacheTotals after = Totals();
  // Hits and misses are summed so that a lookup of either kind in the shared cache would show.
  EXPECT_EQ(before.hits + before.misses, after.hits + after.misses);
  EXPECT_EQ(before.entries, after.entries);
}

TEST(SharedCacheTest, ScopedBlockCacheSizeGivesATableItsOwnCache) {
  ScopedSharedCache shared(1 << 20);
  const Entries e = MakeEntries("g", 500, 20);
  TempFile f(BuildFile(e, sstable::testing::kUnCompress, 1024));
  std::unique_ptr<SSTable> t;
  {
    // In force only while the table is opened. The reads happen after it has ended, so the test
    // also shows that a table's cache is chosen at open and kept.
    sstable::ScopedBlockCacheSize own(2);
    t = OpenTable(f);
  }
  const cache::CacheTotals before = Totals();
  ExpectAll(*t, e);
  EXPECT_EQ(before.hits + before.misses, Totals().hits + Totals().misses);
}

}  // namespace
}  // namespace file
