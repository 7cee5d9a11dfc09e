// A data block that cannot be read, decoded or parsed: the reason reaches
// Get's status and the iterator's status() with the table, the block
// number, what failed and where the block's stored bytes are, read and
// mapped alike, over a table of damages.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/logging.h"
#include "file/sstable/internal/block_reader.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_impl.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::TableLayout;
using testing::TableOptions;
using testing::TempFile;

enum Damage { kMagic, kItemPastEnd, kOutsideFile };

struct Case {
  Damage damage;
  const char* reason;
};

Entries MakeEntries() {
  Entries e;
  for (int i = 0; i < 60; ++i) {
    char k[16];
    snprintf(k, sizeof(k), "k%04d", i);
    e.emplace_back(k, "value" + std::to_string(i));
  }
  return e;
}

// Damages block `b` of `file`; *offset receives the block offset the
// reader then sees.
void DamageBlock(Damage damage, const TableLayout& layout, int b,
                 std::string* file, int64_t* offset) {
  const int64_t block = layout.block_offsets[b];
  *offset = block;
  switch (damage) {
    case kMagic:
      file->replace(block, 8, "XXXXXXXX");
      break;
    case kItemPastEnd:
      (*file)[block + 8 + 4 + 1] = 0x7f;  // The first item's value length.
      break;
    case kOutsideFile: {
      // Index entries: 8-byte offset, 4-byte size, 1-byte key length, key.
      int64_t pos = layout.data_index_offset + 8;
      for (int i = 0; i < b; ++i) pos += 13 + layout.first_keys[i].size();
      // Past the start of the next block: the stored length is negative.
      std::string past;
      *offset = layout.block_offsets[b + 1] + 1;
      testing::PutInt64(&past, *offset);
      file->replace(pos, 8, past);
      break;
    }
  }
}

// True when `message` starts with `head` and ends with `tail`.
bool Framed(const std::string& message, const std::string& head,
            const std::string& tail) {
  return message.size() >= head.size() + tail.size() &&
         message.compare(0, head.size(), head) == 0 &&
         message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
}

class BlockReadTest : public ::testing::TestWithParam<std::tuple<Case, bool>> {
};

TEST_P(BlockReadTest, ReasonNamesTheBlockAndWhereItIs) {
  const Case c = std::get<0>(GetParam());
  const bool mmap = std::get<1>(GetParam());
  TableOptions opt;
  opt.block_size = 200;
  TableLayout layout;
  const Entries entries = MakeEntries();
  std::string bytes = testing::BuildTable(entries, opt, &layout);
  ASSERT_GE(layout.block_offsets.size(), 4u);
  const int b = 2;
  int64_t offset = 0;
  DamageBlock(c.damage, layout, b, &bytes, &offset);
  TempFile f(bytes);
  // The reason may go on with details (the index entry's numbers).
  const std::string head =
      f.path() + ": block " + std::to_string(b) + ": " + c.reason;
  const std::string tail = " (block at offset " + std::to_string(offset) + ")";
  ::testing::internal::CaptureStderr();
  std::unique_ptr<SSTable> t(SSTable::Open(
      f.path(), mmap ? SSTable::ON_DISK_MAPPED : SSTable::ON_DISK));
  ASSERT_NE(nullptr, t);
  // A key after the block's first: the search starts in block b.
  const std::string key = layout.first_keys[b] + std::string(1, '\0');
  std::string value;
  const file::Status got = t->Get(key, &value);
  std::unique_ptr<SSTable::Iterator> it(t->Seek(key));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.IsCorruption() || got.IsIOError()) << got.ToString();
  EXPECT_TRUE(Framed(got.message(), head, tail)) << got.message();
  EXPECT_TRUE(it->done());
  EXPECT_TRUE(Framed(it->status().message(), head, tail))
      << it->status().message();
}

const Case kCases[] = {
    {kMagic, "bad data block magic"},
    {kItemPastEnd, "item 0 at byte 8 runs past the block's end"},
    {kOutsideFile, "data index entry 2: block range outside the file"},
};

INSTANTIATE_TEST_SUITE_P(Damages, BlockReadTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Bool()));

// Reaches the table's protected Impl, whose block reader the test calls.
struct ImplAccess : public SSTable {
  typedef SSTable::Impl Impl;
};

struct BufferCase {
  int codec;
  size_t block_size;
  bool kept;  // Read into the thread's kept buffer.
};

class ReadBufferTest : public ::testing::TestWithParam<BufferCase> {};

// Compressed blocks of up to kKeptReadBytes are read into one buffer the
// thread keeps, so a read allocates none; uncompressed blocks (parsed in
// place) and larger compressed ones get a buffer of their own. The bytes
// are the block's either way.
TEST_P(ReadBufferTest, KeepsOneBufferForSmallCompressedBlocks) {
  const BufferCase c = GetParam();
  std::mt19937 rng(3);
  Entries entries;
  for (int i = 0; i < 12000; ++i) {
    std::string value(100, '\0');
    for (char& ch : value) ch = static_cast<char>(rng());  // Incompressible.
    char key[16];
    snprintf(key, sizeof(key), "k%06d", i);
    entries.emplace_back(key, value);
  }
  TableOptions opt;
  opt.codec = c.codec;
  opt.block_size = c.block_size;
  TableLayout layout;
  const std::string bytes = testing::BuildTable(entries, opt, &layout);
  ASSERT_GE(layout.block_offsets.size(), 3u);
  TempFile f(bytes);
  ImplAccess::Impl impl;
  ASSERT_TRUE(impl.OpenFile(f.path()).ok());
  // Blocks 0, 1, then 0 again (the kept buffer has grown to the larger of
  // the two by then). Every read stays alive, so that buffers of their own
  // differ.
  BlockBytes stored[3];
  for (int i = 0; i < 3; ++i) {
    const int b = i % 2;
    ASSERT_TRUE(impl.reader()->Read(b, &stored[i], nullptr).ok());
    ASSERT_EQ(layout.block_offsets[b + 1] - layout.block_offsets[b],
              static_cast<int64_t>(stored[i].size));
    EXPECT_EQ(0, memcmp(stored[i].data, bytes.data() + layout.block_offsets[b],
                        stored[i].size));
    EXPECT_EQ(c.kept, stored[i].owned == nullptr);
  }
  EXPECT_EQ(c.kept, stored[1].data == stored[2].data);
}

const BufferCase kBufferCases[] = {
    {testing::kUnCompress, 4096, false},
    {testing::kSnappy, 4096, true},
    {testing::kZlib, 65536, true},
    {testing::kLzo, 65536, true},
    {testing::kSnappy, 2 * BlockReader::kKeptReadBytes, false},
};

INSTANTIATE_TEST_SUITE_P(Codecs, ReadBufferTest,
                         ::testing::ValuesIn(kBufferCases));

}  // namespace
}  // namespace sstable
}  // namespace file
