// Publication of shard sets under a name: the manifest, opening NAME
// lazily, versions, rollback, completeness checks, killed publishers.

#include "file/sstable/public/published_set.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/file.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/open_counter_test_util.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/set_manifest.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace {

using spill_testing::ListDir;
using spill_testing::SpillDirs;

const int kShards = 4;
const int kKeys = 400;

std::string Key(int i) { return "key" + std::to_string(i); }

class PublishedSetTest : public ::testing::Test {
 protected:
  std::string Name() const { return dirs_.Path("set"); }

  // Publishes kKeys keys with values "<tag>/<i>"; the report.
  ShardSetReport Publish(const std::string& tag, int keep = 2, int64 set_id = 0,
                         int keys = kKeys) {
    SSTableBuildOption option;
    option.SetPath(Name());
    option.SetShardingPolicy("FingerprintSharding");
    ShardingSSTableBuilder b(kShards, option, 1 << 20);
    ShardingSSTableBuilder::Settings settings;
    settings.allow_empty_shards = true;
    settings.publish = true;
    settings.keep_versions = keep;
    b.Configure(settings);
    if (set_id != 0) b.SetSetID(set_id);
    for (int i = 0; i < keys; ++i) {
      EXPECT_TRUE(b.Add(Key(i), tag + "/" + std::to_string(i)));
    }
    EXPECT_TRUE(b.Flush()) << b.status().message();
    return b.Report();
  }

  std::unique_ptr<SSTable> Open(bool ignore_bad_files = false) {
    std::unique_ptr<SSTable> table;
    const Status status = sstable::OpenTables({Name()}, SSTable::ON_DISK,
                                              ignore_bad_files, &table);
    EXPECT_TRUE(status.ok()) << status.message();
    return table;
  }

  // The shard file of `key` in the current version.
  std::string ShardFileOf(const std::string& key) {
    SetManifest m;
    EXPECT_TRUE(ReadSetManifest(Name(), &m).ok());
    std::unique_ptr<util::ShardingPolicy> policy(
        util::ShardingPolicyRegisterer::GetInstanceByName(m.policy));
    policy->SetShardingNumber(m.shards.size());
    return dirs_.Path(m.shards[policy->Shard(key)].file);
  }

  SpillDirs dirs_;
};

// The manifest lists every shard with its size, entries, hash and key
// bounds; NAME opens as the set.
TEST_F(PublishedSetTest, ManifestListsEveryShardAndNameOpensTheSet) {
  const ShardSetReport report = Publish("one");
  EXPECT_EQ(1, report.version);
  EXPECT_EQ(Name() + ".v00001", report.manifest);
  SetManifest m;
  ASSERT_TRUE(ReadSetManifest(Name(), &m).ok());
  EXPECT_EQ(report.set_id, m.set_id);
  EXPECT_EQ("FingerprintSharding", m.policy);
  EXPECT_EQ(1, m.version);
  ASSERT_EQ(static_cast<size_t>(kShards), m.shards.size());
  EXPECT_EQ(kKeys, m.entries());
  for (int i = 0; i < kShards; ++i) {
    const SetManifest::Shard& s = m.shards[i];
    ASSERT_FALSE(s.empty);
    const std::string path = dirs_.Path(s.file);
    EXPECT_EQ(
        ShardingSSTableBuilder::GetShardingPath(Name() + ".v00001", i, kShards),
        path);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_size, s.size);
    uint64 hash = 0;
    ASSERT_TRUE(HashFile(path, &hash).ok());
    EXPECT_EQ(hash, s.xxh3);
    spill_testing::Entries entries;
    ASSERT_TRUE(spill_testing::ReadEntries(path, &entries));
    EXPECT_EQ(entries.front().first, s.first_key);
    EXPECT_EQ(entries.back().first, s.last_key);
    EXPECT_EQ(static_cast<int64>(entries.size()), s.entries);
  }
  std::unique_ptr<SSTable> set = Open();
  ASSERT_TRUE(set != nullptr);
  EXPECT_EQ(kKeys, set->EntryCount());
  for (int i = 0; i < kKeys; i += 7) {
    std::string value;
    ASSERT_TRUE(set->Lookup(Key(i), &value)) << i;
    EXPECT_EQ("one/" + std::to_string(i), value);
  }
  int walked = 0;
  std::unique_ptr<SSTable::Iterator> it(set->NewIterator());
  for (; !it->done(); it->Next()) ++walked;
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(kKeys, walked);
  EXPECT_TRUE(VerifyPublishedSet(Name(), 0).ok());
  // No pattern file of the set's names, no staged shard, no lock.
  for (const std::string& name : ListDir(dirs_.Path(""))) {
    EXPECT_TRUE(name == "tmp" || name == "set" ||
                name.compare(0, 10, "set.v00001") == 0)
        << name;
  }
}

// A lookup opens only the shard it routes to.
TEST_F(PublishedSetTest, ALookupOpensOnlyItsShard) {
  Publish("one");
  std::unique_ptr<SSTable> set = Open();
  const std::string home = ShardFileOf(Key(5));
  SetManifest m;
  ASSERT_TRUE(ReadSetManifest(Name(), &m).ok());
  for (const auto& shard : m.shards) {
    if (dirs_.Path(shard.file) != home) unlink(dirs_.Path(shard.file).c_str());
  }
  std::string value;
  ASSERT_TRUE(set->Get(Key(5), &value).ok());
  EXPECT_EQ("one/5", value);
}

// A lost, truncated or foreign shard file fails the lookup that reaches it,
// naming the file; with ignore_bad_files it is dropped and reported.
TEST_F(PublishedSetTest, LostTruncatedOrForeignShardsAreRefused) {
  const struct {
    const char* what;
    const char* reason;
  } kCases[] = {{"lost", "is gone"},
                {"truncated", "truncated or replaced"},
                {"foreign", "a foreign file"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Publish("one", 2, -5);
    const std::string victim = ShardFileOf(Key(3));
    const std::string what = c.what;
    if (what == "lost") {
      ASSERT_EQ(0, unlink(victim.c_str()));
    } else if (what == "truncated") {
      ASSERT_EQ(0, truncate(victim.c_str(), 100));
    } else {
      // The same shard of another set, of the same size.
      SpillDirs other;
      SSTableBuildOption option;
      option.SetPath(other.Path("set"));
      option.SetShardingPolicy("FingerprintSharding");
      ShardingSSTableBuilder b(kShards, option, 1 << 20);
      b.SetSetID(-6);
      for (int i = 0; i < kKeys; ++i) {
        b.Add(Key(i), "one/" + std::to_string(i));
      }
      ASSERT_TRUE(b.Flush());
      const std::string shard = victim.substr(victim.size() - 15);
      ASSERT_EQ(0, rename((other.Path("set") + shard).c_str(), victim.c_str()));
    }
    std::unique_ptr<SSTable> set = Open();
    std::string value;
    const Status status = set->Get(Key(3), &value);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.message().find(victim))
        << status.message();
    EXPECT_NE(std::string::npos, status.message().find(c.reason))
        << status.message();
    std::unique_ptr<SSTable::Iterator> it(set->NewIterator());
    EXPECT_FALSE(it->status().ok());
    EXPECT_FALSE(VerifyPublishedSet(Name(), 0).ok());
    std::unique_ptr<SSTable> tolerant = Open(true);
    EXPECT_TRUE(tolerant->Get(Key(3), &value).IsNotFound());
    const std::vector<std::string> dropped = DroppedShardFiles(*tolerant);
    ASSERT_EQ(1u, dropped.size());
    EXPECT_NE(std::string::npos, dropped[0].find(victim));
    Publish("fresh");  // the next version is whole again
  }
}

// The newest K versions stay; older ones go with their files; rollback
// switches NAME back and forth.
TEST_F(PublishedSetTest, VersionsKeptAndRollback) {
  for (const char* tag : {"v1", "v2", "v3"}) Publish(tag, 2);
  std::vector<SetVersion> versions;
  ASSERT_TRUE(ListSetVersions(Name(), &versions).ok());
  ASSERT_EQ(2u, versions.size());
  EXPECT_EQ(2, versions[0].version);
  EXPECT_EQ(3, versions[1].version);
  EXPECT_TRUE(versions[1].current);
  EXPECT_EQ(kKeys, versions[1].contents.entries());
  for (const std::string& name : ListDir(dirs_.Path(""))) {
    EXPECT_EQ(std::string::npos, name.find("v00001")) << name;
  }
  int64 now = 0;
  ASSERT_TRUE(RollbackSet(Name(), 0, &now).ok());
  EXPECT_EQ(2, now);
  std::string value;
  ASSERT_TRUE(Open()->Lookup(Key(9), &value));
  EXPECT_EQ("v2/9", value);
  EXPECT_TRUE(RollbackSet(Name(), 0, &now).IsNotFound());  // none older
  ASSERT_TRUE(RollbackSet(Name(), 3, &now).ok());
  ASSERT_TRUE(Open()->Lookup(Key(9), &value));
  EXPECT_EQ("v3/9", value);
  EXPECT_TRUE(RollbackSet(Name(), 1, &now).IsNotFound());  // removed
  // A publication after a rollback gets a new number.
  ASSERT_TRUE(RollbackSet(Name(), 2, &now).ok());
  EXPECT_EQ(4, Publish("v4", 2).version);
}

// A reader keeps its version while newer ones are published, and fails,
// saying why, once its version was removed; it never reads another
// version's data.
TEST_F(PublishedSetTest, ReaderOfARemovedVersionFailsWithTheReason) {
  Publish("v1", 1);
  std::unique_ptr<SSTable> reader = Open();
  std::string value;
  ASSERT_TRUE(reader->Lookup(Key(1), &value));  // opens that shard
  Publish("v2", 1);                             // removes version 1
  ASSERT_TRUE(reader->Lookup(Key(1), &value));  // still open
  EXPECT_EQ("v1/1", value);
  for (int i = 0; i < kKeys; ++i) {
    const Status status = reader->Get(Key(i), &value);
    if (status.ok()) {
      EXPECT_EQ("v1/" + std::to_string(i), value);
    } else {
      EXPECT_NE(std::string::npos,
                status.message().find("its version was removed"))
          << status.message();
    }
  }
}

// A publisher killed before it finished leaves the published version as
// it was and readable; the next publication succeeds.
TEST_F(PublishedSetTest, KilledPublisherLeavesThePublishedVersion) {
  Publish("v1");
  const pid_t child = fork();
  if (child == 0) {
    SSTableBuildOption option;
    option.SetPath(Name());
    option.SetShardingPolicy("FingerprintSharding");
    ShardingSSTableBuilder b(kShards, option, 1 << 10);
    ShardingSSTableBuilder::Settings settings;
    settings.publish = true;
    b.Configure(settings);
    for (int i = 0; i < 20000; ++i) b.Add(Key(i), "killed");
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string value;
  ASSERT_TRUE(Open()->Lookup(Key(2), &value));
  EXPECT_EQ("v1/2", value);
  EXPECT_TRUE(VerifyPublishedSet(Name(), 0).ok());
  EXPECT_EQ(2, Publish("v2").version);
  ASSERT_TRUE(Open()->Lookup(Key(2), &value));
  EXPECT_EQ("v2/2", value);
}

// A publisher killed at any moment of its publications (while it writes,
// checks, renames or switches) leaves NAME naming one whole version, and
// the next publication succeeds.
TEST_F(PublishedSetTest, PublisherKilledAtAnyMomentLeavesAWholeVersion) {
  Publish("v0");
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      for (int n = 1;; ++n) Publish("c" + std::to_string(n));
    }
    usleep(3000 + round * 4000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    const Status whole = VerifyPublishedSet(Name(), 0);
    ASSERT_TRUE(whole.ok()) << round << ": " << whole.message();
    std::unique_ptr<SSTable> set = Open();
    std::string first, value;
    ASSERT_TRUE(set->Lookup(Key(0), &first));
    const std::string tag = first.substr(0, first.find('/'));
    for (int i = 0; i < kKeys; i += 13) {
      ASSERT_TRUE(set->Lookup(Key(i), &value)) << i;
      EXPECT_EQ(tag + "/" + std::to_string(i), value);
    }
  }
  const int64 next = Publish("after").version;
  EXPECT_GT(next, 1);
  std::string value;
  ASSERT_TRUE(Open()->Lookup(Key(4), &value));
  EXPECT_EQ("after/4", value);
}

// The streaming builder's hash of the file it wrote, which publication
// puts in the manifest, is the hash of the whole file, whatever the codec
// and the number of build threads; without the option there is none.
TEST(FileHashTest, StreamingBuilderHashesTheFileItWrites) {
  SpillDirs dirs;
  const struct {
    int codec;
    int threads;
  } kCases[] = {{2, 1}, {1, 1}, {4, 1}, {1, 3}, {4, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.threads));
    SSTableBuildOption option;
    option.SetPath(
        dirs.Path("t" + std::to_string(c.codec) + std::to_string(c.threads)));
    option.SetCompressionCodec(c.codec);
    option.SetBlockSize(512);
    option.SetBuildThreads(c.threads);
    option.SetComputeFileHash(true);
    UnsortedSSTableBuilder b(option);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(b.Add(Key(100000 + i), std::string(i % 50, 'v')));
    }
    uint64 hash = 0;
    EXPECT_FALSE(b.FileHash(&hash));  // not before the file is complete
    ASSERT_TRUE(b.Flush());
    ASSERT_TRUE(b.FileHash(&hash));
    uint64 read = 0;
    ASSERT_TRUE(HashFile(option.GetPath(), &read).ok());
    EXPECT_EQ(read, hash);
  }
  SSTableBuildOption plain;
  plain.SetPath(dirs.Path("plain"));
  UnsortedSSTableBuilder b(plain);
  ASSERT_TRUE(b.Add("k", "v"));
  ASSERT_TRUE(b.Flush());
  uint64 hash = 0;
  EXPECT_FALSE(b.FileHash(&hash));
}

// Existing shard files of one complete set publish as a version; an
// incomplete or mixed set is refused.
TEST_F(PublishedSetTest, PublishExistingShardFiles) {
  SpillDirs written;
  std::vector<std::string> files;
  for (int64 id : {11, 12}) {
    SSTableBuildOption option;
    option.SetPath(written.Path("s" + std::to_string(id)));
    option.SetShardingPolicy("FingerprintSharding");
    ShardingSSTableBuilder b(2, option, 1 << 20);
    b.SetSetID(id);
    for (int i = 0; i < 50; ++i) b.Add(Key(i), "w" + std::to_string(i));
    ASSERT_TRUE(b.Flush());
    for (int i = 0; i < 2; ++i) {
      files.push_back(
          ShardingSSTableBuilder::GetShardingPath(option.GetPath(), i, 2));
    }
  }
  EXPECT_TRUE(
      PublishShardFiles(Name(), {files[0]}, 2, nullptr).IsInvalidArgument());
  const Status mixed =
      PublishShardFiles(Name(), {files[0], files[3]}, 2, nullptr);
  EXPECT_NE(std::string::npos, mixed.message().find("mixed set"));
  ShardSetReport report;
  ASSERT_TRUE(PublishShardFiles(Name(), {files[1], files[0]}, 2, &report).ok());
  EXPECT_EQ(1, report.version);
  std::string value;
  ASSERT_TRUE(Open()->Lookup(Key(7), &value));
  EXPECT_EQ("w7", value);
  EXPECT_TRUE(File::Exists(files[0]));  // the originals stay
}

// A bounded walk through NAME opens exactly the shards whose first and last
// keys (the manifest's) meet the range, for a key-range set and a hash set
// alike, and gives the model's entries.
TEST(PublishedWalkTest, BoundedWalksOpenOnlyTheShardsTheRangeMeets) {
  const int kCount = 8;
  std::mt19937 rng(17);
  spill_testing::Entries model;
  for (int i = 0; i < 1200; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "k%05d", static_cast<int>(rng() % 50000));
    model.emplace_back(key, std::to_string(i));
  }
  std::sort(model.begin(), model.end());
  for (const char* policy : {"KeyRangeSharding", "FingerprintSharding"}) {
    SCOPED_TRACE(policy);
    SpillDirs dirs;
    const std::string name = dirs.Path("set");
    SSTableBuildOption option;
    option.SetPath(name);
    option.SetShardingPolicy(policy);
    ShardingSSTableBuilder b(kCount, option, 1 << 20);
    ShardingSSTableBuilder::Settings settings;
    settings.allow_empty_shards = true;
    settings.publish = true;
    b.Configure(settings);
    for (const auto& e : model) ASSERT_TRUE(b.Add(e.first, e.second));
    ASSERT_TRUE(b.Flush()) << b.status().message();
    SetManifest m;
    ASSERT_TRUE(ReadSetManifest(name, &m).ok());
    // Each written shard's file and its keys' bounds, read from the file.
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> bounds;
    for (const auto& shard : m.shards) {
      if (shard.empty) continue;
      files.push_back(dirs.Path(shard.file));
      spill_testing::Entries entries;
      ASSERT_TRUE(spill_testing::ReadEntries(files.back(), &entries));
      bounds.emplace_back(entries.front().first, entries.back().first);
    }
    ASSERT_GT(files.size(), 4u);
    std::vector<std::pair<std::string, std::string>> ranges = {
        {"", ""}, {"k1", "k2"}, {"k3", "k3"}, {"k4", "k1"}, {"a", "b"}};
    for (int i = 0; i < 30; ++i) {
      std::string a = model[rng() % model.size()].first;
      std::string c = model[rng() % model.size()].first;
      if (c < a) std::swap(a, c);
      ranges.emplace_back(a, c);
    }
    for (const auto& r : ranges) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(r.first + ".." + r.second +
                     (reverse ? " reverse" : " forward"));
        const bool has_to = !r.second.empty();
        spill_testing::Entries want;
        for (const auto& e : model) {
          if (e.first >= r.first && (!has_to || e.first < r.second)) {
            want.push_back(e);
          }
        }
        if (reverse) std::reverse(want.begin(), want.end());
        sstable::testing::OpenCounter counter(files);
        std::unique_ptr<SSTable> set;
        ASSERT_TRUE(OpenPublishedSet(name, SSTable::ON_DISK, false, &set).ok());
        std::unique_ptr<SSTable::Iterator> it(MergedSSTable::NewRangeWalk(
            *set, r.first, r.second, has_to, reverse));
        spill_testing::Entries got;
        for (; !it->done(); it->Next()) {
          const std::string key = it->key();
          if (reverse ? key < r.first : (has_to && key >= r.second)) break;
          got.emplace_back(key, it->value());
        }
        EXPECT_TRUE(it->status().ok()) << it->status().message();
        // Equal keys: their values in either order.
        if (reverse) {
          std::sort(got.rbegin(), got.rend());
        } else {
          std::sort(got.begin(), got.end());
        }
        EXPECT_EQ(want, got);
        for (size_t s = 0; s < files.size(); ++s) {
          const bool meets = (!has_to || r.first < r.second) &&
                             bounds[s].second >= r.first &&
                             (!has_to || bounds[s].first < r.second);
          EXPECT_EQ(meets ? 1 : 0, counter.Opens(files[s])) << files[s];
        }
      }
    }
  }
}

// A key-range set published under a name, its shards of several blocks.
class PublishedRangeSetTest : public ::testing::Test {
 protected:
  static const int kRangeKeys = 2000;

  void SetUp() override {
    SSTableBuildOption option;
    option.SetPath(Name());
    option.SetShardingPolicy("KeyRangeSharding");
    option.SetBlockSize(512);
    ShardingSSTableBuilder b(kShards, option, 1 << 20);
    ShardingSSTableBuilder::Settings settings;
    settings.publish = true;
    b.Configure(settings);
    for (int i = 0; i < kRangeKeys; ++i) {
      model_.emplace_back(RangeKey(i), "v" + std::to_string(i));
      ASSERT_TRUE(b.Add(model_.back().first, model_.back().second));
    }
    ASSERT_TRUE(b.Flush()) << b.status().message();
  }

  std::string Name() const { return dirs_.Path("set"); }
  static std::string RangeKey(int i) {
    char key[16];
    snprintf(key, sizeof(key), "k%05d", i);
    return key;
  }

  std::unique_ptr<SSTable> OpenSet(SSTable::Type type, bool ignore = false) {
    std::unique_ptr<SSTable> set;
    const Status status = OpenPublishedSet(Name(), type, ignore, &set);
    EXPECT_TRUE(status.ok()) << status.message();
    return set;
  }

  // The model's entries with from <= key (empty `from`: no bound) and
  // key < to (empty `to`: no bound), in the walk's order.
  spill_testing::Entries Model(const std::string& from, const std::string& to,
                               bool reverse) const {
    spill_testing::Entries want;
    for (const auto& e : model_) {
      if (e.first >= from && (to.empty() || e.first < to)) want.push_back(e);
    }
    if (reverse) std::reverse(want.begin(), want.end());
    return want;
  }

  // The entries of `it` up to the range's far end.
  static spill_testing::Entries Read(SSTable::Iterator* it,
                                     const std::string& from,
                                     const std::string& to, bool reverse) {
    spill_testing::Entries got;
    for (; !it->done(); it->Next()) {
      const std::string key = it->key();
      if (reverse ? key < from : (!to.empty() && key >= to)) break;
      got.emplace_back(key, it->value());
    }
    EXPECT_TRUE(it->status().ok()) << it->status().message();
    return got;
  }

  SpillDirs dirs_;
  spill_testing::Entries model_;
};

// Every walk of NAME over on-disk shards is one on-disk iterator stepping
// from shard to shard (no layer between it and its caller), over shards of
// another kind an iterator per shard; both give the model's entries.
TEST_F(PublishedRangeSetTest, WalksReadTheSetsOwnShardTables) {
  const std::string a = RangeKey(150), b = RangeKey(1730);
  struct Case {
    SSTable::Type type;
    bool on_disk;
  };
  for (const Case& c :
       {Case{SSTable::ON_DISK, true}, Case{SSTable::ON_DISK_MAPPED, true},
        Case{SSTable::IN_MEMORY, false}}) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<SSTable> set = OpenSet(c.type);
    struct Walk {
      const char* what;
      SSTable::Iterator* it;
      std::string from, to;
      bool reverse;
    };
    std::vector<Walk> walks = {
        {"NewIterator", set->NewIterator(), "", "", false},
        {"Seek", set->Seek(a), a, "", false},
        {"NewRangeWalk forward",
         MergedSSTable::NewRangeWalk(*set, a, b, true, false), a, b, false},
        {"NewRangeWalk of all",
         MergedSSTable::NewRangeWalk(*set, "", "", false, false), "", "",
         false},
    };
    // In-memory tables walk backwards only from a reverse seek.
    if (c.on_disk) {
      walks.push_back(
          {"NewReverseIterator", set->NewReverseIterator(), "", "", true});
      walks.push_back(
          {"ReverseSeek", set->ReverseSeek(b, SSTable::kBelow), "", b, true});
      walks.push_back({"NewRangeWalk backward",
                       MergedSSTable::NewRangeWalk(*set, a, b, true, true), a,
                       b, true});
      walks.push_back({"NewRangeWalk of all backward",
                       MergedSSTable::NewRangeWalk(*set, "", "", false, true),
                       "", "", true});
    }
    for (const Walk& w : walks) {
      SCOPED_TRACE(w.what);
      std::unique_ptr<SSTable::Iterator> it(w.it);
      EXPECT_EQ(c.on_disk, dynamic_cast<sstable::OnDiskIteratorCore*>(
                               it.get()) != nullptr);
      EXPECT_EQ(Model(w.from, w.to, w.reverse),
                Read(it.get(), w.from, w.to, w.reverse));
    }
  }
}

// A manifest whose split points are not those its shards were cut at is
// refused shard by shard, by walks and lookups alike; with
// ignore_bad_files the shards are dropped and reported.
TEST_F(PublishedRangeSetTest, ShardsCutAtOtherSplitPointsAreRefused) {
  SetManifest m;
  ASSERT_TRUE(ReadSetManifest(Name(), &m).ok());
  std::string& item = m.params[util::KeyRangeSharding::kSplitPointsKey];
  std::vector<std::string> points;
  ASSERT_TRUE(util::KeyRangeSharding::DecodeSplitPoints(item, &points));
  ASSERT_EQ(kShards - 1, static_cast<int>(points.size()));
  points[0] = RangeKey(10);
  item = util::KeyRangeSharding::EncodeSplitPoints(points);
  ASSERT_TRUE(WriteSetManifest(m, Name()).ok());

  std::unique_ptr<SSTable> set = OpenSet(SSTable::ON_DISK);
  std::unique_ptr<SSTable::Iterator> it(
      MergedSSTable::NewRangeWalk(*set, "", "", false, false));
  EXPECT_TRUE(it->done());
  EXPECT_NE(std::string::npos,
            it->status().message().find("other split points"))
      << it->status().message();
  it.reset(set->NewIterator());
  EXPECT_TRUE(it->done());
  EXPECT_FALSE(it->status().ok());
  std::string value;
  const Status get = set->Get(RangeKey(5), &value);
  EXPECT_NE(std::string::npos, get.message().find("other split points"))
      << get.message();

  set = OpenSet(SSTable::ON_DISK, true);
  it.reset(MergedSSTable::NewRangeWalk(*set, "", "", false, false));
  EXPECT_TRUE(it->done());
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(static_cast<size_t>(kShards), DroppedShardFiles(*set).size());
}

}  // namespace
}  // namespace file
