// How a shard set is finished: a failed rebuild leaves the earlier set as
// it was, only tables of a set are removed as earlier sets' files, two live
// builds of one set exclude each other, and one limit of the shard count.

#include "file/sstable/public/shard_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/file.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"

namespace file {
namespace {

using spill_testing::ListDir;
using spill_testing::PathExists;
using spill_testing::SpillDirs;

class ShardSetTest : public ::testing::Test {
 protected:
  std::string Out() const { return dirs_.Path("set"); }

  SSTableBuildOption Option() const {
    SSTableBuildOption option;
    option.SetPath(Out());
    option.SetShardingPolicy("FingerprintSharding");
    return option;
  }

  std::string ShardPath(int i, int n) const {
    return ShardingSSTableBuilder::GetShardingPath(Out(), i, n);
  }

  // The settings every front end uses.
  static ShardingSSTableBuilder::Settings FrontEndSettings() {
    ShardingSSTableBuilder::Settings settings;
    settings.allow_empty_shards = true;
    settings.replace_earlier_sets = true;
    return settings;
  }

  // Builds `n` shards of `count` entries whose values carry `tag`; the
  // result of Flush.
  bool Build(int n, int count, const std::string& tag,
             const ShardingSSTableBuilder::Settings& settings) {
    ShardingSSTableBuilder b(n, Option(), 1 << 20);
    b.Configure(settings);
    for (int i = 0; i < count; ++i) {
      if (!b.Add("key" + std::to_string(i), tag + std::to_string(i))) {
        return false;
      }
    }
    const bool ok = b.Flush();
    report_ = b.Report();
    return ok;
  }

  // Name and bytes of every file in the directory (the scratch "tmp" aside).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(dirs_.Path(""))) {
      if (name == "tmp") continue;
      files[name] = base::testing_util::ReadFile(dirs_.Path(name));
    }
    return files;
  }

  SpillDirs dirs_;
  ShardSetReport report_;
};

// A rebuild whose shard 2 cannot be written leaves every file of the
// earlier set byte for byte, and nothing of its own.
TEST_F(ShardSetTest, FailedRebuildLeavesTheEarlierSet) {
  for (bool front_end : {false, true}) {
    SCOPED_TRACE(front_end);
    ShardingSSTableBuilder::Settings settings;
    if (front_end) settings = FrontEndSettings();
    ASSERT_TRUE(Build(4, 400, "old", settings));
    const std::map<std::string, std::string> before = Snapshot();
    ASSERT_EQ(4u, before.size());
    // The temporary file of shard 2 lies in a directory that is missing.
    settings.temporary_path = [this](const std::string& shard) {
      return shard.find("-00002-of-") != std::string::npos
                 ? dirs_.Path("missing/x.sstmp")
                 : SSTableBuilder::TemporaryPath(shard);
    };
    EXPECT_FALSE(Build(4, 400, "new", settings));
    EXPECT_EQ(before, Snapshot());
    std::unique_ptr<SSTable> view;
    ASSERT_TRUE(sstable::OpenTables({ShardPath(0, 4), ShardPath(1, 4),
                                     ShardPath(2, 4), ShardPath(3, 4)},
                                    SSTable::ON_DISK, false, &view)
                    .ok());
    std::string value;
    ASSERT_TRUE(view->Lookup("key7", &value));
    EXPECT_EQ("old7", value);
    for (const std::string& name : ListDir(dirs_.Path(""))) {
      ASSERT_TRUE(before.count(name) || name == "tmp") << name;
    }
    for (int i = 0; i < 4; ++i) unlink(ShardPath(i, 4).c_str());
  }
}

// The finished set's report names every shard, written or empty, and the
// files of earlier sets it removed; no staged file or lock stays.
TEST_F(ShardSetTest, ReportNamesWrittenEmptyAndRemovedShards) {
  ASSERT_TRUE(Build(3, 30, "three", FrontEndSettings()));
  ASSERT_TRUE(Build(8, 3, "eight", FrontEndSettings()));
  ASSERT_EQ(8u, report_.shards.size());
  int written = 0;
  int64 entries = 0;
  for (int i = 0; i < 8; ++i) {
    const ShardSetReport::Shard& shard = report_.shards[i];
    EXPECT_EQ(ShardPath(i, 8), shard.path);
    EXPECT_EQ(shard.written, PathExists(shard.path)) << i;
    if (!shard.written) continue;
    ++written;
    entries += shard.entries;
    struct stat st;
    ASSERT_EQ(0, stat(shard.path.c_str(), &st));
    EXPECT_EQ(st.st_size, shard.bytes);
  }
  EXPECT_LE(written, 3);
  EXPECT_EQ(3, entries);
  EXPECT_EQ(3, report_.entries());
  EXPECT_EQ((std::vector<std::string>{ShardPath(0, 3), ShardPath(1, 3),
                                      ShardPath(2, 3)}),
            report_.removed);
  // Only the written shards stay: no staged shard, no lock file.
  std::set<std::string> expected = {"tmp"};
  for (const auto& shard : report_.shards) {
    if (shard.written) expected.insert(File::BaseName(shard.path));
  }
  const std::vector<std::string> names = ListDir(dirs_.Path(""));
  EXPECT_EQ(expected, std::set<std::string>(names.begin(), names.end()));
}

// Only regular files that are tables of a set of that name, with the shard
// and count their names say, are removed; anything else of that name shape
// is named and kept.
TEST_F(ShardSetTest, RemovesOnlyTablesOfASet) {
  ASSERT_TRUE(Build(3, 30, "three", ShardingSSTableBuilder::Settings()));
  // A table without set items, a text file, a symbolic link to a shard.
  {
    SSTableBuildOption option;
    option.SetPath(dirs_.Path("set-00001-of-00005"));
    SingleSSTableBuilder plain(option);
    plain.Add("a", "1");
    ASSERT_TRUE(plain.Flush());
  }
  ASSERT_TRUE(
      File::WriteStringToFile("text", dirs_.Path("set-00000-of-00005")));
  ASSERT_EQ(0, symlink(ShardPath(0, 3).c_str(),
                       dirs_.Path("set-00002-of-00005").c_str()));
  // A shard of the 3-shard set renamed as if it were shard 3 of 5.
  ASSERT_EQ(0, link(ShardPath(1, 3).c_str(),
                    dirs_.Path("set-00003-of-00005").c_str()));
  std::vector<std::string> removed, kept;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(
      ShardSetFinisher::RemoveOtherShardCounts(Out(), 2, &removed, &kept));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<std::string>{ShardPath(0, 3), ShardPath(1, 3),
                                      ShardPath(2, 3)}),
            removed);
  const std::vector<std::string> expect_kept = {
      dirs_.Path("set-00000-of-00005"), dirs_.Path("set-00001-of-00005"),
      dirs_.Path("set-00002-of-00005"), dirs_.Path("set-00003-of-00005")};
  EXPECT_EQ(expect_kept, kept);
  for (const std::string& path : expect_kept) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_NE(std::string::npos, log.find("kept " + path)) << log;
  }
}

TEST(ShardSetDeathTest, RemoveOtherShardCountsRefusesCountsBelowOne) {
  SpillDirs dirs;
  ASSERT_TRUE(File::WriteStringToFile("x", dirs.Path("set-00000-of-00002")));
  EXPECT_DEATH(ShardingSSTableBuilder::RemoveOtherShardCounts(dirs.Path("set"),
                                                              0, nullptr),
               "shard count must be 1 to 99999, not 0");
  EXPECT_TRUE(PathExists(dirs.Path("set-00000-of-00002")));
}

// A second live build of one set fails at once; the first one's set is
// what the name reads afterwards.
TEST_F(ShardSetTest, SecondLiveBuildOfOneSetFailsAtOnce) {
  for (bool front_end : {false, true}) {
    SCOPED_TRACE(front_end);
    ShardingSSTableBuilder::Settings settings;
    if (front_end) settings = FrontEndSettings();
    ShardingSSTableBuilder first(4, Option(), 1 << 20);
    first.Configure(settings);
    ASSERT_TRUE(first.Add("k", "first"));
    ShardingSSTableBuilder second(4, Option(), 1 << 20);
    second.Configure(settings);
    EXPECT_FALSE(second.status().ok());
    EXPECT_NE(std::string::npos,
              second.status().message().find("another build of " + Out()))
        << second.status().message();
    EXPECT_FALSE(second.Add("k", "second"));
    EXPECT_FALSE(second.Flush());
    for (int i = 1; i < 100; ++i) {
      ASSERT_TRUE(first.Add("k" + std::to_string(i), "first"));
    }
    EXPECT_TRUE(first.Flush());
    std::unique_ptr<SSTable> view;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(ShardPath(i, 4));
    ASSERT_TRUE(
        sstable::OpenTables(paths, SSTable::ON_DISK, false, &view).ok());
    EXPECT_EQ(100, view->EntryCount());
    std::string value;
    ASSERT_TRUE(view->Lookup("k", &value));
    EXPECT_EQ("first", value);
    // Once the first is done, a new build may start.
    ShardingSSTableBuilder third(4, Option(), 1 << 20);
    EXPECT_TRUE(third.status().ok()) << third.status().message();
  }
}

// One limit of the shard count, the five digits of the file names.
TEST(ShardCountTest, OneLimitForEveryFrontEnd) {
  const struct {
    int64 count;
    bool ok;
  } kCases[] = {{1, true},         {99999, true},   {0, false},
                {-1, false},       {100000, false}, {2147483647, false},
                {1LL << 40, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    const Status status = ShardSetFinisher::CheckShardCount(c.count);
    EXPECT_EQ(c.ok, status.ok());
    if (!c.ok) {
      EXPECT_EQ(
          "shard count must be 1 to 99999, not " + std::to_string(c.count),
          status.message());
    }
    if (c.count != static_cast<int>(c.count)) continue;
    SSTableBuildOption option;
    option.SetPath("/nonexistent-dir/set");
    option.SetShardingPolicy("FingerprintSharding");
    sstable::BuildChoice choice;
    choice.shards = static_cast<int>(c.count);
    std::unique_ptr<SSTableBuilder> builder;
    if (!c.ok && c.count != 0) {  // 0 shards: one table
      EXPECT_FALSE(sstable::NewBuilder(option, choice, &builder).ok());
    }
  }
}

TEST(ShardCountDeathTest, ConstructorRefusesCountsBeyondTheLimit) {
  SSTableBuildOption option;
  option.SetPath("/tmp/never_written.sst");
  option.SetShardingPolicy("FingerprintSharding");
  EXPECT_DEATH(ShardingSSTableBuilder(100000, option, 1 << 20),
               "shard count must be 1 to 99999, not 100000");
}

}  // namespace
}  // namespace file
