#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(on_disk_sstable_block_cache);

namespace file {
namespace {

using spill_testing::Entries;
using spill_testing::PathExists;
using spill_testing::ReadEntries;
using spill_testing::SpillDirs;
using spill_testing::Trailer;

typedef std::pair<std::string, std::string> Entry;

// A field of /proc/self/status in KiB, or -1.
long long ResidentKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) == 0) {
      return atoll(line.c_str() + field.size());
    }
  }
  return -1;
}

bool KeyLess(const Entry& a, const Entry& b) { return a.first < b.first; }

// What the spilling builder must write: the input cut into batches where
// the key and value bytes reach `batch`, each batch stably sorted by key,
// the batches merged by key then value. Pairs with an empty key and an
// empty value are never stored.
Entries SpillModel(const Entries& input, int64 batch) {
  std::vector<Entries> batches(1);
  int64 bytes = 0;
  for (const Entry& e : input) {
    batches.back().push_back(e);
    bytes += e.first.size() + e.second.size();
    if (bytes >= batch) {
      batches.emplace_back();
      bytes = 0;
    }
  }
  std::vector<size_t> pos(batches.size(), 0);
  for (Entries& b : batches) std::stable_sort(b.begin(), b.end(), KeyLess);
  Entries out;
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < batches.size(); ++i) {
      if (pos[i] == batches[i].size()) continue;
      if (best < 0 || batches[i][pos[i]] < batches[best][pos[best]]) best = i;
    }
    if (best < 0) break;
    const Entry& e = batches[best][pos[best]++];
    if (!e.first.empty() || !e.second.empty()) out.push_back(e);
  }
  return out;
}

class SpillingBuilderTest : public ::testing::Test {
 protected:
  SSTableBuildOption Option(const std::string& name, int codec = 2,
                            int block_size = 65536) const {
    SSTableBuildOption option;
    option.SetPath(dirs_.Path(name));
    option.SetCompressionCodec(codec);
    option.SetBlockSize(block_size);
    return option;
  }

  // Adds `input` to a new builder and flushes it.
  bool Build(const SSTableBuildOption& option, int64 batch,
             const Entries& input) {
    CompositedSingleSSTableBuilder b(option, batch);
    for (const Entry& e : input) {
      if (!b.Add(e.first, e.second)) return false;
    }
    return b.Flush();
  }

  SpillDirs dirs_;
};

// The batch-size examples: how many temporary tables exist before Flush,
// and the exact final table.
TEST_F(SpillingBuilderTest, BatchSizeExamples) {
  const struct {
    int64 batch;
    Entries input;
    size_t spilled;
    Entries expected;
  } cases[] = {
      {8,
       {{"b", "12345"}, {"a", "1"}, {"c", "2"}},
       1,
       {{"a", "1"}, {"b", "12345"}, {"c", "2"}}},
      {1,
       {{"b", "12345"}, {"a", "1"}, {"c", "2"}},
       3,
       {{"a", "1"}, {"b", "12345"}, {"c", "2"}}},
      {4,
       {{"k", "5"}, {"k", "1"}, {"k", "3"}},
       1,
       {{"k", "3"}, {"k", "5"}, {"k", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    {
      CompositedSingleSSTableBuilder b(Option("unflushed.sst"), c.batch);
      for (const Entry& e : c.input) ASSERT_TRUE(b.Add(e.first, e.second));
      EXPECT_EQ(c.spilled, dirs_.TmpTables().size());
      // Held by descriptor only: no name for a killed process to leave.
      EXPECT_TRUE(dirs_.TmpFiles().empty());
    }
    // Destroyed without Flush: no table, and its temporary tables are gone.
    EXPECT_FALSE(PathExists(dirs_.Path("unflushed.sst")));
    EXPECT_TRUE(dirs_.TmpTables().empty());
    EXPECT_TRUE(dirs_.TmpFiles().empty());
    ASSERT_TRUE(Build(Option("t.sst"), c.batch, c.input));
    Entries read;
    ASSERT_TRUE(ReadEntries(dirs_.Path("t.sst"), &read));
    EXPECT_EQ(c.expected, read);
    EXPECT_EQ(c.expected, SpillModel(c.input, c.batch));
    EXPECT_TRUE(dirs_.TmpFiles().empty());
    EXPECT_TRUE(dirs_.TmpTables().empty());
  }
}

// Random input over batch size x temporary codec x final codec x key mix
// against the model; the final table takes the caller's codec and block
// size and nothing is left behind.
TEST_F(SpillingBuilderTest, RandomInputMatchesModel) {
  const struct {
    int64 batch;
    const char* temp_codec;
    int codec;
    int block_size;
  } cases[] = {{0, "none", 2, 100},       {700, "lzo", 4, 1024},
               {700, "zlib", 0, 0},       {5000, "none", 1, 65536},
               {5000, "snappy", 2, 4096}, {1 << 30, "lzo", 2, 1024}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (bool dups : {false, true}) {
      SCOPED_TRACE(std::to_string(c.batch) + c.temp_codec +
                   std::to_string(dups));
      FLAGS_codec = c.temp_codec;
      Entries input;
      for (int i = 0; i < (c.batch == 0 ? 150 : 600); ++i) {
        std::string key = "k" + std::to_string(rng() % (dups ? 40 : 100000));
        if (rng() % 50 == 0) key.clear();
        input.emplace_back(key, std::string(rng() % 80, 'a' + rng() % 26));
      }
      ASSERT_TRUE(
          Build(Option("r.sst", c.codec, c.block_size), c.batch, input));
      Entries read;
      ASSERT_TRUE(ReadEntries(dirs_.Path("r.sst"), &read));
      EXPECT_EQ(SpillModel(input, c.batch), read);
      EXPECT_EQ(c.codec, Trailer(dirs_.Path("r.sst")).codec);
      EXPECT_TRUE(dirs_.TmpFiles().empty());
      EXPECT_TRUE(dirs_.TmpTables().empty());
      EXPECT_FALSE(PathExists(dirs_.Path("r.sst.sstmp")));
    }
  }
}

TEST_F(SpillingBuilderTest, RepeatedMetadataKeyKeepsTheLastValue) {
  CompositedSingleSSTableBuilder b(Option("m.sst"), 4);
  b.AddMetaData("owner", "first");
  ASSERT_TRUE(b.Add("a", "1234"));
  b.AddMetaData("owner", "second");
  b.AddMetaData("other", "x");
  ASSERT_TRUE(b.Flush());
  std::unique_ptr<SSTable> t(
      SSTable::Open(dirs_.Path("m.sst"), SSTable::ON_DISK));
  ASSERT_TRUE(t != nullptr);
  EXPECT_EQ("second", t->GetMetaData("owner"));
  EXPECT_EQ("x", t->GetMetaData("other"));
}

// Temporary tables: named from the prefix flag and the output path with
// "/" made "_", written with the codec flag (unknown names: uncompressed)
// and 64 KiB blocks whatever the caller's options.
TEST_F(SpillingBuilderTest, TemporaryTablesFollowTheFlags) {
  const struct {
    const char* flag;
    int codec;
  } cases[] = {{"snappy", 2}, {"lzo", 0}, {"zlib", 1}, {"none", 2}};
  std::string prefix = FLAGS_tmp_dir_and_prefix + dirs_.Path("o.sst");
  std::replace(prefix.begin() + FLAGS_tmp_dir_and_prefix.size(), prefix.end(),
               '/', '_');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    FLAGS_codec = c.flag;
    CompositedSingleSSTableBuilder b(Option("o.sst", 4, 0), 200000);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          b.Add("key" + std::to_string(100000 + i), std::string(110, 'v')));
    }
    std::vector<std::string> names;
    const std::vector<std::string> tables = dirs_.TmpTables(&names);
    ASSERT_EQ(1u, tables.size());
    const std::string temp = tables[0];
    EXPECT_EQ(0u, names[0].find(prefix + "_")) << names[0];
    const spill_testing::TrailerFields trailer = Trailer(temp);
    EXPECT_EQ(c.codec, trailer.codec);
    // About 200 KB of items in blocks of at least 64 KiB.
    EXPECT_GE(trailer.index_count, 3);
    EXPECT_LE(trailer.index_count, 4);
  }
}

TEST_F(SpillingBuilderTest, BuildWithoutEntriesWritesNothing) {
  CompositedSingleSSTableBuilder b(Option("none.sst"), 10);
  b.AddMetaData("k", "v");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Flush());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("flush with no data")) << log;
  EXPECT_EQ(std::string::npos, log.find("delete file failed")) << log;
  EXPECT_FALSE(PathExists(dirs_.Path("none.sst")));
  EXPECT_TRUE(dirs_.TmpFiles().empty());
}

// A pair with an empty key and value is not stored by a table, so it never
// makes a temporary table of its own: not with a batch size of 0 (every
// entry spills), nor as the only entry of the last batch.
TEST_F(SpillingBuilderTest, EmptyPairsMakeNoTemporaryTable) {
  const struct {
    int64 batch;
    Entries input;
  } kCases[] = {
      {0, {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {1, {{"a", "1"}, {"", ""}}},
      {-1, {{"", ""}, {"", ""}, {"b", "2"}, {"", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.batch);
    ASSERT_TRUE(Build(Option("pairs.sst"), c.batch, c.input));
    Entries read;
    ASSERT_TRUE(ReadEntries(dirs_.Path("pairs.sst"), &read));
    EXPECT_EQ(SpillModel(c.input, c.batch), read);
    EXPECT_TRUE(dirs_.TmpFiles().empty());
  }
}

TEST_F(SpillingBuilderTest, MisuseDies) {
  CompositedSingleSSTableBuilder b(Option("once.sst"), 2);
  ASSERT_TRUE(b.Add("a", "1"));
  ASSERT_TRUE(b.Add("b", "2"));
  ASSERT_TRUE(b.Flush());
  EXPECT_FALSE(b.Add("c", "3"));
  EXPECT_DEATH(b.Flush(), "Check failed: !flushed_. do not flush twice!");
  EXPECT_DEATH(CompositedSingleSSTableBuilder(SSTableBuildOption(), 10),
               "Check failed: !option_.GetPath\\(\\).empty\\(\\). ");
}

// ------------------------------------------------------------- failures

// Temporary files left anywhere in the scratch directories, or still held
// open.
std::vector<std::string> Leftovers(const SpillDirs& dirs) {
  std::vector<std::string> left = dirs.TmpFiles();
  for (const std::string& f : dirs.TmpTables()) left.push_back(f);
  for (const std::string& f : spill_testing::ListDir(dirs.Path(""))) {
    if (f != "tmp") left.push_back(f);
  }
  return left;
}

TEST_F(SpillingBuilderTest, BatchWriteFailureFailsAddAndFlush) {
  FLAGS_tmp_dir_and_prefix = dirs_.Path("missing/spill");
  CompositedSingleSSTableBuilder b(Option("out.sst"), 8);
  EXPECT_TRUE(b.Add("a", "123"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Add("b", "123"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("no free name for a temporary table"))
      << log;
  EXPECT_FALSE(b.Add("c", "1"));
  EXPECT_FALSE(b.Flush());
  EXPECT_TRUE(Leftovers(dirs_).empty());
}

TEST_F(SpillingBuilderTest, FinalTableWriteFailureRemovesEverything) {
  SSTableBuildOption option = Option("x");
  option.SetPath(dirs_.Path("missing/out.sst"));
  CompositedSingleSSTableBuilder b(option, 8);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(b.Add("k" + std::to_string(i), "value"));
  }
  EXPECT_FALSE(dirs_.TmpTables().empty());
  EXPECT_FALSE(b.Flush());
  EXPECT_TRUE(Leftovers(dirs_).empty());
}

// In a child under a file-size limit that the temporary tables fit but the
// final table does not: Flush fails and nothing is left behind.
void SpillUnderLimit(const SpillDirs& dirs) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {300000, 300000};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) exit(10);
  FLAGS_codec = "none";
  SSTableBuildOption option;
  option.SetPath(dirs.Path("big.sst"));
  CompositedSingleSSTableBuilder b(option, 100000);
  for (int i = 0; i < 6000; ++i) {
    if (!b.Add("key" + std::to_string(100000 + i), std::string(100, 'v'))) {
      exit(11);
    }
  }
  if (b.Flush()) exit(12);
  exit(Leftovers(dirs).empty() ? 0 : 13);
}

TEST_F(SpillingBuilderTest, FinalTableWriteFailureMidWayRemovesEverything) {
  EXPECT_EXIT(SpillUnderLimit(dirs_), ::testing::ExitedWithCode(0),
              "fwrite error");
}

// Damages the first temporary table after it is written: its second data
// block (magic overwritten) or the whole file (emptied).
void DamageFirstTempTable(const SpillDirs& dirs, bool empty_it) {
  const std::string path = dirs.TmpTables()[0];
  if (empty_it) {
    ASSERT_EQ(0, truncate(path.c_str(), 0));
    return;
  }
  const std::string bytes = base::testing_util::ReadFile(path);
  const int64 index_offset = Trailer(path).index_offset;
  ASSERT_GT(index_offset, 0);
  sstable::DataIndex index;
  ASSERT_TRUE(index.FromString(
      bytes.substr(index_offset, bytes.size() - 60 - index_offset)));
  ASSERT_GE(index.GetBlockSize(), 2);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(index.GetOffset(1));
  f.write("XXXXXXXX", 8);
}

TEST_F(SpillingBuilderTest, UnreadableTemporaryTableFailsTheMerge) {
  FLAGS_codec = "none";
  for (bool empty_it : {false, true}) {
    SCOPED_TRACE(empty_it);
    CompositedSingleSSTableBuilder b(Option("out.sst"), 300000);
    for (int i = 0; i < 6000; ++i) {
      ASSERT_TRUE(b.Add("key" + std::to_string(100000 + i * 7 % 6000),
                        std::string(100, 'v')));
    }
    ASSERT_EQ(2u, dirs_.TmpTables().size());
    DamageFirstTempTable(dirs_, empty_it);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b.Flush());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find(empty_it ? "error open sstable!"
                                : "merge of the temporary tables of"))
        << log;
    EXPECT_TRUE(Leftovers(dirs_).empty());
  }
}

// Occupies every temporary name without a counter that could be made in
// the next `ms` milliseconds for `basename` in this process.
void OccupyTempNames(const std::string& basename, int ms) {
  timeval now;
  gettimeofday(&now, nullptr);
  const int64 start = now.tv_sec * 1000LL + now.tv_usec / 1000;
  for (int64 t = start; t < start + ms; ++t) {
    const time_t secs = static_cast<time_t>(t / 1000);
    tm utc;
    gmtime_r(&secs, &utc);
    char name[64];
    snprintf(name, sizeof(name), "_%04d%02d%02d%02d%02d%02d%03d%05d",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec, static_cast<int>(t % 1000),
             static_cast<int>(getpid()));
    std::ofstream(basename + name) << "taken";
  }
}

// Makes the first temporary table (uncompressed) read as a valid table one
// data block shorter: the last block's bytes and index entry go, the file
// info moves up, and the trailer counts one block and its entries less.
void ShortenFirstTempTable(const SpillDirs& dirs) {
  const std::string path = dirs.TmpTables()[0];
  const std::string bytes = base::testing_util::ReadFile(path);
  sstable::FileTrailer trailer;
  ASSERT_TRUE(trailer.FromString(bytes.substr(bytes.size() - 60)));
  const int64 info_offset = trailer.file_info_offset();
  const int64 index_offset = trailer.data_index_offset();
  sstable::DataIndex index, shorter;
  ASSERT_TRUE(index.FromString(
      bytes.substr(index_offset, bytes.size() - 60 - index_offset)));
  const int n = index.GetBlockSize();
  ASSERT_GE(n, 2);
  for (int i = 0; i + 1 < n; ++i) {
    const int64 stored = index.GetOffset(i + 1) - index.GetOffset(i);
    shorter.AddDataBlockInfo(stored, int64{index.GetDataSize(i)},
                             base::StringPiece(index.GetKey(i)));
  }
  const int64 cut = index.GetOffset(n - 1);
  sstable::DataBlock last(Compression_Codec::kUnCompress);
  ASSERT_TRUE(last.FromString(bytes.substr(cut, info_offset - cut)));
  const std::string info =
      bytes.substr(info_offset, index_offset - info_offset);
  trailer.set_file_info_offset(cut);
  trailer.set_data_index_offset(cut + info.size());
  trailer.set_data_index_count(n - 1);
  trailer.set_entry_count(trailer.entry_count() - last.GetDataItemSize());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes.substr(0, cut) << info << shorter.ToString() << trailer.ToString();
}

// A temporary table that lost entries but still reads as a table: the
// merge reads fewer entries than were added, and Flush fails instead of
// writing a short table.
TEST_F(SpillingBuilderTest, ShortTemporaryTableFailsTheFlush) {
  FLAGS_codec = "none";
  CompositedSingleSSTableBuilder b(Option("out.sst"), 300000);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(b.Add("key" + std::to_string(100000 + i * 7 % 6000),
                      std::string(100, 'v')));
  }
  ASSERT_EQ(2u, dirs_.TmpTables().size());
  ShortenFirstTempTable(dirs_);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Flush());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("entries instead of 6000")) << log;
  EXPECT_FALSE(PathExists(dirs_.Path("out.sst")));
  EXPECT_TRUE(Leftovers(dirs_).empty());
}

// Names that are taken (here by files of another kind) are never written
// into: the builder takes other names and the files keep their bytes.
TEST_F(SpillingBuilderTest, TakenTemporaryNamesAreLeftAlone) {
  std::string base = dirs_.Path("n.sst");
  std::replace(base.begin(), base.end(), '/', '_');
  base = FLAGS_tmp_dir_and_prefix + base;
  CompositedSingleSSTableBuilder b(Option("n.sst"), 4);
  OccupyTempNames(base, 3000);
  const std::vector<std::string> taken = dirs_.TmpFiles();
  ASSERT_TRUE(b.Add("key", "value"));
  ASSERT_TRUE(b.Add("a", "1234"));
  ASSERT_TRUE(b.Flush());
  Entries read;
  ASSERT_TRUE(ReadEntries(dirs_.Path("n.sst"), &read));
  EXPECT_EQ(Entries({{"a", "1234"}, {"key", "value"}}), read);
  EXPECT_EQ(taken, dirs_.TmpFiles());
  for (const std::string& f : taken) {
    EXPECT_EQ("taken", base::testing_util::ReadFile(dirs_.TmpDir() + "/" + f));
  }
}

// ------------------------------------------------------------- memory

// Peak resident memory above the level at the start, in bytes, of a build
// of `batches` times `batch` bytes through the spilling builder, with the
// flag on_disk_sstable_block_cache at `cache_flag` (its default when
// negative); -1 when the peak cannot be reset. Runs in a child process.
long long MeasureSpillPeak(const std::string& path, int64 batch, int batches,
                           int cache_flag) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (cache_flag >= 0) FLAGS_on_disk_sstable_block_cache = cache_flag;
    long long result = -1;
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    const long long before = ResidentKiB("VmRSS:");
    if (reset && before > 0) {
      SSTableBuildOption option;
      option.SetPath(path);
      CompositedSingleSSTableBuilder b(option, batch);
      std::mt19937 rng(1);
      std::string value(100, 'v');
      const int n = static_cast<int>(batch * batches / 116) + 1;
      char key[32];
      bool ok = true;
      for (int i = 0; ok && i < n; ++i) {
        snprintf(key, sizeof(key), "key%013u", static_cast<unsigned>(rng()));
        for (int j = 0; j < 20; ++j) value[j] = 'a' + rng() % 26;
        ok = b.Add(key, value);
      }
      ok = ok && b.Flush();
      result = ok ? (ResidentKiB("VmHWM:") - before) * 1024 : -2;
    }
    if (write(fds[1], &result, sizeof(result)) != sizeof(result)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long long result = -1;
  if (read(fds[0], &result, sizeof(result)) != sizeof(result)) result = -3;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

TEST_F(SpillingBuilderTest, PeakMemoryStaysNearOneBatch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers change the memory picture";
#endif
  const int64 batch = 8 << 20;
  const long long peak = MeasureSpillPeak(dirs_.Path("big.sst"), batch, 4, 4);
  if (peak == -1) GTEST_SKIP() << "cannot reset the peak resident size";
  ASSERT_GE(peak, 0) << "build failed";
  // One batch of entries with the sorted builder's per-entry overhead; the
  // whole input (32 MiB and more) would not fit.
  EXPECT_LT(peak, 2 * batch + (4 << 20)) << peak;
  std::unique_ptr<SSTable> t(
      SSTable::Open(dirs_.Path("big.sst"), SSTable::ON_DISK));
  ASSERT_TRUE(t != nullptr);
  EXPECT_EQ(4 * batch / 116 + 1, t->EntryCount());
}

// With the default flags (128 cached blocks per table) the merge still
// caches only a few blocks of each temporary table: 16 tables of 2 MiB
// cached whole would take 32 MiB.
TEST_F(SpillingBuilderTest, MergeCachesFewBlocksWhateverTheFlag) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers change the memory picture";
#endif
  const int64 batch = 2 << 20;
  const long long peak =
      MeasureSpillPeak(dirs_.Path("many.sst"), batch, 16, -1);
  if (peak == -1) GTEST_SKIP() << "cannot reset the peak resident size";
  ASSERT_GE(peak, 0) << "build failed";
  EXPECT_LT(peak, 16 << 20) << peak;
}

}  // namespace
}  // namespace file
