// A merged walk that meets a table it cannot read stops there, with that
// table's failure: forwards and backwards, bounded or not, over tables
// without a set and over the shards of one set, and when the open-file
// budget cannot reopen a table's file in the middle of a scan. The entries
// it gave are then exactly those of the merged order up to the damaged
// table's last readable entry (backwards: down to it).

#include <gflags/gflags.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::ShardMeta;
using sstable::testing::ShardOf;
using sstable::testing::TableLayout;
using sstable::testing::TableOptions;
using sstable::testing::TempFile;
using sstable::testing::TempFiles;

// Tables of four entries per block; table `damaged` (none when -1) has the
// magic of its block `block` overwritten. Every entry of every table is in
// all_, sorted.
class DamagedView {
 public:
  DamagedView(const std::vector<Entries>& tables,
              const std::vector<Entries>& metas, int damaged, int block,
              size_t block_bytes = kBlockBytes) {
    for (size_t t = 0; t < tables.size(); ++t) {
      TableOptions opt;
      opt.block_size = block_bytes;
      opt.meta = metas.empty() ? Entries() : metas[t];
      TableLayout layout;
      std::string bytes = sstable::testing::BuildTable(tables[t], opt, &layout);
      if (static_cast<int>(t) == damaged) {
        bytes.replace(layout.block_offsets[block], 8, "XXXXXXXX");
        layout_ = layout;
        const Entries& e = tables[t];
        const size_t first =
            sstable::testing::ModelLowerBound(e, layout.first_keys[block]);
        last_good_ = e[first - 1].first;
        first_after_ = layout.first_keys[block + 1];
      }
      files_.emplace_back(new TempFile(bytes));
      all_.insert(all_.end(), tables[t].begin(), tables[t].end());
    }
    std::sort(all_.begin(), all_.end());
    if (damaged >= 0) damaged_path_ = files_[damaged]->path();
  }

  // A block is cut at this many bytes: four entries of a 3-byte key and a
  // 5-byte value (8 bytes of lengths each).
  static const size_t kBlockBytes = 4 * 16;

  TempFiles files_;
  TableLayout layout_;
  Entries all_;
  std::string last_good_;    // the damaged table's entry before the block
  std::string first_after_;  // its first entry after the block
  std::string damaged_path_;
};

// Entries "<prefix>00" .. of `n` keys of `digits` digits, with values
// naming them, padded to `value_bytes`.
Entries Keys(const std::string& prefix, int n, int digits = 2,
             size_t value_bytes = 0) {
  Entries e;
  for (int i = 0; i < n; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "%s%0*d", prefix.c_str(), digits, i);
    std::string value = std::string("v-") + key;
    if (value.size() < value_bytes) value.resize(value_bytes, '.');
    e.emplace_back(key, value);
  }
  return e;
}

// A walk as the front ends make it: forwards from `start` while the key is
// below `stop`, or backwards from the last key below `stop` while it is not
// below `start` (`stop` null: no upper bound).
struct Walk {
  const char* name;
  bool reverse;
  const char* start;
  const char* stop;
  bool fails;  // the walk meets the damaged block within its bounds
};

bool InBounds(const Walk& w, const std::string& key) {
  return key >= w.start && (w.stop == nullptr || key < w.stop);
}

// Entries the walk must give: those within bounds, and, when it fails, only
// those the merged order gives before the damaged table's failure.
Entries Want(const Walk& w, const DamagedView& view) {
  Entries want;
  for (const auto& e : view.all_) {
    if (!InBounds(w, e.first)) continue;
    if (w.fails && !w.reverse && e.first > view.last_good_) continue;
    if (w.fails && w.reverse && e.first < view.first_after_) continue;
    want.push_back(e);
  }
  if (w.reverse) std::reverse(want.begin(), want.end());
  return want;
}

// Runs `w` over `table` and checks what it gives and how it ends.
void CheckWalk(const Walk& w, const SSTable& table, const DamagedView& view) {
  std::unique_ptr<SSTable::Iterator> it(
      !w.reverse          ? table.Seek(w.start)
      : w.stop != nullptr ? table.ReverseSeek(w.stop, SSTable::kBelow)
                          : table.NewReverseIterator());
  Entries got;
  for (; !it->done() && InBounds(w, it->key()); it->Next()) {
    got.emplace_back(it->key(), it->value());
  }
  EXPECT_EQ(Want(w, view), got) << w.name;
  if (w.fails) {
    // Stopped at the failure, not by a bound it might have reached later.
    EXPECT_TRUE(it->done()) << w.name << ": " << it->key();
    EXPECT_TRUE(it->status().IsCorruption())
        << w.name << ": " << it->status().ToString();
    EXPECT_NE(std::string::npos,
              it->status().message().find(view.damaged_path_))
        << w.name << ": " << it->status().ToString();
  } else {
    EXPECT_TRUE(it->status().ok()) << w.name << ": " << it->status().ToString();
  }
}

// Tables a, b and c of 20 keys each; block 2 of b (b08 .. b11) damaged.
TEST(MergedFailureTest, WalkStopsAtDamagedTable) {
  ::testing::internal::CaptureStderr();
  DamagedView view({Keys("a", 20), Keys("b", 20), Keys("c", 20)}, {}, 1, 2);
  ASSERT_EQ("b07", view.last_good_);
  ASSERT_EQ("b12", view.first_after_);
  MergedSSTable merged;
  ASSERT_TRUE(merged.Open(sstable::testing::Paths(view.files_),
                          SSTable::ON_DISK, false));
  const Walk walks[] = {
      {"forward", false, "", nullptr, true},
      {"forward below c", false, "", "c", true},
      {"forward from b below c", false, "b", "c", true},
      {"forward from inside the damaged block", false, "b09", "c", true},
      {"forward within good blocks", false, "a05", "b05", false},
      {"forward from past the damage", false, "b13", "c05", false},
      {"reverse", true, "", nullptr, true},
      {"reverse from b below c", true, "b", "c", true},
      {"reverse below the damaged block", true, "", "b06", false},
      {"reverse from inside the damaged block", true, "", "b10", true},
  };
  for (const Walk& w : walks) CheckWalk(w, merged, view);
  ::testing::internal::GetCapturedStderr();
}

// A 3-shard set, block 2 of shard 1 damaged: whatever the routing spreads,
// the merged walk stops at the damaged shard.
TEST(MergedFailureTest, WalkStopsAtDamagedShard) {
  ::testing::internal::CaptureStderr();
  const std::string fp = "FingerprintSharding";
  std::vector<Entries> shards(3);
  for (const auto& e : Keys("k", 90)) {
    shards[ShardOf(fp, 3, e.first)].push_back(e);
  }
  std::vector<Entries> metas;
  for (int i = 0; i < 3; ++i) {
    metas.push_back(ShardMeta("set", fp, "3", std::to_string(i)));
  }
  DamagedView view(shards, metas, 1, 2);
  MergedSSTable merged;
  ASSERT_TRUE(merged.Open(sstable::testing::Paths(view.files_),
                          SSTable::ON_DISK, false));
  const Walk walks[] = {
      {"forward", false, "", nullptr, true},
      {"forward below k6", false, "", "k6", true},
      {"reverse", true, "", nullptr, true},
      {"reverse from k1", true, "k1", nullptr, true},
  };
  for (const Walk& w : walks) CheckWalk(w, merged, view);
  ::testing::internal::GetCapturedStderr();
}

// The same tables as a key-range set (split points b and c): its walk,
// which steps from shard to shard, stops at the damaged shard.
TEST(MergedFailureTest, RangeWalkStopsAtDamagedShard) {
  ::testing::internal::CaptureStderr();
  std::vector<Entries> metas;
  for (int i = 0; i < 3; ++i) {
    metas.push_back(
        ShardMeta("set", "KeyRangeSharding", "3", std::to_string(i)));
    metas.back().emplace_back(
        util::KeyRangeSharding::kSplitPointsKey,
        util::KeyRangeSharding::EncodeSplitPoints({"b", "c"}));
  }
  DamagedView view({Keys("a", 20), Keys("b", 20), Keys("c", 20)}, metas, 1, 2);
  MergedSSTable merged;
  ASSERT_TRUE(merged.Open(sstable::testing::Paths(view.files_),
                          SSTable::ON_DISK, false));
  std::unique_ptr<SSTable::Iterator> walk(merged.NewIterator());
  ASSERT_NE(nullptr, dynamic_cast<sstable::OnDiskIteratorCore*>(walk.get()));
  const Walk walks[] = {
      {"forward", false, "", nullptr, true},
      {"forward from b below c", false, "b", "c", true},
      {"forward from inside the damaged block", false, "b09", "c", true},
      {"forward within good blocks", false, "a05", "b05", false},
      {"forward from past the damage", false, "b13", nullptr, false},
      {"reverse", true, "", nullptr, true},
      {"reverse below the damaged block", true, "", "b06", false},
      {"reverse from inside the damaged block", true, "", "b10", true},
  };
  for (const Walk& w : walks) CheckWalk(w, merged, view);
  ::testing::internal::GetCapturedStderr();
}

// Budget of one open file: the tables take turns with it, each reopening
// its file for the next stretch of blocks it reads (iterators read ahead
// 64 KiB; each table holds about 120 KiB). Table b's file goes away in the
// middle of a scan; the scan ends where b can read no further.
TEST(MergedFailureTest, FailedReopenEndsScan) {
  ::testing::internal::CaptureStderr();
  const int32 saved = FLAGS_sstable_max_open_files;
  FLAGS_sstable_max_open_files = 1;
  std::vector<Entries> tables(3);
  int i = 0;
  for (const auto& e : Keys("k", 3600, 4, 100)) tables[i++ % 3].push_back(e);
  DamagedView view(tables, {}, -1, 0, 4096);
  const std::string b_path = view.files_[1]->path();
  MergedSSTable merged;
  ASSERT_TRUE(merged.Open(sstable::testing::Paths(view.files_),
                          SSTable::ON_DISK, false));
  std::unique_ptr<SSTable::Iterator> it(merged.NewIterator());
  Entries got;
  for (; !it->done(); it->Next()) {
    got.emplace_back(it->key(), it->value());
    if (got.size() == 30) {
      ASSERT_EQ(0, unlink(b_path.c_str()));
    }
  }
  FLAGS_sstable_max_open_files = saved;
  ASSERT_GE(got.size(), 30u);
  EXPECT_LT(got.size(), view.all_.size());
  EXPECT_EQ(Entries(view.all_.begin(), view.all_.begin() + got.size()), got);
  EXPECT_FALSE(it->status().ok());
  EXPECT_NE(std::string::npos, it->status().message().find(b_path))
      << it->status().ToString();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace file
