// Lookups on mapped uncompressed tables, which answer from kept samples of
// blocks that parsed whole once instead of parsing them again: every
// answer, status and table status must be what a table that reads its file
// gives, over a table of cases (cache size x key mix x damage x block
// size), for a sequence of lookups that revisits evicted blocks.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
#include "base/test_util.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::TableOptions;
using testing::TempFile;

enum Damage {
  kNone,
  // The length of the last item of block 2 runs past the block's end: the
  // keys in front of it are whole, but the block does not parse.
  kTail,
  // A block holds a key out of order (it parses; a bisection and a walk
  // over its items may disagree).
  kUnsorted,
  // The data index places block 0 before the start of the file: its read
  // fails, and the table's status records the failure.
  kOutside,
};

// Cache size in blocks, duplicate keys or not, damage, minimum block size.
typedef std::tuple<int, bool, Damage, int> Case;

// Block sizes of the cases: about 8 items per block (one sample each), and
// about 48 (three samples, so that a lookup walks from a sample inside the
// block).
const int kSmallBlock = 160;
const int kLargeBlock = 960;

// Entries of 16 to 28 stored bytes: about 15 small blocks, or 5 large.
Entries MakeEntries(bool duplicates, Damage damage, int block_size) {
  Entries e;
  const int n = block_size == kSmallBlock ? 120 : 240;
  for (int i = 0; i < n; ++i) {
    char k[16];
    snprintf(k, sizeof(k), "k%04d", duplicates ? i / 3 * 3 : i * 2);
    e.emplace_back(k, "v" + std::to_string(i) + std::string(i % 7, 'x'));
  }
  // Key 19 comes after key 10 (in block 1 of small blocks, in block 0 of
  // large ones).
  if (damage == kUnsorted) {
    std::rotate(e.begin() + 11, e.begin() + 19, e.begin() + 20);
  }
  return e;
}

// Every key, its neighbours, keys outside the range: twice, so that the
// second pass meets blocks evicted from a small cache; then every key twice
// around a lookup in the first block.
std::vector<std::string> Probes(const Entries& e) {
  std::vector<std::string> p = {"", "a", "zzz"};
  for (const auto& kv : e) {
    p.push_back(kv.first);
    p.push_back(kv.first + "0");
    p.push_back(kv.first.substr(0, kv.first.size() - 1));
  }
  std::vector<std::string> all = p;
  all.insert(all.end(), p.rbegin(), p.rend());
  // Each key around a visit to the first block (damaged in some cases):
  // the block of the key must then be cached, or not, as when read.
  for (const auto& kv : e) all.insert(all.end(), {kv.first, "", kv.first});
  return all;
}

int64_t Int32At(const std::string& file, int64_t pos) {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(file.data()) + pos;
  return (int64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// What the table at `path` answers, with the table status after each call.
std::string Answers(const std::string& path, bool mmap,
                    const std::vector<std::string>& probes) {
  const bool saved = FLAGS_on_disk_sstable_mmap;
  FLAGS_on_disk_sstable_mmap = mmap;
  scoped_ptr<SSTable> t(SSTable::Open(path, SSTable::ON_DISK));
  FLAGS_on_disk_sstable_mmap = saved;
  if (t.get() == nullptr) return "null";
  std::string seen;
  // Runs of one kind of call, so that what one call leaves in the cache
  // shows in the next.
  for (const std::string& key : probes) {
    std::string v = "-";
    seen += t->Lookup(key, &v) ? "1" + v : "0" + v;
    seen += t->GetStatus().ToString() + "\n";
  }
  for (const std::string& key : probes) {
    std::string v = "-";
    seen += t->Get(key, &v).ToString() + v;
    seen += t->GetStatus().ToString() + "\n";
  }
  for (const std::string& key : probes) {
    scoped_ptr<SSTable::Iterator> it(t->Seek(key));
    seen += (it->done() ? "-" : it->key()) + it->status().ToString();
    seen += t->GetStatus().ToString() + "\n";
  }
  return seen;
}

class MappedLookupTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_cache_ = FLAGS_on_disk_sstable_block_cache;
    FLAGS_on_disk_sstable_block_cache = std::get<0>(GetParam());
    const Damage damage = std::get<2>(GetParam());
    const int block_size = std::get<3>(GetParam());
    entries_ = MakeEntries(std::get<1>(GetParam()), damage, block_size);
    TableOptions opt;
    opt.block_size = block_size;
    testing::TableLayout layout;
    std::string file = testing::BuildTable(entries_, opt, &layout);
    // The cases are what they claim: at least 40 items per large block.
    const size_t blocks = layout.block_offsets.size();
    ASSERT_GE(blocks, 4u);
    if (block_size == kLargeBlock) {
      ASSERT_GE(entries_.size() / blocks, 40u);
    }
    if (damage == kTail) {
      // The value length of the last item of block 2 grows by 256.
      int64_t pos = layout.block_offsets[2] + 8;
      int64_t last = pos;
      while (pos < layout.block_offsets[3]) {
        last = pos;
        pos += 8 + Int32At(file, pos) + Int32At(file, pos + 4);
      }
      file[last + 6] = static_cast<char>(file[last + 6] + 1);
    } else if (damage == kOutside) {
      std::string before;
      testing::PutInt64(&before, static_cast<uint64_t>(-5));
      file.replace(layout.data_index_offset + 8, 8, before);
    }
    file_.reset(new TempFile(file));
  }
  void TearDown() override { FLAGS_on_disk_sstable_block_cache = saved_cache_; }

  Entries entries_;
  scoped_ptr<TempFile> file_;
  int saved_cache_;
};

TEST_P(MappedLookupTest, MappedAnswersAsRead) {
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> probes = Probes(entries_);
  const std::string read = Answers(file_->path(), false, probes);
  const std::string mapped = Answers(file_->path(), true, probes);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read, mapped);
  // The read answers themselves are right (checked against the model
  // elsewhere); here the damage must show where it is reached.
  const Damage damage = std::get<2>(GetParam());
  EXPECT_EQ(damage == kTail, read.find("block 2") != std::string::npos);
  EXPECT_EQ(damage == kOutside,
            read.find("range outside the file") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedLookupTest,
    ::testing::Combine(::testing::Values(0, 1, 2, 128), ::testing::Bool(),
                       ::testing::Values(kNone, kTail, kUnsorted, kOutside),
                       ::testing::Values(kSmallBlock, kLargeBlock)));

// Flags the checksum test changes, restored after it.
class MappedChecksumTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FLAGS_on_disk_sstable_block_cache = saved_cache_;
    FLAGS_on_disk_sstable_mmap = saved_mmap_;
    FLAGS_check_block_checksums = true;
  }

  // Writes `entries` as a checksummed uncompressed table of
  // kSmallBlock-byte blocks at `path`, with byte `pos` flipped.
  static void WriteDamaged(const Entries& entries, int64_t pos,
                           const std::string& path) {
    SSTableBuildOption option;
    option.SetPath(path);
    option.SetBlockSize(kSmallBlock);
    option.SetWriteBlockChecksums(true);
    UnsortedSSTableBuilder builder(option);
    for (const auto& e : entries) ASSERT_TRUE(builder.Add(e.first, e.second));
    ASSERT_TRUE(builder.Flush());
    std::string bytes = base::testing_util::ReadFile(path);
    bytes[pos] ^= 0x20;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
  }

  const int saved_cache_ = FLAGS_on_disk_sstable_block_cache;
  const bool saved_mmap_ = FLAGS_on_disk_sstable_mmap;
};

// Samples kept while the checksum check was off never answer once it is on:
// a damaged block pushed out of the cache is read again and reported as
// corrupt, exactly as by a table that reads its file.
TEST_F(MappedChecksumTest, SamplesKeptWithoutTheCheckDoNotSkipIt) {
  const Entries entries = MakeEntries(false, kNone, kSmallBlock);
  TableOptions opt;
  opt.block_size = kSmallBlock;
  testing::TableLayout layout;  // The builder writes the same data blocks.
  testing::BuildTable(entries, opt, &layout);
  const int b = 3;
  base::testing_util::ScratchDir dir;
  // The last byte of block b: inside its last value.
  WriteDamaged(entries, layout.block_offsets[b + 1] - 1, dir.Sub("t"));
  // The second key of block b (a lookup of the first starts in block b-1).
  const size_t first =
      std::lower_bound(entries.begin(), entries.end(),
                       Entries::value_type(layout.first_keys[b], "")) -
      entries.begin();
  const std::string in_b = entries[first + 1].first;
  ASSERT_LT(in_b, layout.first_keys[b + 1]);
  std::string answers[2];
  for (bool mmap : {false, true}) {
    FLAGS_check_block_checksums = true;  // Loads the checksums.
    FLAGS_on_disk_sstable_block_cache = 1;
    FLAGS_on_disk_sstable_mmap = mmap;
    scoped_ptr<SSTable> t(SSTable::Open(dir.Sub("t"), SSTable::ON_DISK));
    ASSERT_TRUE(t.get() != nullptr);
    FLAGS_check_block_checksums = false;
    std::string v;
    ASSERT_TRUE(t->Get(in_b, &v).ok()) << mmap;  // Parses b; keeps samples.
    FLAGS_check_block_checksums = true;
    ASSERT_TRUE(t->Get(layout.first_keys[0], &v).ok()) << mmap;  // Evicts b.
    const file::Status status = t->Get(in_b, &v);
    EXPECT_TRUE(status.IsCorruption()) << mmap << " " << status.ToString();
    answers[mmap] = status.ToString() + " " + t->GetStatus().ToString();
  }
  EXPECT_NE(std::string::npos, answers[0].find("block 3: checksum mismatch"))
      << answers[0];
  EXPECT_EQ(answers[0], answers[1]);
}

// A mapped table whose file is truncated within its last page (the rest
// of that page then reads as zeros): every lookup of a present key and
// every walk either answers as before or reports damage, never "not
// found" or another value. With uncompressed blocks (which the cache keeps
// as views of the mapping) exactly the blocks that reach into the last
// page are damaged; the blocks of earlier pages answer. Tables of one page
// and of several; cut after 100 bytes of the last page, or only the last
// byte.
TEST(MappedTruncationTest, TruncatedMappedFileReportsDamage) {
  base::testing_util::ScratchDir dir;
  const int saved_cache = FLAGS_on_disk_sstable_block_cache;
  const int64_t page = sysconf(_SC_PAGESIZE);
  for (bool one_page : {true, false}) {
    for (int codec : {testing::kUnCompress, testing::kSnappy}) {
      // One page of 8 entries, or the fewest entries past 40 of which at
      // least two have blocks in the last page of several.
      Entries entries;
      std::string bytes;
      testing::TableLayout layout;
      int64_t last_page = 0;
      int at_risk = 0;
      for (int count = one_page ? 8 : 40; count < 200 && at_risk < 2; ++count) {
        entries.clear();
        for (int i = 0; i < count; ++i) {
          char key[16];
          snprintf(key, sizeof(key), "key%03d", i);
          std::string value = "value-";  // Bytes snappy cannot shrink.
          for (int j = 0; j < 150; ++j) {
            value += static_cast<char>('!' + (i * 7919 + j * 104729) % 89);
          }
          entries.emplace_back(key, value);
        }
        TableOptions opt;
        opt.codec = codec;
        opt.block_size = 1;  // One entry per block.
        layout = testing::TableLayout();
        bytes = testing::BuildTable(entries, opt, &layout);
        last_page = (static_cast<int64_t>(bytes.size()) - 1) / page * page;
        at_risk = 0;  // Entries whose block reaches into the last page.
        for (int i = 0; i < count; ++i) {
          const int64_t end = i + 1 < count ? layout.block_offsets[i + 1]
                                            : layout.file_info_offset;
          at_risk += end > last_page;
        }
        if (one_page) break;
      }
      const int n = static_cast<int>(entries.size());
      ASSERT_EQ(!one_page, last_page > 0);
      ASSERT_GT(at_risk, 0);
      if (!one_page) ASSERT_LT(at_risk, n);
      for (int cache : {0, 128}) {
        for (int64_t keep :
             {last_page + 100, static_cast<int64_t>(bytes.size()) - 1}) {
          SCOPED_TRACE(std::to_string(n) + " entries, codec " +
                       std::to_string(codec) + ", cache " +
                       std::to_string(cache) + ", kept " +
                       std::to_string(keep));
          const std::string path = dir.Sub("t.sst");
          FILE* f = fopen(path.c_str(), "wb");
          ASSERT_NE(nullptr, f);
          fwrite(bytes.data(), 1, bytes.size(), f);
          fclose(f);
          FLAGS_on_disk_sstable_block_cache = cache;
          std::unique_ptr<SSTable> t(
              SSTable::Open(path, SSTable::ON_DISK_MAPPED));
          FLAGS_on_disk_sstable_block_cache = saved_cache;
          ASSERT_NE(nullptr, t);
          std::string v;
          // Every block parsed once: samples kept, blocks cached.
          for (const auto& kv : entries) {
            ASSERT_TRUE(t->Get(kv.first, &v).ok());
          }
          ASSERT_EQ(0, truncate(path.c_str(), keep));
          ::testing::internal::CaptureStderr();
          int damaged = 0;
          for (const auto& kv : entries) {
            v = "-";
            const Status s = t->Get(kv.first, &v);
            if (s.ok()) {
              EXPECT_EQ(kv.second, v) << kv.first;
              continue;
            }
            ++damaged;
            EXPECT_TRUE(s.IsCorruption()) << kv.first << ": " << s.ToString();
            EXPECT_NE(std::string::npos, s.ToString().find(path))
                << s.ToString();
            EXPECT_FALSE(t->Lookup(kv.first, &v)) << kv.first;
          }
          std::unique_ptr<SSTable::Iterator> it(t->NewIterator());
          int walked = 0;
          for (; !it->done(); it->Next(), ++walked) {
            EXPECT_EQ(entries[walked].second, it->value());
          }
          ::testing::internal::GetCapturedStderr();
          if (codec == testing::kUnCompress) {
            EXPECT_EQ(at_risk, damaged);
            EXPECT_EQ(n - at_risk, walked);
          }
          if (walked < n) {
            EXPECT_TRUE(it->status().IsCorruption()) << it->status().ToString();
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
