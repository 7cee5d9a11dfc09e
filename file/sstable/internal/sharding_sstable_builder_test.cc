#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "file/file.h"
#include "file/file_enumerator.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace util {

// FingerprintSharding that records the most descriptors the process held
// while keys were routed (so during every Add).
class FdCountingSharding : public FingerprintSharding {
 public:
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override {
    // Counted the same way as the test's baseline, so a descriptor that the listing itself opens
    // is in both numbers and cancels out.
    const size_t open = file::spill_testing::ListDir("/proc/self/fd").size();
    if (open > most_open) most_open = open;
    return FingerprintSharding::Shard(key);
  }
  // Static because the test holds no pointer to the policy object inside the builder, and because
  // Shard is const. It only grows until a test sets it back to 0.
  static size_t most_open;
};
size_t FdCountingSharding::most_open = 0;
REGISTER_CLASS(ShardingPolicy, FdCountingSharding);

// A policy that names one shard past the last for keys starting with "x".
class PastTheEndSharding : public ShardingPolicy {
 public:
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override {
    // Valid shards are 0 to sharding_number_ - 1, so the count itself is the nearest invalid
    // answer: with 2 shards "xyz" gives 2. Other keys, the empty one included, go to shard 0.
    return !key.empty() && key[0] == 'x' ? sharding_number_ : 0;
  }
};
REGISTER_CLASS(ShardingPolicy, PastTheEndSharding);

}  // namespace util

namespace file {
namespace {

using spill_testing::Entries;
using spill_testing::PathExists;
using spill_testing::ReadEntries;
using spill_testing::SpillDirs;

class ShardingBuilderTest : public ::testing::Test {
 protected:
  // The policy is only a name here; it is resolved when a builder is constructed, which ends the
  // process for an unknown one. The path is the base from which the shard file names are derived.
  SSTableBuildOption Option(const std::string& policy) const {
    SSTableBuildOption option;
    option.SetPath(dirs_.Path("set.sst"));
    option.SetShardingPolicy(policy);
    return option;
  }

  // Uses the builder's own naming function, so a change of format would go unnoticed through this
  // helper. ShardingPathTest and OneShardHoldsEverything pin the format with literal names.
  std::string ShardPath(int i, int n) const {
    return ShardingSSTableBuilder::GetShardingPath(dirs_.Path("set.sst"), i, n);
  }

  // Lists the names in shard order without checking that the files exist. Zero padding makes this
  // the alphabetical order too, for counts up to 100000.
  std::vector<std::string> ShardPaths(int n) const {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back(ShardPath(i, n));
    return paths;
  }

  SpillDirs dirs_;
};

// Five digits is a minimum width, not a limit: 3 becomes 00003, while 123456 keeps its six digits.
TEST(ShardingPathTest, ZeroPaddedToFiveDigits) {
  EXPECT_EQ("/data/t.sst-00003-of-00010",
            ShardingSSTableBuilder::GetShardingPath("/data/t.sst", 3, 10));
  EXPECT_EQ("x-123456-of-200000",
            ShardingSSTableBuilder::GetShardingPath("x", 123456, 200000));
}

// EXPECT_DEATH runs its statement in a child process, so the test carries on after each fatal
// check. The first two constructions use a valid policy to isolate the bad count; the last uses a
// valid count to isolate the bad policy. The patterns are regular expressions, hence the escaped
// parentheses.
TEST(ShardingBuilderDeathTest, MisuseEndsTheProcess) {
  SSTableBuildOption option;
  option.SetPath("/tmp/never_written.sst");
  option.SetShardingPolicy("FingerprintSharding");
  EXPECT_DEATH(ShardingSSTableBuilder(0, option),
               "Check failed: shard_num_ >= 1. shard count must be at least 1");
  EXPECT_DEATH(ShardingSSTableBuilder(-3, option, 1 << 20),
               "shard count must be at least 1: -3");
  option.SetShardingPolicy("NoSuchSharding");
  EXPECT_DEATH(ShardingSSTableBuilder(2, option),
               "Check failed: sharding_policy_.get\\(\\). sharding policy is "
               "invalid: NoSuchSharding");
}

// The set id is the fingerprint of "<path>/<milliseconds>" at construction.
TEST_F(ShardingBuilderTest, SetIdFingerprintsPathAndTime) {
  // The builder reads the clock itself, so the exact millisecond is unknown. Reading it before and
  // after gives a range: if the two are 1000 and 1002, the id must match one of three candidates.
  const int64 before = base::GetTimeInMs();
  ShardingSSTableBuilder b(2, Option("FingerprintSharding"));
  const int64 after = base::GetTimeInMs();
  std::set<int64> candidates;
  for (int64 t = before; t <= after; ++t) {
    candidates.insert(static_cast<int64>(
        base::Fingerprint(dirs_.Path("set.sst") + "/" + std::to_string(t))));
  }
  EXPECT_EQ(1u, candidates.count(b.GetSetID()));
  // An explicit id replaces the derived one, and negative values are kept as they are.
  b.SetSetID(-5);
  EXPECT_EQ(-5, b.GetSetID());
}

// A shard set opens as one set in the merged view: every key is found, each
// lookup reads only its shard, and every shard carries the set items.
TEST_F(ShardingBuilderTest, ShardSetOpensAsOneSet) {
  for (const char* policy : {"FingerprintSharding", "DocIDSharding"}) {
    SCOPED_TRACE(policy);
    const int n = 4;
    std::map<std::string, std::string> model;
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // The keys alone take 2000 * 8 = 16000 bytes, about four times the 4096 bytes of memory given
    // here.
    ShardingSSTableBuilder b(n, Option(policy), 4096);
    // Deliberately clashes with an item the builder writes itself. Each shard must end up with its
    // own number, not "caller", while the unrelated "owner" item passes through.
    b.AddMetaData(sstable::kShardID, "caller");
    b.AddMetaData("owner", "me");
    for (int i = 0; i < 2000; ++i) {
      char key[32];
      // Hex digits suit DocIDSharding, which routes by the key's hexadecimal value; the fixed
      // width makes text order equal numeric order.
      snprintf(key, sizeof(key), "%08x", static_cast<unsigned>(rng()));
      const std::string value = "v" + std::to_string(i);
      ASSERT_TRUE(b.Add(key, value));
      model[key] = value;  // Keys repeat rarely; the test keeps unique ones.
    }
    // Set after the last Add, yet it must still reach each shard's items, which are checked below.
    b.SetSetID(-42);
    ASSERT_TRUE(b.Flush());
    EXPECT_TRUE(dirs_.TmpFiles().empty());

    // A second policy object, independent of the builder's, says where a key belongs. It needs the
    // shard count before Shard is called, since the result depends on it.
    std::unique_ptr<util::ShardingPolicy> route(
        util::ShardingPolicyRegisterer::GetInstanceByName(policy));
    route->SetShardingNumber(n);
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<SSTable> shard(
          SSTable::Open(ShardPath(i, n), SSTable::ON_DISK));
      ASSERT_TRUE(shard != nullptr);
      EXPECT_EQ(std::to_string(i), shard->GetMetaData(sstable::kShardID));
      EXPECT_EQ("4", shard->GetMetaData(sstable::kShardTotalNum));
      EXPECT_EQ(policy, shard->GetMetaData(sstable::kShardPolicy));
      EXPECT_EQ("-42", shard->GetMetaData(sstable::kSSTableSetID));
      EXPECT_EQ("me", shard->GetMetaData("owner"));
      Entries entries;
      ASSERT_TRUE(ReadEntries(ShardPath(i, n), &entries));
      // Routing the stored keys again shows that no entry landed in a foreign shard.
      for (const auto& e : entries) EXPECT_EQ(i, route->Shard(e.first));
    }

    MergedSSTable view;
    // The view must be opened while the files are whole; the truncation below comes after it.
    ASSERT_TRUE(view.Open(ShardPaths(n), SSTable::ON_DISK, false));
    // Only shard 2 stays readable: its keys are still found, so no lookup
    // of them touches another shard.
    for (int i = 0; i < n; ++i) {
      if (i == 2) continue;
      // Truncating takes the bytes away even from descriptors that are already open, which
      // unlinking would not do.
      ASSERT_EQ(0, truncate(ShardPath(i, n).c_str(), 0));
    }
    int asked = 0;
    for (const auto& kv : model) {
      if (route->Shard(kv.first) != 2) continue;
      std::string value;
      const Status s = view.Get(kv.first, &value);
      ASSERT_TRUE(s.ok()) << kv.first << " " << s.ToString();
      ++asked;
    }
    // About 2000 / 4 = 500 keys belong to shard 2. The floor keeps the loop from passing because
    // it skipped nearly everything.
    EXPECT_GT(asked, 300);
  }
}

TEST_F(ShardingBuilderTest, EveryKeyFoundThroughTheMergedView) {
  const int n = 3;
  ShardingSSTableBuilder b(n, Option("FingerprintSharding"));
  std::map<std::string, std::string> model;
  for (int i = 0; i < 500; ++i) {
    // 7919 and 1000 share no factor, so the 500 keys are distinct, and they arrive unsorted: key0,
    // key919, key838, key757. The entry count checked below depends on there being no repeats.
    const std::string key = "key" + std::to_string(i * 7919 % 1000);
    ASSERT_TRUE(b.Add(key, "value" + std::to_string(i)));
    model[key] = "value" + std::to_string(i);
  }
  ASSERT_TRUE(b.Flush());
  MergedSSTable view;
  ASSERT_TRUE(view.Open(ShardPaths(n), SSTable::ON_DISK, false));
  EXPECT_EQ(500, view.EntryCount());
  for (const auto& kv : model) {
    std::string value;
    ASSERT_TRUE(view.Lookup(kv.first, &value)) << kv.first;
    EXPECT_EQ(kv.second, value);
  }
  std::string value;
  // Suffixes stop at 999, so this key was not added to any shard.
  EXPECT_FALSE(view.Lookup("key1001", &value));
}

TEST_F(ShardingBuilderTest, OneShardHoldsEverything) {
  ShardingSSTableBuilder b(1, Option("DocIDRangeSharding"));
  // Added in reverse order, so the sorted result below shows that the builder does the sorting.
  ASSERT_TRUE(b.Add("b", "2"));
  ASSERT_TRUE(b.Add("a", "1"));
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(dirs_.Path("set.sst-00000-of-00001"), ShardPath(0, 1));
  Entries entries;
  ASSERT_TRUE(ReadEntries(ShardPath(0, 1), &entries));
  const Entries expected = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(expected, entries);
  const std::vector<std::string> files = spill_testing::ListDir(dirs_.Path(""));
  // The exact listing also proves that no stray file is left beside the set. The extra parentheses
  // keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"set.sst-00000-of-00001", "tmp"}), files);
}

// A shard without entries writes no file and fails Flush; the shards that
// were written still answer every key through the merged view.
TEST_F(ShardingBuilderTest, EmptyShardWritesNoFileAndFailsFlush) {
  const int n = 8;
  ShardingSSTableBuilder b(n, Option("DocIDSharding"));
  // Keys are read as hexadecimal and taken modulo 8: "a" is 10 and gives 2, "12" is 18 and gives 2
  // as well. Shards 0 and 3 to 7 stay empty.
  ASSERT_TRUE(b.Add("1", "one"));   // shard 1
  ASSERT_TRUE(b.Add("a", "ten"));   // shard 2
  ASSERT_TRUE(b.Add("12", "x12"));  // shard 2
  // False here does not mean that nothing was written: the shards that have entries still get
  // their files.
  EXPECT_FALSE(b.Flush());
  std::vector<std::string> written;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(i == 1 || i == 2, PathExists(ShardPath(i, n))) << i;
    // Collects just the files that exist, because the view is to be opened over a partial set: two
    // files whose names say they belong to eight.
    if (PathExists(ShardPath(i, n))) written.push_back(ShardPath(i, n));
  }
  EXPECT_TRUE(dirs_.TmpFiles().empty());
  MergedSSTable view;
  ASSERT_TRUE(view.Open(written, SSTable::ON_DISK, false));
  std::string value;
  ASSERT_TRUE(view.Lookup("12", &value));
  EXPECT_EQ("x12", value);
  ASSERT_TRUE(view.Lookup("1", &value));
  EXPECT_EQ("one", value);
}

TEST_F(ShardingBuilderTest, PolicyResultOutsideTheShardsFailsAdd) {
  ShardingSSTableBuilder b(2, Option("PastTheEndSharding"));
  EXPECT_TRUE(b.Add("a", "1"));
  // Capture starts after the good Add and ends right after the bad one, so the log holds only what
  // the rejected key caused.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Add("xyz", "1"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("sharding policy PastTheEndSharding gave shard 2 outside "
                     "[0, 2)"))
      << log;
  EXPECT_FALSE(b.Flush());  // Shard 1 received nothing.
  // A rejected Add leaves the builder usable: the earlier entry is still written, and the rejected
  // key is not slipped into shard 0.
  EXPECT_TRUE(PathExists(ShardPath(0, 2)));
  Entries entries;
  ASSERT_TRUE(ReadEntries(ShardPath(0, 2), &entries));
  EXPECT_EQ(1u, entries.size());
}

// However many shards a set has, its build holds about as many descriptors
// as one spilling build of the same entries and memory, within a small
// budget of open table files: no shard keeps a file open of its own.
TEST_F(ShardingBuilderTest, ManyShardsStayWithinTheDescriptorBudget) {
  // Flush fails if a shard is empty, so the entry counts must be high enough to reach all shards;
  // 4000 keys over 300 shards is about 13 each.
  const struct {
    int shards;
    int64 memory;  // 0: the default batches
    int entries;
  } kCases[] = {
      {64, 0, 2000},          // default batches: nothing spills
      {64, 16 << 10, 3000},   // 3 shared batches; 256 bytes per shard: 192
      {300, 32 << 10, 4000},  // more shards than the budget
      {3, 4 << 10, 500},
  };
  // The flag is process-wide, so its value is kept and put back for later tests. Eight is far
  // below 64 and 300, so one open file per shard would stand out.
  const int32 saved = FLAGS_sstable_max_open_files;
  FLAGS_sstable_max_open_files = 8;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shards);
    // The path depends only on the shard count, so the second case of 64 shards writes over the
    // first one's names, and the file count below stays 64.
    const std::string path =
        dirs_.Path("set" + std::to_string(c.shards) + ".sst");
    SSTableBuildOption option = Option("FdCountingSharding");
    option.SetPath(path);
    // The baseline is read before the builder exists, so whatever the builder opens counts against
    // it.
    const size_t before = spill_testing::ListDir("/proc/self/fd").size();
    util::FdCountingSharding::most_open = 0;
    // Held by pointer so that the constructor can be chosen at run time and the builder destroyed
    // before descriptors are counted again.
    std::unique_ptr<ShardingSSTableBuilder> b(
        c.memory == 0 ? new ShardingSSTableBuilder(c.shards, option)
                      : new ShardingSSTableBuilder(c.shards, option, c.memory));
    std::map<std::string, std::string> model;
    for (int i = 0; i < c.entries; ++i) {
      // 100003 is prime and larger than any i used, so the keys within a case are distinct and
      // arrive out of order.
      const std::string key = "key" + std::to_string(i * 7919 % 100003);
      const std::string value = "value" + std::to_string(i);
      ASSERT_TRUE(b->Add(key, value));
      model[key] = value;
    }
    // The bound does not mention the shard count: 300 shards get the same allowance as 3.
    EXPECT_LE(util::FdCountingSharding::most_open,
              before + sstable::TableFile::Budget());
    ASSERT_TRUE(b->Flush());
    // Destroying the builder first means that a descriptor still open below was leaked, not merely
    // held.
    b.reset();
    EXPECT_EQ(before, spill_testing::ListDir("/proc/self/fd").size());
    EXPECT_TRUE(dirs_.TmpFiles().empty());
    std::vector<std::string> written;
    MatchFile(path + "-*", &written);
    EXPECT_EQ(static_cast<size_t>(c.shards), written.size());
    MergedSSTable view;
    ASSERT_TRUE(view.Open(written, SSTable::ON_DISK, false));
    Entries read;
    std::unique_ptr<SSTable::Iterator> it(view.NewIterator());
    for (; !it->done(); it->Next()) read.emplace_back(it->key(), it->value());
    // A map iterates in key order, so this checks the order of the merged scan as well as its
    // contents.
    EXPECT_EQ(Entries(model.begin(), model.end()), read);
  }
  FLAGS_sstable_max_open_files = saved;
}

// A spilled set build writes its shards in turn: as each shard starts (its
// temporary name is asked for, just before its file opens), no file of the
// set is open, so the one before it was closed first.
TEST_F(ShardingBuilderTest, SpilledSetOpensOneShardFileAtATime) {
  const int n = 6;
  ShardingSSTableBuilder b(n, Option("FingerprintSharding"), 2048);
  const std::string set_prefix = dirs_.Path("set.sst-");
  const std::string dir = set_prefix.substr(0, set_prefix.rfind('/'));
  std::vector<size_t> open_at_start;
  ShardingSSTableBuilder::Settings settings;
  settings.temporary_path = [&](const std::string& shard_path) {
    std::vector<std::string> names;
    spill_testing::OpenFilesUnder(dir, &names);
    size_t of_set = 0;
    for (const std::string& name : names) {
      of_set += name.compare(0, set_prefix.size(), set_prefix) == 0;
    }
    open_at_start.push_back(of_set);
    return SSTableBuilder::TemporaryPath(shard_path);
  };
  b.Configure(settings);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "key" + std::to_string(i * 7919 % 10007);
    model[key] = "value" + std::to_string(i);
    ASSERT_TRUE(b.Add(key, model[key]));
  }
  ASSERT_FALSE(dirs_.TmpTables().empty());  // spilled
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(std::vector<size_t>(n, 0), open_at_start);
  MergedSSTable view;
  ASSERT_TRUE(view.Open(ShardPaths(n), SSTable::ON_DISK, false));
  EXPECT_EQ(static_cast<int64>(model.size()), view.EntryCount());
}

// Each shard file holds exactly the bytes a streaming build of that shard's
// entries (in key order, equal keys in arrival order) and items writes,
// whatever the batches: the set's shared batches change no byte.
TEST_F(ShardingBuilderTest, ShardFilesMatchAStreamingBuildOfTheirEntries) {
  const struct {
    int codec;
    bool checksums;
    int64 memory;  // 0: the default batches
  } kCases[] = {
      {Compression_Codec::kUnCompress, false, 0},
      {Compression_Codec::kSnappy, true, 0},
      {Compression_Codec::kZlib, false, 1 << 20},
  };
  const int n = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.codec);
    SSTableBuildOption option = Option("FingerprintSharding");
    option.SetCompressionCodec(c.codec);
    option.SetWriteBlockChecksums(c.checksums);
    // Small blocks give each shard's roughly 600 entries several blocks, so block boundaries are
    // compared too.
    option.SetBlockSize(512);
    std::unique_ptr<ShardingSSTableBuilder> b(
        c.memory == 0 ? new ShardingSSTableBuilder(n, option)
                      : new ShardingSSTableBuilder(n, option, c.memory));
    b->AddMetaData("owner", "me");
    b->SetSetID(77);
    std::unique_ptr<util::ShardingPolicy> route(
        util::ShardingPolicyRegisterer::GetInstanceByName(
            "FingerprintSharding"));
    route->SetShardingNumber(n);
    // A multimap inserts an equal key after those already present, which keeps repeats in arrival
    // order, the order the builder must preserve.
    std::vector<std::multimap<std::string, std::string>> model(n);
    for (int i = 0; i < 3000; ++i) {
      // 31 and 1000 share no factor, so each key comes up exactly three times: k0 at i = 0, 1000
      // and 2000, with values v0, v1000 and v2000.
      const std::string key = "k" + std::to_string(i * 31 % 1000);  // repeats
      const std::string value = "v" + std::to_string(i);
      ASSERT_TRUE(b->Add(key, value));
      model[route->Shard(key)].emplace(key, value);
    }
    ASSERT_TRUE(b->Flush());
    for (int i = 0; i < n; ++i) {
      // Copying the option keeps codec, checksums and block size equal on both sides; only the
      // path differs. The expected file is rewritten for each shard.
      SSTableBuildOption shard_option = option;
      shard_option.SetPath(dirs_.Path("expected.sst"));
      UnsortedSSTableBuilder expected(shard_option);
      for (const auto& e : model[i])
        ASSERT_TRUE(expected.Add(e.first, e.second));
      // Items are part of the file's bytes, so the reference needs the caller's item and the four
      // that the sharded build adds by itself.
      expected.AddMetaData("owner", "me");
      expected.AddMetaData(sstable::kShardID, std::to_string(i));
      expected.AddMetaData(sstable::kShardTotalNum, std::to_string(n));
      expected.AddMetaData(sstable::kShardPolicy, "FingerprintSharding");
      expected.AddMetaData(sstable::kSSTableSetID, "77");
      ASSERT_TRUE(expected.Flush());
      EXPECT_EQ(base::testing_util::ReadFile(dirs_.Path("expected.sst")),
                base::testing_util::ReadFile(ShardPath(i, n)))
          << i;
    }
  }
}

// Writes at `path` a table whose set items make it shard `index` of
// `count` of a set.
void WriteShardTable(const std::string& path, int index, int count) {
  SSTableBuildOption option;
  option.SetPath(path);
  SingleSSTableBuilder table(option);
  table.Add("k", "v");
  table.AddMetaData(sstable::kSSTableSetID, "7");
  table.AddMetaData(sstable::kShardPolicy, "FingerprintSharding");
  table.AddMetaData(sstable::kShardTotalNum, std::to_string(count));
  table.AddMetaData(sstable::kShardID, std::to_string(index));
  ASSERT_TRUE(table.Flush());
}

// Only tables of a set named exactly as shards of another count at the
// same path go; the set of the kept count and everything merely alike
// stay.
TEST_F(ShardingBuilderTest, RemoveOtherShardCountsTakesOnlyOtherSets) {
  const struct {
    const char* name;
    bool removed;
  } kCases[] = {
      {"set.sst-00000-of-00004", true},
      {"set.sst-00003-of-00004", true},
      {"set.sst-00000-of-00001", true},
      {"set.sst-123456-of-200000", true},
      {"set.sst-00000-of-00002", false},  // the kept count
      {"set.sst-00001-of-00002", false},
      {"set.sst-00004-of-00004", false},  // no such shard
      {"set.sst-0-of-4", false},          // not padded
      {"set.sst-00000-of-00004.sstmp", false},
      {".set.sst-00000-of-00004.part.0123456789abcdef", false},
      {"set.sst-+0000-of-00004", false},
      {"set.sst2-00000-of-00004", false},
      {"xset.sst-00000-of-00004", false},
      {"set.sst", false},
  };
  for (const auto& c : kCases) {
    int index = 0, count = 0;
    if (sscanf(c.name, "set.sst-%d-of-%d", &index, &count) == 2 &&
        index < count) {
      WriteShardTable(dirs_.Path(c.name), index, count);
    } else {
      ASSERT_TRUE(File::WriteStringToFile("x", dirs_.Path(c.name))) << c.name;
    }
  }
  ASSERT_EQ(0, mkdir(dirs_.Path("set.sst-00001-of-00003").c_str(), 0755));
  std::vector<std::string> removed;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ShardingSSTableBuilder::RemoveOtherShardCounts(
      dirs_.Path("set.sst"), 2, &removed));
  const std::string log = testing::internal::GetCapturedStderr();
  std::set<std::string> expected;
  for (const auto& c : kCases) {
    EXPECT_EQ(!c.removed, PathExists(dirs_.Path(c.name))) << c.name;
    if (c.removed) {
      expected.insert(dirs_.Path(c.name));
      EXPECT_NE(std::string::npos, log.find("removed " + dirs_.Path(c.name)))
          << log;
    }
  }
  EXPECT_EQ(expected, std::set<std::string>(removed.begin(), removed.end()));
  EXPECT_EQ(expected.size(), removed.size());
  EXPECT_TRUE(PathExists(dirs_.Path("set.sst-00001-of-00003")));
}

// A set rebuilt under its name with another count answers with the new
// values once the older set's files are removed.
TEST_F(ShardingBuilderTest, RebuildWithAnotherCountReadsTheNewSet) {
  std::map<std::string, std::string> model;
  // The larger set comes first, so the second build leaves stale files of the old count to remove.
  // In the first round there is nothing to remove, and the call must still succeed.
  for (int n : {4, 2}) {
    ShardingSSTableBuilder b(n, Option("FingerprintSharding"));
    for (int i = 0; i < 40; ++i) {
      const std::string key = "key" + std::to_string(i);
      // The count in the value tells the sets apart: "4/key0" is stale, "2/key0" is current.
      model[key] = std::to_string(n) + "/" + key;
      ASSERT_TRUE(b.Add(key, model[key]));
    }
    ASSERT_TRUE(b.Flush());
    // Old files go only after Flush has succeeded, so a complete set exists at each moment. The
    // list of removed paths is optional and may be null.
    ASSERT_TRUE(ShardingSSTableBuilder::RemoveOtherShardCounts(
        dirs_.Path("set.sst"), n, nullptr));
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(PathExists(ShardPath(i, 4))) << i;
  std::vector<std::string> files;
  MatchFile(dirs_.Path("set.sst-*"), &files);
  EXPECT_EQ(ShardPaths(2), files);
  MergedSSTable view;
  ASSERT_TRUE(view.Open(files, SSTable::ON_DISK, false));
  for (const auto& entry : model) {
    std::string value;
    ASSERT_TRUE(view.Lookup(entry.first, &value)) << entry.first;
    EXPECT_EQ(entry.second, value);
  }
}

// An unreadable directory is reported, not taken for an empty one.
TEST(RemoveOtherShardCountsTest, MissingDirectoryFails) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ShardingSSTableBuilder::RemoveOtherShardCounts(
      "/nonexistent-dir-of-shards/set.sst", 2, nullptr));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("cannot list"));
}

}  // namespace
}  // namespace file
