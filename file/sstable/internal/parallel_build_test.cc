// Builds with several threads write the very bytes of the one-thread build,
// over codecs x block sizes x the four builders (sorted input streamed,
// unsorted input in memory, unsorted input spilled, a shard set), and the
// worker threads really encode the blocks.

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/chunk_prefaulter.h"
#include "file/sstable/internal/entry_sort.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"

DECLARE_int32(sstable_build_threads);

namespace file {
namespace {

using sstable::TableWriter;
using sstable::testing::Entries;

enum Mix { kSorted, kUnsorted, kSpilling, kSharded, kShardedInMemory };
const int kShards = 3;

// Entries with repeated keys (whose arrival order the table keeps), random
// values half compressible, and one pair of empty key and value.
Entries MakeEntries(int n, bool sorted) {
  std::mt19937 rng(11);
  Entries e;
  for (int i = 0; i < n; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "key%06d", static_cast<int>(rng() % (n / 2)));
    std::string v(rng() % 120, 'v');
    for (size_t j = 0; j < v.size() / 2; ++j) v[j] = static_cast<char>(rng());
    e.emplace_back(key, v);
  }
  e.emplace_back("", "");  // counted, never stored
  if (sorted) {
    std::stable_sort(
        e.begin(), e.end(),
        [](const Entries::value_type& a, const Entries::value_type& b) {
          return a.first < b.first;
        });
  }
  return e;
}

// The builder of `mix` for `option`.
std::unique_ptr<SSTableBuilder> NewBuilder(Mix mix,
                                           const SSTableBuildOption& option) {
  std::unique_ptr<SSTableBuilder> b;
  switch (mix) {
    case kSorted:
      b.reset(new UnsortedSSTableBuilder(option));
      break;
    case kUnsorted:
      b.reset(new SingleSSTableBuilder(option));
      break;
    case kSpilling:  // about ten batches
      b.reset(new CompositedSingleSSTableBuilder(option, 7000));
      break;
    case kSharded:            // spilled, the shards written one after another
    case kShardedInMemory: {  // the shards sorted and written several at once
      SSTableBuildOption sharded = option;
      sharded.SetShardingPolicy("FingerprintSharding");
      ShardingSSTableBuilder* s = new ShardingSSTableBuilder(
          kShards, sharded, mix == kSharded ? 20000 : 1 << 30);
      s->SetSetID(42);
      b.reset(s);
      break;
    }
  }
  return b;
}

// Builds `entries` into `path` with `threads` threads; the bytes of every
// file written, in shard order.
std::vector<std::string> Build(Mix mix, int codec, int block_size, int threads,
                               const Entries& entries,
                               const std::string& path) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(codec);
  option.SetBlockSize(block_size);
  option.SetBuildThreads(threads);
  option.SetWriteBlockChecksums(block_size == 300);
  std::unique_ptr<SSTableBuilder> b = NewBuilder(mix, option);
  b->AddMetaData("m", "meta");
  for (const auto& e : entries) EXPECT_TRUE(b->Add(e.first, e.second));
  EXPECT_TRUE(b->Flush());
  b.reset();
  std::vector<std::string> files;
  const bool set = mix == kSharded || mix == kShardedInMemory;
  for (int i = 0; i < (set ? kShards : 1); ++i) {
    files.push_back(base::testing_util::ReadFile(
        set ? ShardingSSTableBuilder::GetShardingPath(path, i, kShards)
            : path));
    EXPECT_GT(files.back().size(), 60u);
  }
  return files;
}

class ParallelBuildTest : public ::testing::TestWithParam<Mix> {};

TEST_P(ParallelBuildTest, SameBytesForEveryThreadCount) {
  const Mix mix = GetParam();
  const Entries entries = MakeEntries(1000, mix == kSorted);
  base::testing_util::ScratchDir dir;
  for (int codec : {0, 1, 2, 3, 4}) {
    for (int block_size : {0, 300, 4096}) {
      SCOPED_TRACE(std::to_string(codec) + " " + std::to_string(block_size));
      const int64 before = TableWriter::OffThreadBlockCount();
      const int64 stored_before = TableWriter::OffThreadStoredBlockCount();
      const std::vector<std::string> one =
          Build(mix, codec, block_size, 1, entries, dir.Sub("one"));
      // One thread encodes and writes every block itself.
      EXPECT_EQ(before, TableWriter::OffThreadBlockCount());
      EXPECT_EQ(stored_before, TableWriter::OffThreadStoredBlockCount());
      for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const int64 start = TableWriter::OffThreadBlockCount();
        const int64 stored_start = TableWriter::OffThreadStoredBlockCount();
        const std::string path = dir.Sub("n" + std::to_string(threads));
        ASSERT_EQ(one, Build(mix, codec, block_size, threads, entries, path));
        // The workers encoded and wrote blocks, uncompressed ones too: at
        // least one per file written (but shards written at once from
        // memory share the threads: with fewer than two threads per shard,
        // each writes its file alone).
        if (mix != kShardedInMemory || threads / kShards > 1) {
          EXPECT_LE(start + static_cast<int64>(one.size()),
                    TableWriter::OffThreadBlockCount());
          EXPECT_LE(stored_start + static_cast<int64>(one.size()),
                    TableWriter::OffThreadStoredBlockCount());
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, ParallelBuildTest,
                         ::testing::Values(kSorted, kUnsorted, kSpilling,
                                           kSharded, kShardedInMemory));

// An in-memory build large enough to sort with several threads, and to
// gather its sorted entries with them (two windows of 65,536 entries),
// writes the bytes of the one-thread build.
TEST(ParallelSortTest, SortedBuilderSortsWithItsThreads) {
  const Entries entries = MakeEntries(2 * 65536 + 3000, false);
  base::testing_util::ScratchDir dir;
  const std::vector<std::string> one =
      Build(kUnsorted, 2, 4096, 1, entries, dir.Sub("one"));
  const int64 before = sstable::EntrySort::MultiThreadedSorts();
  EXPECT_EQ(one, Build(kUnsorted, 2, 4096, 3, entries, dir.Sub("three")));
  EXPECT_EQ(before + 1, sstable::EntrySort::MultiThreadedSorts());
}

// An in-memory build of 40 MiB of entries with several threads fills
// arena chunks that a thread of its own has mapped ahead, and writes the
// bytes of the one-thread build, which maps none so.
TEST(ParallelSortTest, LargeArenaFillsChunksMappedAhead) {
  Entries entries;
  for (int i = 0; i < 200000; ++i) {
    entries.emplace_back("key" + std::to_string((i * 7919) % 200000),
                         std::string(200, 'a' + i % 26));
  }
  base::testing_util::ScratchDir dir;
  const int64 before = sstable::ChunkPrefaulter::TouchedCount();
  const std::vector<std::string> one =
      Build(kUnsorted, 4, 4096, 1, entries, dir.Sub("one"));
  EXPECT_EQ(before, sstable::ChunkPrefaulter::TouchedCount());
  EXPECT_EQ(one, Build(kUnsorted, 4, 4096, 2, entries, dir.Sub("two")));
  EXPECT_LT(before, sstable::ChunkPrefaulter::TouchedCount());
}

// What a sharding build saw as its shards started (each asks for its
// temporary name in the thread that writes it, just before its file opens).
struct ShardStarts {
  int most_at_once = 0;  // shards starting at the same time
  int most_open = 0;     // files of the set open as shards started, summed
};

// Builds 8 shards held in memory with `threads` build threads. The first
// shard to start waits until another shard starts (with threads at most
// ten seconds, with one thread, where none should, 200 ms), so that shards
// written at once are seen whatever the scheduling.
ShardStarts StartsOfShards(int threads) {
  SCOPED_TRACE(threads);
  base::testing_util::ScratchDir dir;
  SSTableBuildOption option;
  option.SetPath(dir.Sub("set.sst"));
  option.SetShardingPolicy("FingerprintSharding");
  option.SetCompressionCodec(Compression_Codec::kSnappy);
  option.SetBuildThreads(threads);
  const int kSetShards = 8;
  ShardingSSTableBuilder b(kSetShards, option, 1 << 30);
  std::mutex mu;
  std::condition_variable started;
  std::set<std::string> temps;  // of the shards started so far
  int starting = 0;
  ShardStarts seen;
  ShardingSSTableBuilder::Settings settings;
  settings.temporary_path = [&](const std::string& shard_path) {
    const std::string temp = SSTableBuilder::TemporaryPath(shard_path);
    std::unique_lock<std::mutex> lock(mu);
    // Only with one thread: reading a descriptor's link holds the file
    // for a moment, and a file a writer has just closed keeps its lock so
    // long, which would refuse that writer's rename.
    std::vector<std::string> names;
    if (threads == 1) spill_testing::OpenFilesUnder(dir.path(), &names);
    for (const std::string& name : names) seen.most_open += temps.count(name);
    temps.insert(temp);
    seen.most_at_once = std::max(seen.most_at_once, ++starting);
    started.notify_all();
    if (temps.size() == 1) {
      started.wait_for(lock,
                       threads > 1 ? std::chrono::milliseconds(10000)
                                   : std::chrono::milliseconds(200),
                       [&] { return temps.size() > 1; });
    }
    --starting;
    return temp;
  };
  b.Configure(settings);
  for (const auto& e : MakeEntries(4000, false)) {
    EXPECT_TRUE(b.Add(e.first, e.second));
  }
  EXPECT_TRUE(b.Flush()) << b.status().message();
  EXPECT_EQ(static_cast<size_t>(kSetShards), temps.size());
  return seen;
}

// The sharding builder writes several shards at once with several build
// threads, and exactly one at a time with one: no file of the set is open
// as a shard starts.
TEST(ParallelShardsTest, ShardsHeldInMemoryAreWrittenSeveralAtOnce) {
  const ShardStarts one = StartsOfShards(1);
  EXPECT_EQ(1, one.most_at_once);
  EXPECT_EQ(0, one.most_open);
  EXPECT_LE(2, StartsOfShards(4).most_at_once);
}

// The writer starts N - 1 workers at its first cut, which encode blocks off
// the calling thread (the caller encodes some itself when all slots are
// taken), and Finish joins them; a table of one block starts none.
TEST(TableWriterThreadsTest, WorkersEncodeEveryBlock) {
  base::testing_util::ScratchDir dir;
  for (int threads : {1, 2, 3, 8}) {
    const std::string path = dir.Sub("t" + std::to_string(threads));
    std::unique_ptr<FileBase> file(FileBase::Open(path, FileBase::kWrite));
    ASSERT_NE(nullptr, file);
    TableWriter writer(4, 100, file.get(), threads);
    const int64 before = TableWriter::OffThreadBlockCount();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(writer.Add("key" + std::to_string(100000 + i),
                             std::string(100, 'a' + i % 26)));
      // The workers start with the first cut, at the second entry.
      EXPECT_EQ(i == 0 ? 0 : threads - 1, writer.worker_count());
    }
    ASSERT_TRUE(writer.Finish({}));
    // Of 1000 blocks of one entry each.
    const int64 off = TableWriter::OffThreadBlockCount() - before;
    if (threads == 1) {
      EXPECT_EQ(0, off);
    } else {
      EXPECT_LT(0, off);
      EXPECT_GE(1000, off);
    }
  }
}

// Forwards to a file, noting the thread and the bytes of every write.
class RecordingFile : public FileBase {
 public:
  struct Call {
    std::thread::id thread;
    int64 bytes;
  };

  explicit RecordingFile(FileBase* inner) : inner_(inner) {}

  Status Write(const void* data, size_type length) override {
    Note(length);
    return inner_->Write(data, length);
  }
  Status WriteGathered(const base::StringPiece* pieces, size_t count) override {
    int64 bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += pieces[i].size();
    Note(bytes);
    return inner_->WriteGathered(pieces, count);
  }
  Status Read(size_type length, std::string* result) override {
    return inner_->Read(length, result);
  }
  Status Seek(size_type offset, SeekPos whence) override {
    return inner_->Seek(offset, whence);
  }
  Status Flush() override { return inner_->Flush(); }
  size_type Position() const override { return inner_->Position(); }
  bool Eof() const override { return inner_->Eof(); }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 protected:
  Status OpenInternal(const std::string&, Mode) override {
    return Status::Unsupported("a recording view of an open file");
  }
  bool IsSeekable() const override { return false; }

 private:
  void Note(int64 bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({std::this_thread::get_id(), bytes});
  }

  FileBase* const inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// With workers, the data blocks (uncompressed ones too) are written by a
// worker, never by the caller, in writes of 256 KiB or more but the last;
// the caller writes only the tail after the blocks. One thread writes all.
TEST(TableWriterThreadsTest, WorkersWriteTheBlocksInLargeWrites) {
  base::testing_util::ScratchDir dir;
  for (int codec :
       {Compression_Codec::kUnCompress, Compression_Codec::kSnappy}) {
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(codec) + " " + std::to_string(threads));
      const std::string path = dir.Sub("w" + std::to_string(threads));
      std::unique_ptr<FileBase> file(FileBase::Open(path, FileBase::kWrite));
      ASSERT_NE(nullptr, file);
      RecordingFile recording(file.get());
      const int64 stored = TableWriter::OffThreadStoredBlockCount();
      {
        TableWriter writer(codec, 4096, &recording, threads);
        std::mt19937 rng(5);
        for (int i = 0; i < 30000; ++i) {
          std::string value(100, 'v');
          for (size_t j = 0; j < 50; ++j) value[j] = static_cast<char>(rng());
          ASSERT_TRUE(writer.Add("key" + std::to_string(100000 + i), value));
        }
        ASSERT_TRUE(writer.Finish({}));
        EXPECT_EQ(codec == Compression_Codec::kUnCompress
                      ? std::min(threads - 1, 1)
                      : threads - 1,
                  writer.worker_count());
      }
      file.reset();
      const std::string bytes = base::testing_util::ReadFile(path);
      sstable::FileTrailer trailer;
      ASSERT_TRUE(trailer.FromString(
          bytes.substr(bytes.size() - sstable::FileTrailer::TrailerSize())));
      const int64 data_bytes = trailer.file_info_offset();
      ASSERT_LT(1 << 20, data_bytes);
      int64 off_thread = 0;
      int64 caller = 0;
      std::vector<int64> off_thread_writes;
      for (const RecordingFile::Call& call : recording.calls()) {
        if (call.thread == std::this_thread::get_id()) {
          caller += call.bytes;
        } else {
          off_thread += call.bytes;
          off_thread_writes.push_back(call.bytes);
        }
      }
      EXPECT_EQ(static_cast<int64>(bytes.size()), caller + off_thread);
      if (threads == 1) {
        EXPECT_EQ(0, off_thread);
        EXPECT_EQ(stored, TableWriter::OffThreadStoredBlockCount());
        continue;
      }
      EXPECT_EQ(data_bytes, off_thread);
      EXPECT_EQ(stored + trailer.data_index_count(),
                TableWriter::OffThreadStoredBlockCount());
      off_thread_writes.pop_back();
      for (int64 write : off_thread_writes) EXPECT_LE(256 << 10, write);
    }
  }
}

TEST(TableWriterThreadsTest, OneBlockStartsNoThread) {
  base::testing_util::ScratchDir dir;
  std::unique_ptr<FileBase> file(
      FileBase::Open(dir.Sub("t"), FileBase::kWrite));
  ASSERT_NE(nullptr, file);
  TableWriter writer(4, 1 << 20, file.get(), 8);
  const int64 before = TableWriter::OffThreadBlockCount();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.Add(std::to_string(i), "v"));
  ASSERT_TRUE(writer.Finish({}));
  EXPECT_EQ(0, writer.worker_count());
  EXPECT_EQ(before, TableWriter::OffThreadBlockCount());
}

// The flag gives the thread count to options that leave it open; an
// option's own count wins.
// Shards held in memory are written several at once, each recording its
// file's hash for the published set; the set then verifies (and under the
// thread sanitizer the shards' shared state is seen guarded).
TEST(ParallelShardsTest, PublishedShardsWrittenAtOnceKeepTheirHashes) {
  base::testing_util::ScratchDir dir;
  SSTableBuildOption option;
  option.SetPath(dir.Sub("set"));
  option.SetShardingPolicy("FingerprintSharding");
  option.SetBuildThreads(4);
  ShardingSSTableBuilder b(8, option, 1 << 20);
  ShardingSSTableBuilder::Settings settings;
  settings.publish = true;
  b.Configure(settings);
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(b.Add("key" + std::to_string(10000 + i), "v"));
  }
  ASSERT_TRUE(b.Flush()) << b.status().message();
  const Status verified = VerifyPublishedSet(dir.Sub("set"), 0);
  EXPECT_TRUE(verified.ok()) << verified.ToString();
}

TEST(BuildThreadsOptionTest, FlagFillsAnOpenOption) {
  SSTableBuildOption option;
  EXPECT_EQ(1, option.BuildThreads());
  FLAGS_sstable_build_threads = 4;
  EXPECT_EQ(4, option.BuildThreads());
  option.SetBuildThreads(2);
  EXPECT_EQ(2, option.BuildThreads());
  option.SetBuildThreads(0);
  FLAGS_sstable_build_threads = 100000;
  EXPECT_EQ(SSTableBuildOption::kMaxBuildThreads, option.BuildThreads());
  FLAGS_sstable_build_threads = 1;
  EXPECT_EQ(1, option.BuildThreads());
  EXPECT_DEATH(option.SetBuildThreads(-1), "build threads out of range");
  EXPECT_DEATH(option.SetBuildThreads(SSTableBuildOption::kMaxBuildThreads + 1),
               "build threads out of range");
}

// A build whose option leaves the count to the flag uses its workers.
TEST(BuildThreadsOptionTest, FlagReachesTheBuild) {
  base::testing_util::ScratchDir dir;
  SSTableBuildOption option;
  option.SetPath(dir.Sub("flag"));
  option.SetCompressionCodec(4);
  option.SetBlockSize(0);
  FLAGS_sstable_build_threads = 3;
  const int64 before = TableWriter::OffThreadBlockCount();
  {
    UnsortedSSTableBuilder b(option);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.Add(std::to_string(i), "v"));
    ASSERT_TRUE(b.Flush());
  }
  FLAGS_sstable_build_threads = 1;
  EXPECT_LT(0, TableWriter::OffThreadBlockCount() - before);
}

}  // namespace
}  // namespace file
