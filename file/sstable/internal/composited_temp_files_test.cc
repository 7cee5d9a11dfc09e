// The temporary tables of the spilling builder: unique, short and never
// left behind, whatever the output paths and however the build ends.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/sstable_builder.h"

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

}  // namespace
}  // namespace file
