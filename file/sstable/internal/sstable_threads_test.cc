// Many threads share one on-disk table whose block cache is smaller than the
// table: mixed lookups, seeks and scans must all see the right entries.

#include <dirent.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_ptr.h"
#include "base/test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"

DECLARE_int32(sstable_build_threads);
DECLARE_bool(sstable_pipelined_compression);

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::TableOptions;
using sstable::testing::TempFile;

std::string Key(int i) {
  char k[16];
  snprintf(k, sizeof(k), "key%06d", i * 2);  // odd numbers are absent
  return k;
}

// The codec number, plus 100 for a table that maps its file, plus 200 for
// a table that uses the shared block cache (with a budget of about 40 of
// its 150 blocks) instead of its own.
class SharedTableTest : public ::testing::TestWithParam<int> {};

TEST_P(SharedTableTest, MixedReadersAgreeWithModel) {
  const int kEntries = 3000;
  Entries e;
  for (int i = 0; i < kEntries; ++i) {
    e.emplace_back(Key(i),
                   "value-" + std::to_string(i) + std::string(i % 50, 'x'));
  }
  TableOptions opt;
  opt.codec = GetParam() % 100;
  opt.block_size = 1024;  // about 20 entries per block, 150 blocks
  TempFile f(sstable::testing::BuildTable(e, opt));
  const int saved = FLAGS_on_disk_sstable_block_cache;
  const bool saved_mmap = FLAGS_on_disk_sstable_mmap;
  const int64 saved_shared = FLAGS_on_disk_sstable_shared_cache_bytes;
  const bool shared = (GetParam() / 100 & 2) != 0;
  const int64 kBudget = 64 << 10;
  FLAGS_on_disk_sstable_block_cache = 8;
  FLAGS_on_disk_sstable_mmap = (GetParam() / 100 & 1) != 0;
  FLAGS_on_disk_sstable_shared_cache_bytes = shared ? kBudget : 0;
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  FLAGS_on_disk_sstable_block_cache = saved;
  FLAGS_on_disk_sstable_mmap = saved_mmap;
  FLAGS_on_disk_sstable_shared_cache_bytes = saved_shared;
  const cache::CacheTotals before = sstable::SharedBlockCache()->Totals();
  ASSERT_TRUE(t.get() != nullptr);

  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th);
      for (int op = 0; op < 300; ++op) {
        const int i = static_cast<int>(rng() % kEntries);
        switch ((op + th) % 4) {
          case 0: {  // present key
            std::string v;
            if (!t->Lookup(e[i].first, &v) || v != e[i].second) ++failures;
            break;
          }
          case 1: {  // absent key: positions on the next one
            char k[16];
            snprintf(k, sizeof(k), "key%06d", i * 2 + 1);
            std::string v;
            if (t->Lookup(k, &v)) ++failures;
            scoped_ptr<SSTable::Iterator> it(t->Seek(k));
            if (i + 1 < kEntries) {
              if (it->done() || it->key_piece() != e[i + 1].first) ++failures;
            } else if (!it->done()) {
              ++failures;
            }
            break;
          }
          case 2: {  // short forward scan
            scoped_ptr<SSTable::Iterator> it(t->Seek(e[i].first));
            for (int j = i; j < std::min(i + 60, kEntries); ++j, it->Next()) {
              if (it->done() || it->value_piece() != e[j].second) ++failures;
            }
            break;
          }
          default: {  // reverse scan over the last entries
            scoped_ptr<SSTable::Iterator> it(t->NewReverseIterator());
            for (int j = kEntries - 1; j >= kEntries - 40; --j, it->Next()) {
              if (it->done() || it->key_piece() != e[j].first) ++failures;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(t->GetStatus().ok());
  const cache::CacheTotals after = sstable::SharedBlockCache()->Totals();
  if (shared) {
    EXPECT_LE(after.charge, kBudget);
    EXPECT_GT(after.misses - before.misses, 16);  // Evicted and read again.
    EXPECT_GT(after.hits - before.hits, 0);
  } else {
    EXPECT_EQ(before.hits + before.misses, after.hits + after.misses);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SharedTableTest,
                         ::testing::Values(2, 4, 1, 102, 104, 202, 204, 201,
                                           302, 304));

// Threads read many tables whose files a budget of two keeps closing and
// reopening, with the shared block cache too small to hold them.
TEST(TableFileBudgetThreadsTest, ReopenedFilesGiveTheRightEntries) {
  const int kTables = 6, kEntries = 600;
  std::vector<Entries> entries(kTables);
  std::vector<std::unique_ptr<TempFile> > files;
  TableOptions opt;
  opt.block_size = 256;
  for (int t = 0; t < kTables; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      entries[t].emplace_back(Key(i), std::to_string(t * kEntries + i));
    }
    files.emplace_back(
        new TempFile(sstable::testing::BuildTable(entries[t], opt)));
  }
  const int32 saved_budget = FLAGS_sstable_max_open_files;
  const int64 saved_shared = FLAGS_on_disk_sstable_shared_cache_bytes;
  FLAGS_sstable_max_open_files = 2;
  FLAGS_on_disk_sstable_shared_cache_bytes = 16 << 10;
  std::vector<std::unique_ptr<SSTable> > tables;
  for (const auto& f : files) {
    tables.emplace_back(SSTable::Open(f->path(), SSTable::ON_DISK));
    ASSERT_TRUE(tables.back() != nullptr);
  }
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th);
      for (int op = 0; op < 400; ++op) {
        const int t = static_cast<int>(rng() % kTables);
        const int i = static_cast<int>(rng() % kEntries);
        std::string v;
        if (!tables[t]->Lookup(entries[t][i].first, &v) ||
            v != entries[t][i].second) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_LE(sstable::TableFile::OpenCount(), 2);
  tables.clear();
  FLAGS_sstable_max_open_files = saved_budget;
  FLAGS_on_disk_sstable_shared_cache_bytes = saved_shared;
}

using base::testing_util::ThreadCount;
using base::testing_util::ThreadCountOnceAt;

// How a build of PipelinedCompressionTest chooses its threads.
enum Threads { kPlain, kPipelined, kFlag };

// Streams sorted `entries` into `path` with codec `codec` and block size
// `block_size`; plain (one thread), with SetPipelinedCompression(true) or
// with the flag sstable_pipelined_compression. The threads that ran while
// the builder lived beyond those left once it flushed.
int StreamWith(Threads threads, int codec, int block_size,
               const Entries& entries, const std::string& path) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(codec);
  option.SetBlockSize(block_size);
  if (threads != kFlag) option.SetPipelinedCompression(threads == kPipelined);
  FLAGS_sstable_pipelined_compression = threads == kFlag;
  UnsortedSSTableBuilder b(option);
  FLAGS_sstable_pipelined_compression = false;
  b.AddMetaData("m", "meta");
  for (const auto& e : entries) EXPECT_TRUE(b.Add(e.first, e.second));
  const int during = ThreadCount();
  EXPECT_TRUE(b.Flush());
  return during - ThreadCountOnceAt(during - (threads == kPlain ? 0 : 1));
}

// Pipelined compression, the former name of two build threads, and its
// flag: a streamed build of a compressing codec runs one worker, which
// compresses blocks, and writes the very bytes of the one-thread build.
TEST(PipelinedCompressionTest, OneMoreThreadAndTheSameBytes) {
  Entries e;
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) {
    std::string v(rng() % 120, 'v');
    for (size_t j = 0; j < v.size() / 2; ++j) v[j] = static_cast<char>(rng());
    e.emplace_back(Key(i), v);
  }
  base::testing_util::ScratchDir dir;
  for (int codec : {Compression_Codec::kLzo, Compression_Codec::kZlib,
                    Compression_Codec::kSnappy}) {
    for (int block_size : {300, 4096}) {
      SCOPED_TRACE(std::to_string(codec) + " " + std::to_string(block_size));
      const int64 before = sstable::TableWriter::OffThreadBlockCount();
      EXPECT_EQ(0, StreamWith(kPlain, codec, block_size, e, dir.Sub("plain")));
      EXPECT_EQ(before, sstable::TableWriter::OffThreadBlockCount());
      const std::string plain = base::testing_util::ReadFile(dir.Sub("plain"));
      ASSERT_GT(plain.size(), 60u);
      for (Threads threads : {kPipelined, kFlag}) {
        SCOPED_TRACE(threads);
        const int64 start = sstable::TableWriter::OffThreadBlockCount();
        EXPECT_EQ(1, StreamWith(threads, codec, block_size, e, dir.Sub("p")));
        EXPECT_LT(start, sstable::TableWriter::OffThreadBlockCount());
        EXPECT_EQ(plain, base::testing_util::ReadFile(dir.Sub("p")));
      }
    }
  }
}

// The alias and SetBuildThreads set one value (the later call wins); the
// flag sstable_pipelined_compression gives two threads only to builds
// whose threads come from a flag sstable_build_threads of 1.
TEST(PipelinedCompressionTest, CombinesWithBuildThreads) {
  SSTableBuildOption option;
  EXPECT_EQ(1, option.BuildThreads());
  EXPECT_FALSE(option.PipelinedCompression());
  option.SetBuildThreads(4);
  option.SetPipelinedCompression(true);
  EXPECT_EQ(2, option.BuildThreads());
  EXPECT_TRUE(option.PipelinedCompression());
  option.SetBuildThreads(4);
  EXPECT_EQ(4, option.BuildThreads());
  option.SetPipelinedCompression(false);
  EXPECT_EQ(1, option.BuildThreads());
  FLAGS_sstable_pipelined_compression = true;
  EXPECT_EQ(1, option.BuildThreads());  // set by the option
  SSTableBuildOption from_flags;
  EXPECT_EQ(2, from_flags.BuildThreads());
  EXPECT_TRUE(from_flags.PipelinedCompression());
  FLAGS_sstable_build_threads = 3;
  EXPECT_EQ(3, from_flags.BuildThreads());
  FLAGS_sstable_build_threads = 1;
  FLAGS_sstable_pipelined_compression = false;
  EXPECT_EQ(1, from_flags.BuildThreads());
}

}  // namespace
}  // namespace file
