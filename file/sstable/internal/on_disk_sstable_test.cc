// Both table kinds against a model, over a table of cases: codec x block
// size x key mix. The tables come from the independent writer in
// sstable_test_util.h.

#include "file/sstable/internal/on_disk_sstable.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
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

enum KeyMix { kUnique, kDuplicates, kBinary };

Entries MakeEntries(KeyMix mix) {
  Entries e;
  std::mt19937 rng(static_cast<unsigned>(mix) + 7);
  auto value = [&rng](int i) {
    std::string v(rng() % 40, 'v');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    return v + std::to_string(i);
  };
  switch (mix) {
    case kUnique:
      for (int i = 0; i < 300; ++i) {
        char k[16];
        snprintf(k, sizeof(k), "k%05d", i * 3);
        e.emplace_back(k, value(i));
      }
      break;
    case kDuplicates:
      for (int i = 0; i < 100; ++i) {
        char k[16];
        snprintf(k, sizeof(k), "d%04d", i);
        for (int r = 0; r < 1 + i % 4; ++r)
          e.emplace_back(k, value(i * 10 + r));
      }
      break;
    case kBinary:
      e.emplace_back("", "empty key");
      e.emplace_back(std::string("\0", 1), "");
      e.emplace_back(std::string("\0\0", 2), "zeros");
      e.emplace_back("a", std::string("\0v\0", 3));
      e.emplace_back(std::string("a\0", 2), "a-nul");
      e.emplace_back("ab", "");
      e.emplace_back("ab", "second ab");
      for (int i = 0; i < 120; ++i) {
        std::string k(1 + rng() % 12, '\0');
        for (char& c : k) c = static_cast<char>(rng() % 256);
        e.emplace_back(k, value(i));
      }
      e.emplace_back("\xff\xff", "high");
      break;
  }
  std::stable_sort(e.begin(), e.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) {
                     return a.first < b.first;
                   });
  return e;
}

// Keys to position on: every key, its neighbours, and keys outside the range.
std::vector<std::string> Probes(const Entries& e) {
  std::vector<std::string> p = {
      "", std::string("\0", 1), "\xff\xff\xff", "zzzz", "a", "k", "d"};
  for (const auto& kv : e) {
    p.push_back(kv.first);
    p.push_back(kv.first + std::string("\0", 1));
    if (!kv.first.empty()) p.push_back(kv.first.substr(0, kv.first.size() - 1));
  }
  return p;
}

// Codec, block size, key mix, and whether on-disk tables map their file.
typedef std::tuple<int, size_t, KeyMix, bool> Case;

class TableModelTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_mmap_ = FLAGS_on_disk_sstable_mmap;
    FLAGS_on_disk_sstable_mmap = std::get<3>(GetParam());
    entries_ = MakeEntries(std::get<2>(GetParam()));
    TableOptions opt;
    opt.codec = std::get<0>(GetParam());
    opt.block_size = std::get<1>(GetParam());
    file_.reset(new TempFile(testing::BuildTable(entries_, opt)));
  }
  void TearDown() override { FLAGS_on_disk_sstable_mmap = saved_mmap_; }

  // Checks Seek / Next / Lookup of one table kind against the model.
  void CheckPositioning(const SSTable& table) {
    for (const std::string& probe : Probes(entries_)) {
      const size_t i = testing::ModelLowerBound(entries_, probe);
      scoped_ptr<SSTable::Iterator> it(table.Seek(probe));
      for (size_t j = i; j < std::min(i + 3, entries_.size()); ++j) {
        ASSERT_FALSE(it->done());
        EXPECT_EQ(entries_[j].first, it->key());
        EXPECT_EQ(entries_[j].second, it->value_piece().as_string());
        it->Next();
      }
      if (i + 3 >= entries_.size()) {
        EXPECT_TRUE(it->done());
      }
      std::string v = "untouched";
      const bool found = i < entries_.size() && entries_[i].first == probe;
      EXPECT_EQ(found, table.Lookup(probe, &v));
      EXPECT_EQ(found ? entries_[i].second : "untouched", v);
    }
  }

  Entries entries_;
  scoped_ptr<TempFile> file_;
  bool saved_mmap_;
};

TEST_P(TableModelTest, OnDiskMatchesModel) {
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  EXPECT_EQ(static_cast<int>(entries_.size()), t->EntryCount());
  Entries forward, backward;
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) forward.emplace_back(it->key(), it->value());
  EXPECT_EQ(entries_, forward);
  scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
  for (; !rit->done(); rit->Next()) {
    backward.emplace_back(rit->key_piece().as_string(), rit->value());
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(entries_, backward);
  CheckPositioning(*t);
  // One iterator positioned again and again, in both directions.
  scoped_ptr<SSTable::Iterator> re(t->Seek(""));
  std::vector<std::string> probes = Probes(entries_);
  std::shuffle(probes.begin(), probes.end(), std::mt19937(3));
  for (const std::string& probe : probes) {
    const size_t i = testing::ModelLowerBound(entries_, probe);
    re->SeekKey(probe);
    ASSERT_EQ(i == entries_.size(), re->done()) << probe;
    if (!re->done()) {
      EXPECT_EQ(entries_[i].second, re->value());
    }
  }
}

TEST_P(TableModelTest, InMemoryMatchesModel) {
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::IN_MEMORY));
  ASSERT_TRUE(t.get() != nullptr);
  Entries forward;
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) forward.emplace_back(it->key(), it->value());
  EXPECT_EQ(entries_, forward);
  CheckPositioning(*t);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kCodecs[] = {"lzo", "zlib", "none", "gzip",
                                        "snappy"};
  static const char* const kMixes[] = {"unique", "dups", "binary"};
  return std::string(kCodecs[std::get<0>(info.param)]) + "_b" +
         std::to_string(std::get<1>(info.param)) + "_" +
         kMixes[std::get<2>(info.param)] +
         (std::get<3>(info.param) ? "_mmap" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableModelTest,
    ::testing::Combine(::testing::Values(0, 1, 2, 3, 4),
                       ::testing::Values(size_t{1}, size_t{200}, size_t{65536}),
                       ::testing::Values(kUnique, kDuplicates, kBinary),
                       ::testing::Bool()),
    CaseName);

// Tables written by the library's own builder read back exactly.
TEST(BuilderTablesTest, ReadBackWithEveryCodec) {
  for (int codec = 0; codec < 5; ++codec) {
    for (KeyMix mix : {kDuplicates, kBinary}) {
      const Entries entries = MakeEntries(mix);
      TempFile f("");
      SSTableBuildOption option;
      option.SetPath(f.path());
      option.SetBlockSize(256);
      option.SetCompressionCodec(codec);
      {
        SingleSSTableBuilder builder(option);
        for (const auto& e : entries) builder.Add(e.first, e.second);
        builder.AddMetaData("m", "meta");
        ASSERT_TRUE(builder.Flush()) << codec;
      }
      for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
        scoped_ptr<SSTable> t(SSTable::Open(f.path(), type));
        ASSERT_TRUE(t.get() != nullptr) << codec;
        EXPECT_EQ("meta", t->GetMetaData("m"));
        Entries got;
        scoped_ptr<SSTable::Iterator> it(t->NewIterator());
        for (; !it->done(); it->Next())
          got.emplace_back(it->key(), it->value());
        // Writers drop a pair of empty key and empty value.
        Entries expect;
        for (const auto& e : entries) {
          if (!e.first.empty() || !e.second.empty()) expect.push_back(e);
        }
        EXPECT_EQ(expect, got) << codec << " " << mix << " " << type;
      }
    }
  }
}

// The table's block search gives the data index's answer, also for an index
// whose first keys are out of order.
TEST(FindMinimalBlockTest, AgreesWithTheDataIndex) {
  const std::vector<Entries> tables = {
      {{"b", "1"}, {"d", "2"}, {"f", "3"}},
      {{"m", "1"}},
      {{"m", "1"}, {"c", "2"}, {"x", "3"}, {"a", "4"}, {"k", "5"}}};
  const std::vector<std::vector<int> > expected = {
      {0, 0, 0, 0, 1, 1, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {}};
  const std::vector<std::string> probes = {"a", "b", "c", "d",
                                           "e", "f", "g", "z"};
  for (size_t t = 0; t < tables.size(); ++t) {
    TableOptions opt;
    opt.block_size = 1;
    testing::TableLayout layout;
    const std::string bytes = testing::BuildTable(tables[t], opt, &layout);
    DataIndex index;
    ASSERT_TRUE(index.FromString(
        bytes.substr(layout.data_index_offset,
                     bytes.size() - 60 - layout.data_index_offset)));
    TempFile f(bytes);
    scoped_ptr<SSTable> table(SSTable::Open(f.path(), SSTable::ON_DISK));
    const OnDiskSSTable* disk = static_cast<const OnDiskSSTable*>(table.get());
    ASSERT_EQ(static_cast<int>(tables[t].size()), disk->GetBlockSize());
    for (size_t p = 0; p < probes.size(); ++p) {
      EXPECT_EQ(index.FindMinimalBlock(probes[p]),
                disk->FindMinimalBlock(probes[p]))
          << t << " " << probes[p];
      if (!expected[t].empty()) {
        EXPECT_EQ(expected[t][p], disk->FindMinimalBlock(probes[p]));
      }
    }
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file

namespace file {
namespace sstable {
namespace {

// How a damaged-table case breaks its first data block.
enum Damage { kFlipPayload, kBlockOutsideFile };

struct DamageCase {
  int codec;
  Damage damage;
  bool mmap;
};

// Ten keys k00..k09 in blocks of two items; block 0 damaged.
class IteratorStatusTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    saved_mmap_ = FLAGS_on_disk_sstable_mmap;
    FLAGS_on_disk_sstable_mmap = GetParam().mmap;
    for (int i = 0; i < 10; ++i) {
      char k[8];
      snprintf(k, sizeof(k), "k%02d", i);
      entries_.emplace_back(k, std::string("v") + k);
    }
    TableOptions opt;
    opt.codec = GetParam().codec;
    opt.block_size = 8 + 2 * 15;  // the magic and 2 items of 15 bytes
    testing::TableLayout layout;
    std::string file = testing::BuildTable(entries_, opt, &layout);
    if (GetParam().damage == kFlipPayload) {
      // The magic when stored as is, the coded payload otherwise.
      const size_t at = opt.codec == testing::kUnCompress ? 0 : 8;
      for (size_t i = at; i < at + 4; ++i) file[i] ^= 0x5A;
    } else {
      // Block 0 starts before the start of the file.
      std::string before;
      testing::PutInt64(&before, static_cast<uint64_t>(-5));
      file.replace(layout.data_index_offset + 8, 8, before);
    }
    file_.reset(new TempFile(file));
  }
  void TearDown() override { FLAGS_on_disk_sstable_mmap = saved_mmap_; }

  // The failure names the table and block 0.
  void ExpectBlockZeroFailure(const file::Status& status) {
    EXPECT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.message().find(file_->path()))
        << status.ToString();
    EXPECT_NE(std::string::npos, status.message().find("block 0"))
        << status.ToString();
  }

  Entries entries_;
  scoped_ptr<TempFile> file_;
  bool saved_mmap_;
};

TEST_P(IteratorStatusTest, FailureSticksInEveryIteratorAndGet) {
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  // Forward from the start: done at once, with the failure.
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  EXPECT_TRUE(it->done());
  ExpectBlockZeroFailure(it->status());
  const file::Status first = it->status();
  // The failure sticks: a later seek into good blocks answers, but the
  // status stays the first failure.
  it->SeekKey("k05");
  ASSERT_FALSE(it->done());
  EXPECT_EQ("k05", it->key());
  EXPECT_EQ(first.ToString(), it->status().ToString());
  // A seek into a good block is OK; the walk then stops nowhere near block 0.
  scoped_ptr<SSTable::Iterator> good(t->Seek("k03"));
  int n = 0;
  for (; !good->done(); good->Next()) ++n;
  EXPECT_EQ(7, n);
  EXPECT_TRUE(good->status().ok()) << good->status().ToString();
  // Backwards: the walk reaches block 0 and ends with the failure.
  scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
  n = 0;
  for (; !rit->done(); rit->Next()) ++n;
  EXPECT_EQ(8, n);
  ExpectBlockZeroFailure(rit->status());
  rit->Next();  // done stays done, the status stays
  ExpectBlockZeroFailure(rit->status());
  // Get tells the failure from absence; keys in good blocks still answer.
  std::string v = "untouched";
  ExpectBlockZeroFailure(t->Get("k01", &v));
  EXPECT_EQ("untouched", v);
  // The first key of block 1: the search starts in block 0.
  ExpectBlockZeroFailure(t->Get("k02", &v));
  EXPECT_TRUE(t->Get("k04", &v).ok());
  EXPECT_TRUE(t->Get("k07", &v).ok());
  EXPECT_EQ("vk07", v);
  EXPECT_TRUE(t->Get("k071", &v).IsNotFound());
  ::testing::internal::GetCapturedStderr();
}

// Occurrences of `part` in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos;
       p = text.find(part, p + 1)) {
    ++n;
  }
  return n;
}

TEST_P(IteratorStatusTest, EachFailedLoadLogsOnce) {
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  std::string log = ::testing::internal::GetCapturedStderr();
  // The block's own line for the one failed load (the codec may add its
  // own); a failed read logs nothing.
  const bool flipped = GetParam().damage == kFlipPayload;
  EXPECT_EQ(flipped ? 1u : 0u, Count(log, "uncompress failed!") +
                                   Count(log, "invalid data block header."))
      << log;
  if (!flipped) {
    EXPECT_EQ("", log);
  }
  // Moving a failed iterator and reading its status log nothing more.
  ::testing::internal::CaptureStderr();
  it->Next();
  it->Next();
  EXPECT_FALSE(it->status().ok());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

TEST_P(IteratorStatusTest, InMemoryTableStaysOk) {
  ::testing::internal::CaptureStderr();
  scoped_ptr<SSTable> t(SSTable::Open(file_->path(), SSTable::IN_MEMORY));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t.get() != nullptr);
  scoped_ptr<SSTable::Iterator> it(t->NewIterator());
  for (; !it->done(); it->Next()) {
  }
  EXPECT_TRUE(it->status().ok());
  std::string v;
  EXPECT_TRUE(t->Get("k01", &v).IsNotFound());
  EXPECT_TRUE(t->Get("k07", &v).ok());
}

std::string DamageName(const ::testing::TestParamInfo<DamageCase>& info) {
  static const char* const kCodecs[] = {"lzo", "zlib", "none", "gzip",
                                        "snappy"};
  return std::string(kCodecs[info.param.codec]) +
         (info.param.damage == kFlipPayload ? "_flipped" : "_outside") +
         (info.param.mmap ? "_mmap" : "");
}

// Every case with the file read and with it mapped.
std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  for (bool mmap : {false, true}) {
    for (int codec = 0; codec < 5; ++codec) {
      cases.push_back(DamageCase{codec, kFlipPayload, mmap});
    }
    cases.push_back(DamageCase{testing::kUnCompress, kBlockOutsideFile, mmap});
    cases.push_back(DamageCase{testing::kSnappy, kBlockOutsideFile, mmap});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Damaged, IteratorStatusTest,
                         ::testing::ValuesIn(DamageCases()), DamageName);

// The address range of the mapping of `path` in this process, from
// /proc/self/maps; false when it is not mapped.
bool MappedRange(const std::string& path, uintptr_t* begin, uintptr_t* end) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof(line), maps) != nullptr) {
    if (std::string(line).find(path) == std::string::npos) continue;
    unsigned long b = 0, e = 0;  // NOLINT(runtime/int): sscanf's type
    found = sscanf(line, "%lx-%lx", &b, &e) == 2;
    *begin = b;
    *end = e;
  }
  fclose(maps);
  return found;
}

// A mapped table (the flag, or the ON_DISK_MAPPED type) parses an
// uncompressed block where it lies in the mapping (nothing copied) and
// decodes a compressed one out of it. Otherwise nothing is mapped.
TEST(MmapTest, UncompressedBlocksViewTheMapping) {
  struct Case {
    bool flag;
    SSTable::Type type;
    bool mapped;
  };
  const Case cases[] = {{false, SSTable::ON_DISK, false},
                        {true, SSTable::ON_DISK, true},
                        {false, SSTable::ON_DISK_MAPPED, true},
                        {true, SSTable::ON_DISK_MAPPED, true}};
  const bool saved = FLAGS_on_disk_sstable_mmap;
  Entries e;
  for (int i = 0; i < 50; ++i) {
    e.emplace_back("k" + std::to_string(100 + i), "v");
  }
  for (int codec : {testing::kUnCompress, testing::kSnappy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << codec << " flag " << c.flag << " type " << c.type);
      TableOptions opt;
      opt.codec = codec;
      opt.block_size = 100;
      TempFile f(testing::BuildTable(e, opt));
      FLAGS_on_disk_sstable_mmap = c.flag;
      scoped_ptr<SSTable> t(SSTable::Open(f.path(), c.type));
      FLAGS_on_disk_sstable_mmap = saved;
      ASSERT_TRUE(t.get() != nullptr);
      const OnDiskSSTable* disk = static_cast<const OnDiskSSTable*>(t.get());
      base::shared_ptr<DataBlock> block = disk->LoadDiskDataBlock(2);
      ASSERT_TRUE(block.get() != nullptr);
      const uintptr_t key =
          reinterpret_cast<uintptr_t>(block->KeyPiece(0).data());
      uintptr_t begin = 0, end = 0;
      const bool mapped = MappedRange(f.path(), &begin, &end);
      EXPECT_EQ(c.mapped, mapped);
      EXPECT_EQ(c.mapped && codec == testing::kUnCompress,
                mapped && key >= begin && key < end);
      std::string v;
      EXPECT_TRUE(t->Lookup("k149", &v));
    }
  }
}

// A seek past the last key leaves the last key read in key() (a..z: "z"),
// for a new iterator and for one positioned again, whatever the blocks.
TEST(SeekPastEndTest, KeyKeepsTheLastKeyRead) {
  Entries e;
  for (char c = 'a'; c <= 'z'; ++c) e.emplace_back(std::string(1, c), "v");
  for (size_t block_size : {size_t{1}, size_t{40}, size_t{65536}}) {
    TableOptions opt;
    opt.block_size = block_size;
    TempFile f(testing::BuildTable(e, opt));
    scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
    ASSERT_TRUE(t.get() != nullptr);
    scoped_ptr<SSTable::Iterator> it(t->Seek("zz"));
    EXPECT_TRUE(it->done());
    EXPECT_EQ("z", it->key()) << block_size;
    EXPECT_TRUE(it->status().ok());
    it->SeekKey("c");
    ASSERT_FALSE(it->done());
    it->SeekKey("{");
    EXPECT_TRUE(it->done());
    EXPECT_EQ("z", it->key()) << block_size;
  }
}

// A walk reads its blocks through a read-ahead window. A file cut
// short after the table was opened ends the walk with a failure that names
// a block, after exactly the entries that are still readable, whichever
// codec (views of the window for compressed blocks, copies otherwise).
TEST(ReadAheadTest, FileCutShortWhileWalkingEndsWithAFailure) {
  Entries e;
  for (int i = 0; i < 3000; ++i) {
    char k[16];
    snprintf(k, sizeof(k), "key%06d", i);
    e.emplace_back(k, std::string(40, static_cast<char>('a' + i % 26)));
  }
  for (int codec : {testing::kUnCompress, testing::kSnappy}) {
    TableOptions opt;
    opt.codec = codec;
    opt.block_size = 300;
    const std::string bytes = testing::BuildTable(e, opt);
    TempFile f(bytes);
    scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
    ASSERT_TRUE(t.get() != nullptr);
    scoped_ptr<SSTable::Iterator> it(t->NewIterator());
    ASSERT_FALSE(it->done());
    ASSERT_EQ(0, truncate(f.path().c_str(), bytes.size() / 2));
    size_t n = 0;
    for (; !it->done(); it->Next(), ++n) {
      ASSERT_LT(n, e.size());
      ASSERT_EQ(e[n].first, it->key_piece().as_string());
      ASSERT_EQ(e[n].second, it->value_piece().as_string());
    }
    EXPECT_LT(n, e.size()) << codec;
    EXPECT_GT(n, e.size() / 4) << codec;
    EXPECT_NE(std::string::npos, it->status().message().find(": block "))
        << it->status().ToString();
    EXPECT_NE(std::string::npos, it->status().message().find("short read"))
        << it->status().ToString();
  }
}

// The codec line is written for the blocks the on-disk table decodes.
TEST(VerboseLogTest, CodecLineForLoadedBlocks) {
  TableOptions opt;
  opt.codec = testing::kSnappy;
  TempFile f(testing::BuildTable({{"a", "1"}}, opt));
  scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
  ASSERT_TRUE(t.get() != nullptr);
  const int saved = FLAGS_v;
  FLAGS_v = 5;
  ::testing::internal::CaptureStderr();
  std::string v;
  EXPECT_TRUE(t->Lookup("a", &v));
  const std::string log = ::testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_NE(std::string::npos,
            log.find("compression algorithm for the data block: snappy"))
      << log;
}

// A table the streaming builder writes without entries holds one empty
// block: iterators over it are done and OK, and Get says NotFound.
TEST(IteratorStatusTest, TableWithoutEntriesIsOk) {
  for (int codec : {2, 4}) {
    TempFile f("");
    SSTableBuildOption option;
    option.SetPath(f.path());
    option.SetCompressionCodec(codec);
    {
      UnsortedSSTableBuilder builder(option);
      ASSERT_TRUE(builder.Flush());
    }
    ::testing::internal::CaptureStderr();
    scoped_ptr<SSTable> t(SSTable::Open(f.path(), SSTable::ON_DISK));
    ASSERT_TRUE(t.get() != nullptr);
    scoped_ptr<SSTable::Iterator> it(t->NewIterator());
    EXPECT_TRUE(it->done());
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    scoped_ptr<SSTable::Iterator> rit(t->NewReverseIterator());
    EXPECT_TRUE(rit->done());
    EXPECT_TRUE(rit->status().ok());
    std::string v;
    EXPECT_TRUE(t->Get("a", &v).IsNotFound());
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
