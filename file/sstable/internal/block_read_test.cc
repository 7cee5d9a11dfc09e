// A data block that cannot be read, decoded or parsed: the reason reaches
// Get's status and the iterator's status() with the table, the block
// number, what failed and where the block's stored bytes are, read and
// mapped alike, over a table of damages.

#include <cstdint>
#include <memory>
#include <string>

#include "base/logging.h"
#include "file/sstable/internal/on_disk_sstable.h"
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

}  // namespace
}  // namespace sstable
}  // namespace file
