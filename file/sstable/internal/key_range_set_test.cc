// Key-range sets: a sharding build cuts its sorted entries into shards of
// nearly equal size without splitting a key, the split points travel in
// every shard, and a view over the shards routes lookups to one shard and
// walks scans shard by shard, opening only the shards a range meets.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file/sstable/internal/merged_sstable.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "gtest/gtest.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::ShardMeta;
using sstable::testing::VectorTable;
using util::KeyRangeSharding;

const char kPolicy[] = "KeyRangeSharding";

// Sorted entries with binary keys (0x00 and 0xff bytes, prefixes of one
// another) and runs of one key with several values.
Entries RandomEntries(int n, uint32 seed) {
  std::mt19937 rng(seed);
  Entries entries;
  while (static_cast<int>(entries.size()) < n) {
    std::string key(1 + rng() % 5, '\0');
    for (char& c : key) {
      const uint32 r = rng() % 8;
      c = static_cast<char>(r == 0 ? 0 : r == 1 ? 0xff : 'a' + rng() % 4);
    }
    const int copies = rng() % 10 == 0 ? 1 + rng() % 30 : 1;
    for (int i = 0; i < copies; ++i) {
      entries.emplace_back(
          key, std::string(rng() % 40, 'v') + std::to_string(entries.size()));
    }
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const Entries::value_type& a, const Entries::value_type& b) {
        return a.first < b.first;
      });
  return entries;
}

int64 Bytes(const Entries& entries) {
  int64 total = 0;
  for (const auto& e : entries) total += e.first.size() + e.second.size();
  return total;
}

// Builds `entries` (given in a shuffled order) as a key-range set of
// `shards` at dirs' "set", batches of `memory` bytes; returns the builder's
// split points.
std::vector<std::string> BuildCut(const spill_testing::SpillDirs& dirs,
                                  Entries entries, int shards, int64 memory) {
  std::shuffle(entries.begin(), entries.end(), std::mt19937(3));
  SSTableBuildOption option;
  option.SetPath(dirs.Path("set"));
  option.SetShardingPolicy(kPolicy);
  ShardingSSTableBuilder builder(shards, option, memory);
  for (const auto& e : entries) EXPECT_TRUE(builder.Add(e.first, e.second));
  EXPECT_TRUE(builder.Flush());
  return builder.SplitPoints();
}

class CutBuildTest : public ::testing::TestWithParam<int64> {};

// In memory (a large budget) and spilled (every entry spilled).
INSTANTIATE_TEST_SUITE_P(Memory, CutBuildTest,
                         ::testing::Values(int64{1} << 30, int64{0}));

TEST_P(CutBuildTest, ShardsHoldDisjointRangesOfNearlyEqualSize) {
  spill_testing::SpillDirs dirs;
  const Entries entries = RandomEntries(3000, 11);
  const int shards = 6;
  const std::vector<std::string> points =
      BuildCut(dirs, entries, shards, GetParam());
  ASSERT_EQ(static_cast<size_t>(shards - 1), points.size());
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  // The largest run of one key bounds how far a shard can pass its share.
  std::map<std::string, int64> key_bytes;
  for (const auto& e : entries)
    key_bytes[e.first] += e.first.size() + e.second.size();
  int64 biggest = 0;
  for (const auto& k : key_bytes) biggest = std::max(biggest, k.second);
  const int64 mean = Bytes(entries) / shards;
  Entries all;
  for (int i = 0; i < shards; ++i) {
    const std::string path =
        ShardingSSTableBuilder::GetShardingPath(dirs.Path("set"), i, shards);
    Entries shard;
    ASSERT_TRUE(spill_testing::ReadEntries(path, &shard)) << path;
    for (const auto& e : shard) {
      // Shard i holds exactly the keys of [points[i-1], points[i]).
      if (i > 0) EXPECT_LE(points[i - 1], e.first);
      if (i + 1 < shards) EXPECT_LT(e.first, points[i]);
    }
    EXPECT_LE(Bytes(shard), mean + biggest + 1) << "shard " << i;
    EXPECT_GE(Bytes(shard), mean - biggest - 1) << "shard " << i;
    std::string item;
    ASSERT_TRUE(
        SSTable::GetMetaData(path, KeyRangeSharding::kSplitPointsKey, &item));
    std::vector<std::string> back;
    ASSERT_TRUE(KeyRangeSharding::DecodeSplitPoints(item, &back));
    EXPECT_EQ(points, back) << "shard " << i;
    all.insert(all.end(), shard.begin(), shard.end());
  }
  // Every entry once, in order; equal keys keep their values' order.
  Entries sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sorted, all);
}

TEST(CutBuildTest, FewKeysLeaveTrailingShardsEmpty) {
  spill_testing::SpillDirs dirs;
  Entries entries;
  for (int i = 0; i < 50; ++i) entries.emplace_back("same", std::to_string(i));
  entries.emplace_back("zz", "last");
  SSTableBuildOption option;
  option.SetPath(dirs.Path("set"));
  option.SetShardingPolicy(kPolicy);
  ShardingSSTableBuilder builder(4, option);
  ShardingSSTableBuilder::Settings settings;
  settings.allow_empty_shards = true;
  builder.Configure(settings);
  for (const auto& e : entries) ASSERT_TRUE(builder.Add(e.first, e.second));
  ASSERT_TRUE(builder.Flush());
  // One key's 50 entries never straddle two shards.
  const std::vector<std::string> want = {"zz", std::string("zz\0", 3),
                                         std::string("zz\0", 3)};
  EXPECT_EQ(want, builder.SplitPoints());
  EXPECT_TRUE(builder.ShardWritten(0));
  EXPECT_TRUE(builder.ShardWritten(1));
  EXPECT_FALSE(builder.ShardWritten(2));
  EXPECT_FALSE(builder.ShardWritten(3));
}

TEST(CutBuildTest, GivenSplitPointsRoute) {
  spill_testing::SpillDirs dirs;
  SSTableBuildOption option;
  option.SetPath(dirs.Path("set"));
  option.SetShardingPolicy(kPolicy);
  ShardingSSTableBuilder builder(3, option);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(builder.SetSplitPoints({"m"}));
  EXPECT_FALSE(builder.SetSplitPoints({"m", "c"}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("1 split points for 3 shards"));
  ASSERT_TRUE(builder.SetSplitPoints({"c", "m"}));
  for (const char* k : {"a", "c", "d", "m", "z"})
    ASSERT_TRUE(builder.Add(k, "v"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(builder.SetSplitPoints({"d", "e"}));  // after the first Add
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(builder.Flush());
  const char* want[3][2] = {{"a", nullptr}, {"c", "d"}, {"m", "z"}};
  for (int i = 0; i < 3; ++i) {
    Entries shard;
    ASSERT_TRUE(spill_testing::ReadEntries(
        ShardingSSTableBuilder::GetShardingPath(dirs.Path("set"), i, 3),
        &shard));
    ASSERT_EQ(want[i][1] ? 2U : 1U, shard.size());
    EXPECT_EQ(want[i][0], shard[0].first);
  }
  // Another policy takes none.
  option.SetShardingPolicy("FingerprintSharding");
  ShardingSSTableBuilder hashed(3, option);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(hashed.SetSplitPoints({"c", "m"}));
  ::testing::internal::GetCapturedStderr();
}

TEST(HexPolicyTest, CountsKeysThatAreNotHexadecimal) {
  spill_testing::SpillDirs dirs;
  for (const char* policy :
       {"DocIDSharding", "DocIDRangeSharding", "TavrinWordIDSharding"}) {
    SSTableBuildOption option;
    option.SetPath(dirs.Path(policy));
    option.SetShardingPolicy(policy);
    ShardingSSTableBuilder builder(1, option);
    for (int i = 1; i <= 1000; ++i)
      builder.Add("user" + std::to_string(i), "v");
    builder.Add("1f", "v");
    std::string first;
    EXPECT_EQ(1000, builder.NonHexadecimalKeys(&first)) << policy;
    EXPECT_EQ("user1", first);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(builder.Flush());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("1000 keys are not hexadecimal text, which the " +
                       std::string(policy) + " policy reads (first: user1)"))
        << log;
  }
  // Hexadecimal keys, or a policy that reads bytes: no warning.
  for (const char* policy : {"DocIDSharding", "FingerprintSharding"}) {
    SSTableBuildOption option;
    option.SetPath(dirs.Path(std::string(policy) + "-hex"));
    option.SetShardingPolicy(policy);
    ShardingSSTableBuilder builder(1, option);
    builder.Add(std::string(policy) == "DocIDSharding" ? "0x1f" : "user1", "v");
    EXPECT_EQ(0, builder.NonHexadecimalKeys(nullptr));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(builder.Flush());
    EXPECT_EQ(std::string::npos,
              ::testing::internal::GetCapturedStderr().find("not hexadecimal"));
  }
}

// ------------------------------------------------------------ the view

// A table that counts the iterators made of it (each one a positioning).
class CountingTable : public VectorTable {
 public:
  CountingTable(const Entries& sorted, const Entries& meta, int* opens)
      : VectorTable(sorted, meta), opens_(opens) {}
  Iterator* Seek(const std::string& key) const override {
    ++*opens_;
    return VectorTable::Seek(key);
  }
  Iterator* NewReverseIterator() const override {
    ++*opens_;
    return VectorTable::NewReverseIterator();
  }

 private:
  int* const opens_;
};

Entries RangeMeta(int shards, int shard,
                  const std::vector<std::string>& points) {
  Entries meta =
      ShardMeta("7", kPolicy, std::to_string(shards), std::to_string(shard));
  meta.emplace_back(KeyRangeSharding::kSplitPointsKey,
                    KeyRangeSharding::EncodeSplitPoints(points));
  return meta;
}

// The model's answer for a walk of [from, to) (`to` empty: no bound).
Entries ModelRange(const Entries& sorted, const std::string& from,
                   const std::string& to, bool reverse) {
  Entries out;
  for (const auto& e : sorted) {
    if (e.first >= from && (to.empty() || e.first < to)) out.push_back(e);
  }
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

class RangeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = RandomEntries(2000, 5);
    // Points from the data, one a run of one key, one repeated (an empty
    // shard between), one past every key (an empty last shard).
    points_ = {entries_[300].first, entries_[700].first, entries_[700].first,
               entries_[1500].first, std::string(8, '\xff')};
    std::sort(points_.begin(), points_.end());
    std::unique_ptr<util::ShardingPolicy> base(
        util::ShardingPolicyRegisterer::GetInstanceByName(kPolicy));
    base->SetShardingNumber(points_.size() + 1);
    KeyRangeSharding* policy = dynamic_cast<KeyRangeSharding*>(base.get());
    ASSERT_TRUE(policy->SetSplitPoints(points_, nullptr));
    const int n = static_cast<int>(points_.size()) + 1;
    std::vector<Entries> shards(n);
    for (const auto& e : entries_) shards[policy->Shard(e.first)].push_back(e);
    opens_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      if (shards[i].empty()) continue;  // an empty shard has no table
      ASSERT_TRUE(impl_.AddSSTable(
          std::unique_ptr<SSTable>(new CountingTable(
              shards[i], RangeMeta(n, i, points_), &opens_[i])),
          false));
      ++tables_;
    }
    ASSERT_NE(nullptr, impl_.RangeSet());
  }

  // Walks [from, to) forwards or backwards through the view's iterators;
  // returns the entries and sets *touched to the shards positioned.
  Entries Walk(const std::string& from, const std::string& to, bool reverse,
               std::vector<int>* touched) {
    std::fill(opens_.begin(), opens_.end(), 0);
    std::unique_ptr<SSTable::Iterator> it(
        reverse ? (to.empty() ? impl_.NewReverse()
                              : impl_.NewReverseSeek(to, SSTable::kBelow))
                : impl_.NewSeek(from));
    Entries out;
    for (; !it->done(); it->Next()) {
      const std::string key = it->key();
      if (reverse ? key < from : (!to.empty() && key >= to)) break;
      out.emplace_back(key, it->value());
    }
    EXPECT_TRUE(it->status().ok());
    touched->clear();
    for (size_t i = 0; i < opens_.size(); ++i) {
      if (opens_[i] > 0) touched->push_back(static_cast<int>(i));
      EXPECT_LE(opens_[i], 1) << "shard " << i;
    }
    return out;
  }

  // Walks [from, to) through the view's range walk, which knows the
  // bounds; sets *touched to the shards positioned.
  Entries BoundedWalk(const std::string& from, const std::string& to,
                      bool reverse, std::vector<int>* touched) {
    std::fill(opens_.begin(), opens_.end(), 0);
    std::unique_ptr<SSTable::Iterator> it(
        impl_.NewRangeWalk(from, to, !to.empty(), reverse));
    Entries out;
    for (; !it->done(); it->Next()) {
      const std::string key = it->key();
      if (reverse ? key < from : (!to.empty() && key >= to)) break;
      out.emplace_back(key, it->value());
    }
    EXPECT_TRUE(it->status().ok());
    touched->clear();
    for (size_t i = 0; i < opens_.size(); ++i) {
      if (opens_[i] > 0) touched->push_back(static_cast<int>(i));
    }
    return out;
  }

  // The shards with a table whose range meets [from, to).
  std::vector<int> Meeting(const std::string& from, const std::string& to) {
    std::vector<int> out;
    int first = 0, last = 0;
    if (!impl_.RangeSet()->KeyRanges()->ShardsMeeting(from, to, to.empty(),
                                                      &first, &last)) {
      return out;
    }
    for (int s = first; s <= last; ++s) {
      if (impl_.RangeSet()->routes()[s] != nullptr) out.push_back(s);
    }
    return out;
  }

  Entries entries_;
  std::vector<std::string> points_;
  std::vector<int> opens_;
  int tables_ = 0;
  MergedSSTable::Impl impl_;
};

TEST_F(RangeViewTest, ScansMatchTheModelAndOpenOnlyTheShardsTheyMeet) {
  std::mt19937 rng(9);
  std::vector<std::pair<std::string, std::string>> ranges = {
      {"", ""}, {points_[0], points_[1]}, {points_[1], ""}, {"", points_[0]}};
  for (int i = 0; i < 60; ++i) {
    std::string a = entries_[rng() % entries_.size()].first;
    std::string b = entries_[rng() % entries_.size()].first;
    if (b < a) std::swap(a, b);
    if (rng() % 3 == 0) b += std::string(1, '\0');
    ranges.emplace_back(a, b);
  }
  const KeyRangeSharding* policy = impl_.RangeSet()->KeyRanges();
  for (const auto& r : ranges) {
    for (bool reverse : {false, true}) {
      std::vector<int> touched;
      EXPECT_EQ(ModelRange(entries_, r.first, r.second, reverse),
                Walk(r.first, r.second, reverse, &touched))
          << "[" << r.first.size() << " bytes, " << r.second.size()
          << " bytes) reverse " << reverse;
      // Only the shards whose range meets [from, to), and at most the
      // next one with a table, where a walk sees the first key past it.
      int first = 0, last = 0;
      if (!policy->ShardsMeeting(r.first, r.second, r.second.empty(), &first,
                                 &last)) {
        continue;
      }
      for (int s : touched) {
        EXPECT_GE(s, reverse ? first - 1 - 1 : first);
        EXPECT_LE(s, reverse ? last : last + 2);
      }
    }
  }
}

TEST_F(RangeViewTest, BoundedWalksOpenExactlyTheShardsTheRangeMeets) {
  std::mt19937 rng(13);
  std::vector<std::pair<std::string, std::string>> ranges = {
      {"", ""},
      {points_[0], points_[1]},
      {points_[2], points_[3]},
      {points_[1], points_[1]},
      {"", points_[0]},
      {points_[3], ""}};
  for (int i = 0; i < 60; ++i) {
    std::string a = entries_[rng() % entries_.size()].first;
    std::string b = entries_[rng() % entries_.size()].first;
    if (b < a) std::swap(a, b);
    if (rng() % 3 == 0) b += std::string(1, '\0');
    ranges.emplace_back(a, b);
  }
  for (const auto& r : ranges) {
    for (bool reverse : {false, true}) {
      std::vector<int> touched;
      EXPECT_EQ(ModelRange(entries_, r.first, r.second, reverse),
                BoundedWalk(r.first, r.second, reverse, &touched));
      // A shard is opened only when the walk reaches it: each one of the
      // range up to the first that holds an entry past it.
      const std::vector<int> meeting = Meeting(r.first, r.second);
      EXPECT_EQ(meeting, touched)
          << "[" << r.first.size() << " bytes, " << r.second.size()
          << " bytes) reverse " << reverse;
    }
  }
}

TEST_F(RangeViewTest, AScanWithinOneShardOpensOneShard) {
  // Keys strictly inside shard 3's range [points_[2], points_[3]).
  // The walk learns that it has passed the range from the next shard with
  // a table: shard 4 forwards, shard 1 backwards (shard 2 is empty).
  std::vector<int> touched;
  const Entries got = Walk(points_[2], points_[3], false, &touched);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(std::vector<int>({3, 4}), touched);
  Walk(points_[2], points_[3], true, &touched);
  EXPECT_EQ(std::vector<int>({1, 3}), touched);
  // Stopping inside the shard: that shard only.
  Walk(points_[2], entries_[1000].first, false, &touched);
  EXPECT_EQ(std::vector<int>({3}), touched);
  // A walk that knows the range's end: that shard only, both ways.
  BoundedWalk(points_[2], points_[3], false, &touched);
  EXPECT_EQ(std::vector<int>({3}), touched);
  BoundedWalk(points_[2], points_[3], true, &touched);
  EXPECT_EQ(std::vector<int>({3}), touched);
  // The whole set: every shard with a table once.
  Walk("", "", false, &touched);
  EXPECT_EQ(static_cast<size_t>(tables_), touched.size());
}

TEST_F(RangeViewTest, LookupsAskOneShard) {
  for (size_t i = 0; i < entries_.size(); i += 37) {
    std::fill(opens_.begin(), opens_.end(), 0);
    std::string value;
    ASSERT_TRUE(impl_.Lookup(entries_[i].first, &value));
    // The first entry of the key (lookups answer with it).
    size_t first = i;
    while (first > 0 && entries_[first - 1].first == entries_[i].first) --first;
    EXPECT_EQ(entries_[first].second, value);
    int asked = 0;
    for (int n : opens_) asked += n;
    EXPECT_EQ(1, asked);
  }
}

// ------------------------------------------------ walks of built shards

// A key-range set built with small blocks (every shard spans many) and
// opened as on-disk tables, read or mapped: its walks are one on-disk
// iterator that steps from shard to shard, and give the model's entries.
class BuiltRangeWalkTest : public ::testing::TestWithParam<SSTable::Type> {
 protected:
  void SetUp() override {
    entries_ = RandomEntries(3000, 17);
    // Shard 2 empty (a repeated point), shard 4 starting past its point
    // (no key equals it), shard 5 empty (past every key).
    points_ = {entries_[400].first, entries_[900].first, entries_[900].first,
               entries_[2200].first + std::string(1, '\0'),
               std::string(8, '\xff')};
    std::sort(points_.begin(), points_.end());
    SSTableBuildOption option;
    option.SetPath(dirs_.Path("set"));
    option.SetShardingPolicy(kPolicy);
    option.SetBlockSize(256);
    ShardingSSTableBuilder builder(static_cast<int>(points_.size()) + 1,
                                   option);
    ShardingSSTableBuilder::Settings settings;
    settings.allow_empty_shards = true;
    builder.Configure(settings);
    ASSERT_TRUE(builder.SetSplitPoints(points_));
    for (const auto& e : entries_) ASSERT_TRUE(builder.Add(e.first, e.second));
    ASSERT_TRUE(builder.Flush());
    ASSERT_FALSE(builder.ShardWritten(2));
    ASSERT_FALSE(builder.ShardWritten(5));
    for (const auto& e : entries_) ASSERT_NE(points_[3], e.first);
    ASSERT_TRUE(
        view_.OpenByPatterns(dirs_.Path("set") + "-*", GetParam(), false));
  }

  // Reads `it` while its keys lie in [from, to) (`to` empty: no bound).
  static Entries Read(SSTable::Iterator* it, const std::string& from,
                      const std::string& to, bool reverse) {
    Entries out;
    for (; !it->done(); it->Next()) {
      const std::string key = it->key();
      if (reverse ? key < from : (!to.empty() && key >= to)) break;
      out.emplace_back(key, it->value());
    }
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    return out;
  }

  // Keys of the data, the split points, and keys around them.
  std::vector<std::string> Probes() const {
    std::mt19937 rng(23);
    std::vector<std::string> keys = {"", std::string(9, '\xff')};
    for (const std::string& p : points_) {
      keys.push_back(p);
      keys.push_back(p + std::string(1, '\0'));
      if (!p.empty()) keys.push_back(p.substr(0, p.size() - 1));
    }
    for (int i = 0; i < 40; ++i) {
      keys.push_back(entries_[rng() % entries_.size()].first);
    }
    return keys;
  }

  spill_testing::SpillDirs dirs_;
  Entries entries_;
  std::vector<std::string> points_;
  MergedSSTable view_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, BuiltRangeWalkTest,
                         ::testing::Values(SSTable::ON_DISK,
                                           SSTable::ON_DISK_MAPPED));

TEST_P(BuiltRangeWalkTest, OnDiskShardsAreWalkedByOneOnDiskIterator) {
  std::vector<std::unique_ptr<SSTable::Iterator>> walks;
  walks.emplace_back(view_.NewIterator());
  walks.emplace_back(view_.Seek(points_[1]));
  walks.emplace_back(view_.NewReverseIterator());
  walks.emplace_back(view_.ReverseSeek(points_[3], SSTable::kAtOrBelow));
  walks.emplace_back(
      MergedSSTable::NewRangeWalk(view_, points_[0], points_[3], true, false));
  walks.emplace_back(
      MergedSSTable::NewRangeWalk(view_, points_[0], points_[3], true, true));
  for (const auto& it : walks) {
    EXPECT_NE(nullptr, dynamic_cast<sstable::OnDiskIteratorCore*>(it.get()));
  }
}

TEST_P(BuiltRangeWalkTest, AShardOfAnotherKindIsWalkedThroughShardIterators) {
  // The same shards, shard 3 in memory (forward walks only: in-memory
  // tables walk backwards only from a reverse seek).
  MergedSSTable::Impl mixed;
  for (int i : {0, 1, 3, 4}) {
    const std::string path =
        ShardingSSTableBuilder::GetShardingPath(dirs_.Path("set"), i, 6);
    std::unique_ptr<SSTable> table(
        SSTable::Open(path, i == 3 ? SSTable::IN_MEMORY : GetParam()));
    ASSERT_NE(nullptr, table) << path;
    ASSERT_TRUE(mixed.AddSSTable(std::move(table), false));
  }
  ASSERT_NE(nullptr, mixed.RangeSet());
  for (const std::string& from : Probes()) {
    std::unique_ptr<SSTable::Iterator> it(mixed.NewSeek(from));
    EXPECT_EQ(nullptr, dynamic_cast<sstable::OnDiskIteratorCore*>(it.get()));
    EXPECT_EQ(ModelRange(entries_, from, "", false),
              Read(it.get(), from, "", false));
  }
}

TEST_P(BuiltRangeWalkTest, WalksMatchTheModel) {
  const std::vector<std::string> probes = Probes();
  std::vector<std::pair<std::string, std::string>> ranges = {{"", ""}};
  for (size_t i = 0; i + 1 < probes.size(); ++i) {
    std::string a = probes[i], b = probes[i + 1];
    if (b < a) std::swap(a, b);
    ranges.emplace_back(a, b);
    ranges.emplace_back(a, "");
    ranges.emplace_back("", b);
  }
  for (const auto& r : ranges) {
    const std::string& from = r.first;
    const std::string& to = r.second;
    const std::string where = "[" + std::to_string(from.size()) + " bytes, " +
                              std::to_string(to.size()) + " bytes)";
    std::unique_ptr<SSTable::Iterator> it(view_.Seek(from));
    EXPECT_EQ(ModelRange(entries_, from, to, false),
              Read(it.get(), from, to, false))
        << where;
    it.reset(to.empty() ? view_.NewReverseIterator()
                        : view_.ReverseSeek(to, SSTable::kBelow));
    EXPECT_EQ(ModelRange(entries_, from, to, true),
              Read(it.get(), from, "", true))
        << where;
    if (!to.empty()) {
      // At or below `to`: the range up to the next key in byte order.
      const std::string next = to + std::string(1, '\0');
      it.reset(view_.ReverseSeek(to, SSTable::kAtOrBelow));
      EXPECT_EQ(ModelRange(entries_, from, next, true),
                Read(it.get(), from, "", true))
          << where;
    }
    for (bool reverse : {false, true}) {
      it.reset(
          MergedSSTable::NewRangeWalk(view_, from, to, !to.empty(), reverse));
      EXPECT_EQ(ModelRange(entries_, from, to, reverse),
                Read(it.get(), from, to, reverse))
          << where << " reverse " << reverse;
    }
  }
}

TEST_P(BuiltRangeWalkTest, SeekKeyRepositionsAcrossShards) {
  std::unique_ptr<SSTable::Iterator> it(view_.NewIterator());
  for (const std::string& key : Probes()) {
    it->SeekKey(key);
    Entries got;
    for (int i = 0; i < 40 && !it->done(); ++i, it->Next()) {
      got.emplace_back(it->key(), it->value());
    }
    Entries want = ModelRange(entries_, key, "", false);
    if (want.size() > 40) want.resize(40);
    EXPECT_EQ(want, got) << key.size() << " bytes";
    EXPECT_TRUE(it->status().ok());
  }
  // Past the last key: done.
  it->SeekKey(std::string(9, '\xff'));
  EXPECT_TRUE(it->done());
}

TEST_P(BuiltRangeWalkTest, ReverseWalksRefuseSeekKey) {
  std::unique_ptr<SSTable::Iterator> it(view_.NewReverseIterator());
  EXPECT_DEATH(it->SeekKey("a"), "Not supported!");
}

TEST(RangeViewLoadTest, MismatchedOrBadSplitPointsFailTheOpen) {
  MergedSSTable::Impl impl;
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                  {{"a", "1"}}, RangeMeta(2, 0, {"m"}))),
                              false));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                   {{"x", "1"}}, RangeMeta(2, 1, {"n"}))),
                               false));
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                   "split points mismatch!"));
  MergedSSTable::Impl bad;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(bad.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                  {{"a", "1"}}, RangeMeta(3, 0, {"m"}))),
                              false));
  EXPECT_NE(std::string::npos,
            ::testing::internal::GetCapturedStderr().find(
                "bad split points: 1 split points for 3 shards"));
  // A view with a table outside the set merges instead.
  MergedSSTable::Impl mixed;
  ASSERT_TRUE(mixed.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                   {{"a", "1"}}, RangeMeta(2, 0, {"m"}))),
                               false));
  EXPECT_NE(nullptr, mixed.RangeSet());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mixed.AddSSTable(
      std::unique_ptr<SSTable>(new VectorTable({{"b", "2"}}, Entries())),
      false));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, mixed.RangeSet());
}

TEST(RangeViewLoadTest, ABuiltSetOpensByPatternAsARangeSet) {
  spill_testing::SpillDirs dirs;
  const Entries entries = RandomEntries(1500, 21);
  BuildCut(dirs, entries, 5, int64{1} << 30);
  MergedSSTable view;
  ASSERT_TRUE(
      view.OpenByPatterns(dirs.Path("set") + "-*", SSTable::ON_DISK, false));
  std::unique_ptr<SSTable::Iterator> it(view.NewIterator());
  Entries got;
  for (; !it->done(); it->Next()) got.emplace_back(it->key(), it->value());
  // Keys ascend; a key's values come in the order the build stored them.
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_LE(got[i - 1].first, got[i].first);
  }
  Entries want = entries;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
  for (size_t i = 0; i < entries.size(); i += 11) {
    std::string value;
    EXPECT_TRUE(view.Lookup(entries[i].first, &value));
  }
}

}  // namespace
}  // namespace file
