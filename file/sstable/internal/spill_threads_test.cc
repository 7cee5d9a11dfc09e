// The spilling builder with several build threads: each full batch is
// sorted and written by a thread of its own while the next batch fills,
// the table and the merges of temporary tables are those of one thread, a
// failed write in that thread fails the build cleanly, and the fan-in still
// bounds the open files.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/background_spill.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/internal/walk_ahead.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(sstable_merge_fan_in);
DECLARE_int32(sstable_max_open_files);

namespace file {
namespace {

using spill_testing::Entries;
using spill_testing::SpillDirs;
using sstable::BackgroundSpill;

// Entries with keys repeated across batches and values in no order.
Entries MakeInput(int n) {
  std::mt19937 rng(7);
  Entries input;
  for (int i = 0; i < n; ++i) {
    input.emplace_back("k" + std::to_string(rng() % (n / 3)),
                       std::string(rng() % 40, 'a' + rng() % 26));
  }
  return input;
}

// Batches that `input` fills up to `batch` bytes (the last, partial one
// not counted).
int FullBatches(const Entries& input, int64 batch) {
  int full = 0;
  int64 bytes = 0;
  for (const auto& e : input) {
    bytes += e.first.size() + e.second.size();
    if (bytes >= batch) {
      ++full;
      bytes = 0;
    }
  }
  return full;
}

SSTableBuildOption OptionFor(const std::string& path, int threads) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(Compression_Codec::kSnappy);
  option.SetBlockSize(512);
  option.SetBuildThreads(threads);
  return option;
}

// Everything under the scratch directory: temporary tables (named, or
// unlinked and held open) and files beside the output.
std::vector<std::string> Leftovers(const SpillDirs& dirs) {
  std::vector<std::string> left = dirs.TmpFiles();
  for (const std::string& f : dirs.TmpTables()) left.push_back(f);
  for (const std::string& f : spill_testing::ListDir(dirs.Path(""))) {
    if (f != "tmp") left.push_back(f);
  }
  return left;
}

struct Built {
  std::string bytes;
  CompositedSingleSSTableBuilder::MergeCounts merges;
  int64 off_thread = 0;   // batches written by a spill's own thread
  int64 walks_ahead = 0;  // merges walked by a thread of their own
};

Built Build(const SpillDirs& dirs, const Entries& input, int64 batch,
            int threads) {
  Built built;
  const std::string path = dirs.Path("t" + std::to_string(threads));
  const int64 before = BackgroundSpill::OffThreadCount();
  const int64 walks_before = sstable::WalksAhead();
  CompositedSingleSSTableBuilder b(OptionFor(path, threads), batch);
  b.AddMetaData("m", "v");
  for (const auto& e : input) EXPECT_TRUE(b.Add(e.first, e.second));
  EXPECT_TRUE(b.Flush()) << b.status().message();
  built.off_thread = BackgroundSpill::OffThreadCount() - before;
  built.walks_ahead = sstable::WalksAhead() - walks_before;
  built.merges = b.merge_counts();
  built.bytes = base::testing_util::ReadFile(path);
  EXPECT_TRUE(dirs.TmpFiles().empty());
  EXPECT_TRUE(dirs.TmpTables().empty());
  return built;
}

// With a fan-in of 4 and about 70 batches, every thread count writes the
// bytes of one thread after the same merges; with several threads every
// full batch is written off the calling thread (the last, at Flush, by
// the caller) and every merge is walked by a thread of its own; with one
// thread neither.
TEST(SpillThreadsTest, SameTableAndMergesForEveryThreadCount) {
  FLAGS_sstable_merge_fan_in = 4;
  SpillDirs dirs;
  FLAGS_codec = "lzo";
  const Entries input = MakeInput(3000);
  const int64 batch = 1000;
  const int full = FullBatches(input, batch);
  ASSERT_LT(60, full);
  const Built one = Build(dirs, input, batch, 1);
  EXPECT_EQ(0, one.off_thread);
  EXPECT_EQ(0, one.walks_ahead);
  EXPECT_LT(10, one.merges.merges);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const Built n = Build(dirs, input, batch, threads);
    EXPECT_EQ(one.bytes, n.bytes);
    EXPECT_EQ(one.merges.merges, n.merges.merges);
    EXPECT_EQ(one.merges.widest, n.merges.widest);
    EXPECT_EQ(one.merges.rewritten, n.merges.rewritten);
    EXPECT_EQ(full, n.off_thread);
    EXPECT_EQ(n.merges.merges, n.walks_ahead);
  }
  FLAGS_sstable_merge_fan_in = 64;
}

// The merged entries of several batches, handed over from the walking
// thread in many buffers, reach FlushEntries' sink in order and all of
// them, also when the walk is ahead by every buffer (the sink waits at the
// first entry); a sink that refuses an entry in the second buffer stops
// the walk there, and the batches are removed.
TEST(SpillThreadsTest, WalkAheadHandsEveryEntryOverInOrder) {
  SpillDirs dirs;
  Entries input;
  for (int i = 0; i < 20000; ++i) {
    input.emplace_back("key" + std::to_string(100000 + (i * 7) % 20000),
                       std::string(100, 'v'));
  }
  for (int refuse_at : {-1, 2000}) {
    SCOPED_TRACE(refuse_at);
    CompositedSingleSSTableBuilder b(OptionFor(dirs.Path("w.sst"), 2), 500000);
    for (const auto& e : input) ASSERT_TRUE(b.Add(e.first, e.second));
    int seen = 0;
    std::string last;
    bool ordered = true;
    const bool walked = b.FlushEntries(
        [&](const base::StringPiece& key, const base::StringPiece& value) {
          if (seen == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          if (seen == refuse_at) return false;
          ordered = ordered && last < key.as_string() && value.size() == 100;
          last = key.as_string();
          ++seen;
          return true;
        });
    EXPECT_EQ(refuse_at < 0, walked);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(refuse_at < 0 ? 20000 : refuse_at, seen);
    EXPECT_TRUE(Leftovers(dirs).empty());
  }
}

// Holds the first batch's write back until released (at most five
// seconds), recording that it started and whether it was released.
struct HeldWrite {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  bool ended = false;

  void Hold() {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
    ended = true;
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5),
                       [this] { return started; });
  }
  bool Started() {
    std::lock_guard<std::mutex> lock(mu);
    return started;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The Add that fills a batch returns while that batch's write is still
// held back in its thread, and the next entries are taken meanwhile.
TEST(SpillThreadsTest, NextBatchFillsWhileThePreviousIsWritten) {
  SpillDirs dirs;
  HeldWrite held;
  BackgroundSpill::SetStartHookForTesting([&held] { held.Hold(); });
  const std::string path = dirs.Path("held.sst");
  CompositedSingleSSTableBuilder b(OptionFor(path, 2), 100);
  for (int i = 0; i < 9; ++i) {  // 99 bytes: the batch is not full
    ASSERT_TRUE(b.Add("key" + std::to_string(i), std::string(7, 'v')));
  }
  EXPECT_FALSE(held.Started());
  ASSERT_TRUE(b.Add("key9", "v"));  // 104 bytes: the batch is full
  ASSERT_TRUE(held.WaitStarted());
  for (int i = 10; i < 15; ++i) {
    ASSERT_TRUE(b.Add("key" + std::to_string(i), "v"));
  }
  EXPECT_FALSE(held.Ended());
  held.Release();
  EXPECT_TRUE(b.Flush()) << b.status().message();
  BackgroundSpill::SetStartHookForTesting(nullptr);
  Entries read;
  ASSERT_TRUE(spill_testing::ReadEntries(path, &read));
  EXPECT_EQ(15u, read.size());
}

// In a child under a file-size limit that a batch's table exceeds: the
// write fails in the spill's thread, and the build fails with its reason
// at a later Add (b) or at Flush (c), leaving nothing behind. Exits 0 when
// both do.
void FailInBackground(const SpillDirs& dirs) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {100000, 100000};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
  FLAGS_codec = "none";
  const std::string value(100, 'v');
  const int64 before = BackgroundSpill::OffThreadCount();
  {
    CompositedSingleSSTableBuilder b(OptionFor(dirs.Path("b.sst"), 3), 200000);
    int refused = -1;
    for (int i = 0; i < 5000 && refused < 0; ++i) {
      if (!b.Add("key" + std::to_string(100000 + i), value)) refused = i;
    }
    // The first batch closes at entry 1834; its failure stops a later Add.
    if (refused <= 1834) _exit(11);
    if (b.status().message().find("File too large") == std::string::npos) {
      _exit(12);
    }
    if (b.Flush()) _exit(13);
  }
  if (BackgroundSpill::OffThreadCount() != before + 1) _exit(14);
  if (!Leftovers(dirs).empty()) _exit(15);
  {
    CompositedSingleSSTableBuilder c(OptionFor(dirs.Path("c.sst"), 3), 200000);
    for (int i = 0; i < 1835; ++i) {
      if (!c.Add("key" + std::to_string(100000 + i), value)) _exit(16);
    }
    if (c.Flush()) _exit(17);
    if (c.status().message().find("File too large") == std::string::npos) {
      _exit(18);
    }
  }
  _exit(Leftovers(dirs).empty() ? 0 : 19);
}

TEST(SpillThreadsTest, FailedBackgroundWriteFailsTheBuild) {
  SpillDirs dirs;
  EXPECT_EXIT(FailInBackground(dirs), ::testing::ExitedWithCode(0),
              "File too large");
}

// In a child allowed 24 descriptors more than it holds, a build of about
// 70 batches with a fan-in of 4 and three threads succeeds: a merge never
// reads a batch still being written, and the fan-in bounds the tables.
void BuildUnderFileLimit(const SpillDirs& dirs) {
  FLAGS_sstable_merge_fan_in = 4;
  FLAGS_sstable_max_open_files = 1000;
  const Entries input = MakeInput(3000);
  const std::string path = dirs.Path("limited.sst");
  CompositedSingleSSTableBuilder b(OptionFor(path, 3), 1000);
  const rlim_t limit = spill_testing::ListDir("/proc/self/fd").size() + 24;
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
  for (const auto& e : input) {
    if (!b.Add(e.first, e.second)) _exit(3);
  }
  if (!b.Flush()) _exit(4);
  if (b.merge_counts().widest > 4) _exit(5);
  Entries read;
  if (!spill_testing::ReadEntries(path, &read)) _exit(6);
  _exit(read.size() == input.size() ? 0 : 7);
}

TEST(SpillThreadsTest, FanInBoundsOpenFiles) {
  SpillDirs dirs;
  EXPECT_EXIT(BuildUnderFileLimit(dirs), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace file
