// Readers of a published set in threads and in a child process while
// another thread publishes new versions in a loop: every answer comes from
// exactly one version. Threads walking one opened key-range set at once,
// its shards opened by whichever walk comes first.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace {

// Publishes small sharded sets whose values carry the number of the version that wrote them, so a
// reader can tell from the data alone whether an answer mixes versions. In the first test a forked
// child and four threads repeatedly open the set, look up keys and walk it while the main thread
// publishes over it; the threads add to atomic counters, which are checked after the join. In the
// second, four threads share one opened set and walk it whole and by range, in both directions.
const int kKeys = 300;

// Numbers are not padded, so keys order as text: key10 comes before key2.
std::string Key(int i) { return "key" + std::to_string(i); }

void PublishVersion(const std::string& name, int n,
                    const char* policy = "FingerprintSharding") {
  SSTableBuildOption option;
  option.SetPath(name);
  option.SetShardingPolicy(policy);
  ShardingSSTableBuilder b(4, option, 1 << 20);
  ShardingSSTableBuilder::Settings settings;
  settings.publish = true;
  settings.allow_empty_shards = true;
  b.Configure(settings);
  for (int i = 0; i < kKeys; ++i) {
    b.Add(Key(i), std::to_string(n) + "/" + std::to_string(i));
  }
  // A failed assertion returns from this helper only, so a test that calls it in a loop still goes
  // on to join its threads.
  ASSERT_TRUE(b.Flush()) << b.status().message();
}

// The version tag of a value "<n>/<i>".
std::string Tag(const std::string& value) {
  return value.substr(0, value.find('/'));
}

// What one read of the set saw.
enum Outcome { kOneVersion, kFailed, kMixed };

// Opens `name`, looks up some keys and walks the whole set.
Outcome ReadOnce(const std::string& name, int round) {
  std::unique_ptr<SSTable> set;
  // Opened anew on each call, so successive rounds can land on different versions.
  if (!sstable::OpenTables({name}, SSTable::ON_DISK, false, &set).ok()) {
    return kFailed;
  }
  std::string tag;
  for (int k = 0; k < 10; ++k) {
    std::string value;
    // 29 shares no factor with 300, so the ten keys of a round differ: round 1 reads key37, key66
    // and so on up to key298.
    const Status status = set->Get(Key((round * 37 + k * 29) % kKeys), &value);
    if (!status.ok()) return kFailed;  // its version was removed meanwhile
    if (tag.empty()) tag = Tag(value);
    if (Tag(value) != tag) return kMixed;
  }
  std::unique_ptr<SSTable::Iterator> it(set->NewIterator());
  int walked = 0;
  for (; !it->done(); it->Next(), ++walked) {
    // The tag comes from the lookups, so the walk must agree with them as well as with itself.
    if (Tag(it->value()) != tag) return kMixed;
  }
  // Checked before the count: a walk cut short by a failure would otherwise pass for a mixed one.
  if (!it->status().ok()) return kFailed;
  return walked == kKeys ? kOneVersion : kMixed;
}

TEST(PublishedSetThreadsTest, EveryAnswerComesFromOneVersion) {
  spill_testing::SpillDirs dirs;
  const std::string name = dirs.Path("set");
  PublishVersion(name, 0);
  // Forked after the first version exists and before any reader thread starts, since a child keeps
  // only the forking thread and could inherit locks held by others.
  const pid_t child = fork();
  if (child == 0) {
    int whole = 0;
    for (int round = 0; round < 200; ++round) {
      const Outcome outcome = ReadOnce(name, round);
      // _exit skips destructors and exit handlers, which belong to the parent's test run.
      if (outcome == kMixed) _exit(1);
      whole += outcome == kOneVersion;
    }
    _exit(whole > 0 ? 0 : 2);
  }
  std::atomic<bool> stop(false);
  std::atomic<int> whole(0), failed(0), mixed(0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Starting at t and stepping by 4 gives each thread its own rounds: thread 1 takes 1, 5, 9.
      for (int round = t; !stop.load(); round += 4) {
        switch (ReadOnce(name, round)) {
          case kOneVersion:
            ++whole;
            break;
          case kFailed:
            ++failed;
            break;
          case kMixed:
            ++mixed;
            break;
        }
      }
    });
  }
  for (int n = 1; n <= 20; ++n) PublishVersion(name, n);
  stop = true;
  for (auto& reader : readers) reader.join();
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0, mixed.load());
  // Without this, readers that failed every time would also show zero mixed answers.
  EXPECT_GT(whole.load(), 0);
  std::vector<SetVersion> versions;
  ASSERT_TRUE(ListSetVersions(name, &versions).ok());
  EXPECT_EQ(21, versions.back().version);  // the first and 20 more
}

TEST(PublishedSetThreadsTest, ThreadsWalkOneKeyRangeSetAtOnce) {
  spill_testing::SpillDirs dirs;
  const std::string name = dirs.Path("set");
  PublishVersion(name, 0, "KeyRangeSharding");
  std::unique_ptr<SSTable> set;
  ASSERT_TRUE(OpenPublishedSet(name, SSTable::ON_DISK, false, &set).ok());
  // Keys "key<i>" sort as text: [key1, key2) holds key1 and key10-key199.
  const int kInRange = 1 + 10 + 100;
  std::atomic<int> wrong(0);
  std::vector<std::thread> walkers;
  for (int t = 0; t < 4; ++t) {
    walkers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // In round 0 threads 1 and 3 go backwards while 0 and 2 go forwards; each thread then
        // alternates.
        const bool reverse = (round + t) % 2 == 1;
        std::unique_ptr<SSTable::Iterator> all(
            reverse ? set->NewReverseIterator() : set->NewIterator());
        int walked = 0;
        for (; !all->done(); all->Next()) ++walked;
        std::unique_ptr<SSTable::Iterator> some(
            MergedSSTable::NewRangeWalk(*set, "key1", "key2", true, reverse));
        int within = 0;
        for (; !some->done(); some->Next()) {
          const std::string key = some->key();
          // Filtered here because a range walk bounds the shards it enters, and entries of its
          // last shard past the far end may still come out.
          if (key >= "key1" && key < "key2") ++within;
        }
        if (walked != kKeys || within != kInRange || !all->status().ok() ||
            !some->status().ok()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& walker : walkers) walker.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace file
