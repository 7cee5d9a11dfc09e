// Many threads share one merged view over a shard set whose tables have
// block caches smaller than the tables: lookups, Get, forward scans from
// Seek and reverse scans must all see the right entries.

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/public/merged_sstable.h"
#include "gtest/gtest.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::Paths;
using sstable::testing::TempFiles;
using sstable::testing::WriteShardSet;

// Zero-padding to seven digits makes string order match numeric order, so entries generated by
// rising i are already sorted: Key(3) is "0000006" and Key(500) is "0001000".
std::string Key(int i) {
  char k[16];
  snprintf(k, sizeof(k), "%07d", i * 2);  // odd numbers are absent
  return k;
}

// One thread's share of mixed reads; returns the number of wrong answers.
int MixedReads(const MergedSSTable& view, const Entries& e, int seed) {
  // Seeding with the thread's number gives each thread its own sequence of entries, the same on
  // every run.
  std::mt19937 rng(seed);
  const int n = static_cast<int>(e.size());
  int failures = 0;
  for (int op = 0; op < 200; ++op) {
    const int i = static_cast<int>(rng() % n);
    std::string v;
    // Adding the seed staggers the threads, so at the same op they tend to run different kinds of
    // read; over 200 ops each kind runs 50 times.
    switch ((op + seed) % 4) {
      case 0:
        if (!view.Lookup(e[i].first, &v) || v != e[i].second) ++failures;
        break;
      case 1:
        // Present keys end in an even digit, so a final 1 makes an absent one: "0000014" becomes
        // "0000011". Requiring IsNotFound makes a failed block read count as wrong too.
        if (!view.Get(Key(i).substr(0, 6) + "1", &v).IsNotFound()) ++failures;
        break;
      case 2: {
        scoped_ptr<SSTable::Iterator> it(view.Seek(e[i].first));
        // The scan stops at the last entry: from i = 1980 of 2000 it checks 20 entries, not 50. An
        // iterator that ends early adds a failure for each remaining step.
        for (int j = i; j < std::min(i + 50, n); ++j, it->Next()) {
          if (it->done() || it->key_piece() != e[j].first ||
              it->value_piece() != e[j].second) {
            ++failures;
          }
        }
        break;
      }
      default: {
        scoped_ptr<SSTable::Iterator> it(view.NewReverseIterator());
        // Needs at least 30 entries, or j would go below zero.
        for (int j = n - 1; j >= n - 30; --j, it->Next()) {
          if (it->done() || it->key_piece() != e[j].first) ++failures;
        }
      }
    }
  }
  return failures;
}

TEST(MergedThreadsTest, MixedReadersAgreeWithModel) {
  Entries e;
  for (int i = 0; i < 2000; ++i) {
    e.emplace_back(Key(i),
                   "value-" + std::to_string(i) + std::string(i % 40, 'x'));
  }
  TempFiles files;
  WriteShardSet(e, "threads", "FingerprintSharding", 4, &files,
                sstable::testing::kSnappy, 1024);
  const int saved = FLAGS_on_disk_sstable_block_cache;
  // An on-disk table sizes its block cache from this flag in its constructor, so the flag is
  // changed only around Open and restored before the assertion can leave the test.
  FLAGS_on_disk_sstable_block_cache = 2;
  MergedSSTable view;
  const bool opened = view.Open(Paths(files), SSTable::ON_DISK, false);
  FLAGS_on_disk_sstable_block_cache = saved;
  ASSERT_TRUE(opened);

  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    // The view and entries are shared by reference, while th is copied because the loop goes on
    // changing it.
    threads.emplace_back([&, th] { failures += MixedReads(view, e, th); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

// The same reads over a key-range set, whose scans walk the shards in
// order without a merge.
TEST(MergedThreadsTest, MixedReadersOfAKeyRangeSet) {
  Entries e;
  for (int i = 0; i < 2000; ++i) {
    e.emplace_back(Key(i),
                   "value-" + std::to_string(i) + std::string(i % 40, 'x'));
  }
  // Each split point is the first key of the shard to its right: "0001000", "0002000" and
  // "0003000".
  const std::vector<std::string> points = {e[500].first, e[1000].first,
                                           e[1500].first};
  TempFiles files;
  for (int s = 0; s < 4; ++s) {
    Entries meta = sstable::testing::ShardMeta("ranges", "KeyRangeSharding",
                                               "4", std::to_string(s));
    meta.emplace_back(util::KeyRangeSharding::kSplitPointsKey,
                      util::KeyRangeSharding::EncodeSplitPoints(points));
    // Shard 1 gets entries 500 to 999, matching the split points above.
    files.push_back(sstable::testing::WriteTable(
        Entries(e.begin() + s * 500, e.begin() + (s + 1) * 500), meta,
        sstable::testing::kSnappy, 1024));
  }
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = 2;
  MergedSSTable view;
  const bool opened = view.Open(Paths(files), SSTable::ON_DISK, false);
  FLAGS_on_disk_sstable_block_cache = saved;
  ASSERT_TRUE(opened);

  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    // A forward scan from entry 480 crosses into the next shard at entry 500.
    threads.emplace_back([&, th] { failures += MixedReads(view, e, th); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace file
