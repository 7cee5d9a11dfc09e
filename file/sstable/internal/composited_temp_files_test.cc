// The temporary tables of the spilling builder: unique, short and never
// left behind, whatever the output paths and however the build ends.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(sstable_merge_fan_in);
DECLARE_int32(sstable_max_open_files);

namespace file {
namespace {

using spill_testing::Entries;
using spill_testing::ReadEntries;
using spill_testing::SpillDirs;

// Keys and values that belong to builder `id` only, in no key order.
Entries InputOf(int id, int n) {
  Entries input;
  for (int i = 0; i < n; ++i) {
    input.emplace_back("k" + std::to_string((i * 37) % n),
                       "b" + std::to_string(id) + "-" + std::to_string(i));
  }
  return input;
}

// The table a spilling builder with a batch of one entry must write: the
// entries sorted by key, then value.
Entries SortedModel(Entries input) {
  std::sort(input.begin(), input.end());
  return input;
}

// Lets `n` threads pass only together, so that their builders start in the
// same millisecond.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

// Builders in threads at once, pairs of them for the same output and for
// outputs whose "/" made "_" read the same (x/a_b and x_a/b): every table
// holds exactly its own entries.
TEST(SpillTempFilesTest, ConcurrentBuildersNeverShareTemporaryTables) {
  SpillDirs dirs;
  ASSERT_EQ(0, mkdir(dirs.Path("x").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dirs.Path("x_a").c_str(), 0755));
  const std::vector<std::string> outputs = {"x/a_b", "x_a/b", "x/c_d", "x_c_d",
                                            "x/e",   "x_e",   "x/g",   "x_g"};
  const int kEntries = 60;
  const int n = static_cast<int>(outputs.size());
  StartLine line(n);
  std::vector<bool> flushed(n, false);
  std::vector<std::thread> threads;
  for (int id = 0; id < n; ++id) {
    threads.emplace_back([&, id] {
      SSTableBuildOption option;
      option.SetPath(dirs.Path(outputs[id]));
      line.Arrive();
      CompositedSingleSSTableBuilder b(option, 1);
      bool ok = true;
      for (const auto& e : InputOf(id, kEntries))
        ok = ok && b.Add(e.first, e.second);
      flushed[id] = ok && b.Flush();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int id = 0; id < n; ++id) {
    SCOPED_TRACE(outputs[id]);
    EXPECT_TRUE(flushed[id]);
    Entries read;
    ASSERT_TRUE(ReadEntries(dirs.Path(outputs[id]), &read));
    EXPECT_EQ(SortedModel(InputOf(id, kEntries)), read);
  }
  EXPECT_TRUE(dirs.TmpFiles().empty());
  EXPECT_TRUE(dirs.TmpTables().empty());
}

// The last path component of `path`.
std::string LastComponent(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// An output name of 250 bytes in a directory of about 300: the spilling
// builder and the sorted one both write it, and no temporary name exceeds
// the file-name limit.
TEST(SpillTempFilesTest, LongOutputPathsBuild) {
  SpillDirs dirs;
  std::string dir = dirs.Path(std::string(150, 'd'));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  dir += "/" + std::string(150, 'e');
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string name(250, 'n');
  for (bool spill : {true, false}) {
    SCOPED_TRACE(spill);
    SSTableBuildOption option;
    option.SetPath(dir + "/" + name);
    const Entries input = InputOf(0, 20);
    std::unique_ptr<SSTableBuilder> b;
    if (spill) {
      b.reset(new CompositedSingleSSTableBuilder(option, 40));
    } else {
      b.reset(new SingleSSTableBuilder(option));
    }
    for (const auto& e : input) ASSERT_TRUE(b->Add(e.first, e.second));
    if (spill) {
      std::vector<std::string> names;
      ASSERT_GT(dirs.TmpTables(&names).size(), 1u);
      for (const std::string& temp : names) {
        EXPECT_LE(LastComponent(temp).size(), size_t{NAME_MAX}) << temp;
      }
    }
    ASSERT_TRUE(b->Flush());
    Entries read;
    ASSERT_TRUE(ReadEntries(dir + "/" + name, &read));
    EXPECT_EQ(SortedModel(input), read);
    EXPECT_EQ(std::vector<std::string>{name}, spill_testing::ListDir(dir));
    ASSERT_EQ(0, unlink((dir + "/" + name).c_str()));
  }
  EXPECT_TRUE(dirs.TmpFiles().empty());
}

// A build killed after spilling leaves no temporary table on disk.
TEST(SpillTempFilesTest, KilledBuildLeavesNoTemporaryTable) {
  SpillDirs dirs;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SSTableBuildOption option;
    option.SetPath(dirs.Path("killed.sst"));
    CompositedSingleSSTableBuilder b(option, 40);
    for (const auto& e : InputOf(0, 50)) {
      if (!b.Add(e.first, e.second)) _exit(1);
    }
    // Spilled, as named files or as tables held open.
    if (dirs.TmpTables().size() + dirs.TmpFiles().size() < 5) _exit(2);
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  EXPECT_EQ(std::vector<std::string>{}, dirs.TmpFiles());
  EXPECT_FALSE(spill_testing::PathExists(dirs.Path("killed.sst")));
}

// What the builder must write for `input` cut into batches at `batch` key
// and value bytes: each batch stably sorted by key, then the batches
// merged by key then value, a tie going to the earlier batch.
Entries BatchMergeModel(const Entries& input, int64 batch) {
  std::vector<Entries> batches(1);
  int64 bytes = 0;
  for (const auto& e : input) {
    batches.back().push_back(e);
    bytes += e.first.size() + e.second.size();
    if (bytes >= batch) {
      batches.emplace_back();
      bytes = 0;
    }
  }
  std::vector<size_t> pos(batches.size(), 0);
  for (Entries& b : batches) {
    std::stable_sort(
        b.begin(), b.end(),
        [](const Entries::value_type& x, const Entries::value_type& y) {
          return x.first < y.first;
        });
  }
  Entries out;
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < batches.size(); ++i) {
      if (pos[i] == batches[i].size()) continue;
      if (best < 0 || batches[i][pos[i]] < batches[best][pos[best]]) best = i;
    }
    if (best < 0) break;
    out.push_back(batches[best][pos[best]++]);
  }
  return out;
}

// Many batches merged with a small fan-in: the batches merged as they
// accumulate give byte for byte the table of one merge of all batches
// (equal keys across batches by value, within one in arrival order), hold
// fewer tables than the fan-in between entries and leave nothing behind.
TEST(SpillTempFilesTest, SmallFanInMergesInPasses) {
  SpillDirs dirs;
  const int saved = FLAGS_sstable_merge_fan_in;
  for (int keys : {30, 4}) {
    SCOPED_TRACE(keys);
    std::mt19937 rng(3);
    Entries input;
    for (int i = 0; i < 400; ++i) {
      // Few keys, values in no order: equal keys cross batches (and with
      // 4 keys, share them).
      input.emplace_back("k" + std::to_string(rng() % keys),
                         std::to_string(rng() % 1000));
    }
    const int64 batch = 40;  // About 6 entries: some 50 batches.
    std::string one_merge;   // The table of one merge of all batches.
    for (int fan_in : {1000, 2, 3, 7, 64}) {
      SCOPED_TRACE(fan_in);
      FLAGS_sstable_merge_fan_in = fan_in;
      SSTableBuildOption option;
      option.SetPath(dirs.Path("fan.sst"));
      CompositedSingleSSTableBuilder b(option, batch);
      for (const auto& e : input) ASSERT_TRUE(b.Add(e.first, e.second));
      if (fan_in > 50) {
        ASSERT_GT(dirs.TmpTables().size(), 40u);
      } else {
        ASSERT_LT(dirs.TmpTables().size(), static_cast<size_t>(fan_in));
      }
      ASSERT_TRUE(b.Flush());
      EXPECT_EQ(fan_in > 50, b.merge_counts().merges == 1);
      EXPECT_LE(b.merge_counts().widest, fan_in);
      Entries read;
      ASSERT_TRUE(ReadEntries(dirs.Path("fan.sst"), &read));
      EXPECT_EQ(BatchMergeModel(input, batch), read);
      const std::string bytes =
          base::testing_util::ReadFile(dirs.Path("fan.sst"));
      if (fan_in == 1000) one_merge = bytes;
      EXPECT_EQ(one_merge, bytes);
      EXPECT_TRUE(dirs.TmpFiles().empty());
      EXPECT_TRUE(dirs.TmpTables().empty());
    }
  }
  FLAGS_sstable_merge_fan_in = saved;
}

// In a child allowed 24 more open files than it holds once its batches
// are written (at most `fan_in`, about 80 with a fan-in of 1000): a merge
// of all of them at once needs one more descriptor per table than are
// left, a merge of `fan_in` about `fan_in` more. Exits 0 when the build
// succeeds with the right table.
void BuildUnderFileLimit(const SpillDirs& dirs, int fan_in) {
  FLAGS_sstable_merge_fan_in = fan_in;
  FLAGS_sstable_max_open_files = 1000;  // the fan-in alone decides
  Entries input = InputOf(0, 300);
  const int64 batch = 40;  // 3 or 4 entries: about 80 batches.
  SSTableBuildOption option;
  option.SetPath(dirs.Path("limited.sst"));
  CompositedSingleSSTableBuilder b(option, batch);
  for (const auto& e : input) {
    if (!b.Add(e.first, e.second)) _exit(1);
  }
  const size_t open_now = spill_testing::ListDir("/proc/self/fd").size();
  const rlim_t limit = open_now + 24;
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
  if (!b.Flush()) _exit(3);
  Entries read;
  if (!ReadEntries(dirs.Path("limited.sst"), &read)) _exit(4);
  _exit(read == SortedModel(input) ? 0 : 5);
}

TEST(SpillTempFilesTest, SmallFanInBoundsOpenFiles) {
  SpillDirs dirs;
  EXPECT_EXIT(BuildUnderFileLimit(dirs, 8), ::testing::ExitedWithCode(0), "");
  // All at once does not fit: the view's files beyond the limit are closed
  // when idle and reopened through the batches' descriptors, which stay
  // open until the merge ends.
  EXPECT_EXIT(BuildUnderFileLimit(dirs, 1000), ::testing::ExitedWithCode(0),
              "");
}

// In a child allowed 64 open files (and the budget of open table files
// that limit gives a process by default, a quarter of it), a build of 5,000
// one-entry batches: the batches are merged as they accumulate, so the
// build holds a bounded number of descriptors however many batches it
// writes. Exits 0 when the build succeeds with the right table.
void BuildThousandsOfBatchesUnderSixtyFourFiles(const SpillDirs& dirs) {
  struct rlimit rl = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
  FLAGS_sstable_max_open_files = 16;
  std::mt19937 rng(5);
  Entries input;
  for (int i = 0; i < 5000; ++i) {
    // Equal keys in many batches, values in no order.
    input.emplace_back("k" + std::to_string(rng() % 700),
                       std::to_string(rng() % 100));
  }
  SSTableBuildOption option;
  option.SetPath(dirs.Path("many.sst"));
  CompositedSingleSSTableBuilder b(option, 1);  // a batch per entry
  for (const auto& e : input) {
    if (!b.Add(e.first, e.second)) _exit(1);
  }
  if (!b.Flush()) _exit(3);
  Entries read;
  if (!ReadEntries(dirs.Path("many.sst"), &read)) _exit(4);
  _exit(read == BatchMergeModel(input, 1) ? 0 : 5);
}

TEST(SpillTempFilesTest, ThousandsOfBatchesBuildUnderSixtyFourFiles) {
  SpillDirs dirs;
  EXPECT_EXIT(BuildThousandsOfBatchesUnderSixtyFourFiles(dirs),
              ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(dirs.TmpFiles().empty());
}

// About 20 batches with a fan-in of 4 and a budget of 4 open table files:
// the build succeeds, never holds more than 3 batches between entries, and
// no merge reads more than 4 tables.
TEST(SpillTempFilesTest, MergesNeverReadMoreThanTheFanIn) {
  SpillDirs dirs;
  const int saved_fan_in = FLAGS_sstable_merge_fan_in;
  const int saved_budget = FLAGS_sstable_max_open_files;
  FLAGS_sstable_merge_fan_in = 4;
  FLAGS_sstable_max_open_files = 4;
  const Entries input = InputOf(0, 60);
  const int64 batch = 20;  // 3 entries: 20 batches
  SSTableBuildOption option;
  option.SetPath(dirs.Path("four.sst"));
  CompositedSingleSSTableBuilder b(option, batch);
  size_t most_held = 0;
  for (const auto& e : input) {
    ASSERT_TRUE(b.Add(e.first, e.second));
    most_held = std::max(most_held, dirs.TmpTables().size());
  }
  EXPECT_EQ(3u, most_held);
  ASSERT_TRUE(b.Flush());
  const CompositedSingleSSTableBuilder::MergeCounts& counts = b.merge_counts();
  EXPECT_EQ(4, counts.widest);
  // Intermediate merges, then the final one.
  EXPECT_GE(counts.merges, 6);
  EXPECT_GT(counts.rewritten, static_cast<int64>(input.size()));
  Entries read;
  ASSERT_TRUE(ReadEntries(dirs.Path("four.sst"), &read));
  EXPECT_EQ(BatchMergeModel(input, batch), read);
  EXPECT_TRUE(dirs.TmpFiles().empty());
  EXPECT_TRUE(dirs.TmpTables().empty());
  FLAGS_sstable_merge_fan_in = saved_fan_in;
  FLAGS_sstable_max_open_files = saved_budget;
}

}  // namespace
}  // namespace file
