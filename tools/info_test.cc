// `info` and `verify` read tables through the library's TableExaminer:
// its parts, stored ranges and blocks, and the reports made from them.

#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "base/test_util.h"
#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"
#include "tools/commands.h"

namespace sstable_tool {
namespace {

using file::sstable::DataBlock;
using file::sstable::TableExaminer;
using file::sstable::testing_util::BigEndian;
using file::sstable::testing_util::TwoBlockTable;
using file::sstable::testing_util::TwoEntryTable;

class InfoTest : public ::testing::Test {
 protected:
  // Closes the file before returning, so the bytes are flushed when a test opens the path, and a
  // repeated name replaces the earlier file, as the loops over cases rely on.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Sub(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }

  // Runs `print` on a temporary file; its result, the file's text in *text.
  template <typename Print>
  static bool Report(std::string* text, Print print) {
    FILE* out = tmpfile();
    EXPECT_NE(nullptr, out);
    const bool result = print(out);
    // The temporary file starts empty, so the position after printing is the number of bytes
    // written; it has to be taken before rewind resets it to 0.
    text->assign(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(text->size(), fread(&(*text)[0], 1, text->size(), out));
    fclose(out);
    return result;
  }

  base::testing_util::ScratchDir dir_;
};

// The 242 bytes are a data block at 0 to 28, file info from 28, the data index from 160 and a
// 60-byte trailer from 182. The damage tests below patch bytes at fixed positions in this layout,
// so a change to it moves their targets too.
TEST_F(InfoTest, ParsesTheTwoEntryTable) {
  const std::string bytes = TwoEntryTable();
  ASSERT_EQ(242u, bytes.size());
  TableExaminer t;
  const file::Status opened = t.Open(Write("example.sst", bytes));
  ASSERT_TRUE(opened.ok()) << opened.ToString();
  EXPECT_TRUE(t.Refusal().ok());
  EXPECT_EQ(242, t.file_size());
  EXPECT_EQ(28, t.trailer().file_info_offset());
  EXPECT_EQ(160, t.trailer().data_index_offset());
  EXPECT_EQ(1, t.trailer().data_index_count());
  EXPECT_EQ(28, t.trailer().total_uncompressed_bytes());
  EXPECT_EQ(2, t.trailer().entry_count());
  EXPECT_EQ(2, t.trailer().compression_codec());
  EXPECT_EQ(1, t.trailer().version());
  EXPECT_EQ(4, t.file_info().item_num());
  EXPECT_EQ(1, t.file_info().avg_key_len());
  EXPECT_EQ("b", t.file_info().last_key());
  EXPECT_TRUE(t.file_info().meta_items.empty());
  ASSERT_EQ(1, t.index().GetBlockSize());
  EXPECT_EQ("a", t.index().GetKey(0));
  // Starting at -1 keeps a call that succeeds without setting its outputs from passing. The only
  // block ends where file info begins, so its length is 28 - 0 = 28.
  int64 offset = -1, length = -1;
  ASSERT_TRUE(t.StoredRange(0, &offset, &length).ok());
  EXPECT_EQ(0, offset);
  EXPECT_EQ(28, length);
  std::unique_ptr<DataBlock> block;
  ASSERT_TRUE(t.ReadBlock(0, &block).ok());
  std::string seen;
  for (int i = 0; i < block->GetDataItemSize(); ++i) {
    // Stepping back 8 bytes from a key reaches the start of its item, where the key and value
    // lengths stand. Each item takes 8 + 1 + 1 = 10 bytes, so the items after the block's first 8
    // bytes start at 8 and 18.
    seen +=
        block->GetKey(i) + "=" + block->GetValue(i) + "@" +
        std::to_string(block->KeyPiece(i).data() - 8 - block->parsed().data()) +
        ";";
  }
  EXPECT_EQ("a=1@8;b=2@18;", seen);
}

TEST_F(InfoTest, DamagedFilesGiveErrors) {
  const std::string good = TwoEntryTable();
  std::string bad_magic = good;
  bad_magic[182] = 'X';
  std::string swapped = good;  // data index offset (160) before file info
  // The trailer keeps the file info offset in the 8 bytes at 190; 170 puts it behind the index at
  // 160.
  swapped.replace(190, 8, BigEndian(170, 8));
  std::string long_info_key = good;  // vint key length past the block end
  long_info_key[32] = 0x7f;
  std::string long_index_key = good;
  // Claims a 127-byte key starting at byte 181, although the index ends at 182.
  long_index_key[180] = 0x7f;
  std::string huge_offset = good;
  // The index offset at 198 becomes 2^40, far beyond the 242 bytes of the file.
  huge_offset.replace(198, 8, BigEndian(1ULL << 40, 8));
  // The 59-byte prefix is one byte short of a trailer; the 100-byte one is long enough, but its
  // last 60 bytes start at 40, inside file info. The empty string covers a file with no bytes.
  const std::string cases[] = {
      good.substr(0, 59), good.substr(0, 100), bad_magic,   swapped,
      long_info_key,      long_index_key,      huge_offset, ""};
  int n = 0;
  for (const std::string& bytes : cases) {
    TableExaminer t;
    const file::Status opened =
        t.Open(Write("bad" + std::to_string(n++), bytes));
    EXPECT_FALSE(opened.ok()) << "case " << n - 1;
    EXPECT_FALSE(opened.message().empty());
  }
  TableExaminer missing;
  // An absent file has a status of its own, so callers can tell it from a damaged one.
  EXPECT_TRUE(missing.Open(dir_.Sub("missing")).IsNotFound());
}

// Each block holds one item, 8 + 10 = 18 bytes. Block 0 ends at the offset of the next index
// entry, 18, and block 1, being last, ends where file info begins, at 36.
TEST_F(InfoTest, TwoBlockTableHasTheSizesItsIndexSays) {
  const std::string bytes = TwoBlockTable();
  ASSERT_EQ(264u, bytes.size());
  TableExaminer t;
  ASSERT_TRUE(t.Open(Write("two.sst", bytes)).ok());
  ASSERT_EQ(2, t.index().GetBlockSize());
  EXPECT_EQ(18, t.index().GetOffset(1));
  for (int block = 0; block < 2; ++block) {
    int64 offset = -1, length = -1;
    ASSERT_TRUE(t.StoredRange(block, &offset, &length).ok());
    EXPECT_EQ(18 * block, offset);
    EXPECT_EQ(18, length);
  }
  EXPECT_TRUE(t.Refusal().ok());
}

// Index entry offsets so far from their neighbours that the plain
// difference overflows: the stored size is refused, never wrapped, and
// `info` fails naming the entry instead of printing a size.
TEST_F(InfoTest, OffsetsFarApartAreRefused) {
  const long long min = std::numeric_limits<int64>::min();
  struct Case {
    const char* name;
    std::string bytes;
    int block;  // whose range is outside the file
    const char* reason;
  };
  // Both cases leave the int64 range when subtracted: 28 - (-2^63) is too large, and -2^63 - 1 too
  // small. The patched positions are the offset fields of the index entries, at 168 in the
  // one-block table and at 176 and 190 in the two-block one.
  const Case cases[] = {
      {"entry 0 at -2^63 before file info at 28",
       TwoEntryTable().replace(168, 8, BigEndian(min, 8)), 0,
       "data index entry 0: block range outside the file: offset "
       "-9223372036854775808 outside the 242 bytes of the file"},
      {"entry 0 at 1, entry 1 at -2^63",
       TwoBlockTable()
           .replace(176, 8, BigEndian(1, 8))
           .replace(190, 8, BigEndian(min, 8)),
       0,
       "data index entry 0: block range outside the file: it ends at "
       "-9223372036854775808, before its offset 1"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("far.sst", c.bytes);
    TableExaminer t;
    // Open accepts these offsets; the refusal comes only when the range of a block is asked for.
    ASSERT_TRUE(t.Open(path).ok()) << c.name;
    int64 offset, length;
    EXPECT_EQ(c.reason, t.StoredRange(c.block, &offset, &length).message())
        << c.name;
    std::string error, report;
    EXPECT_FALSE(Report(&report, [&](FILE* out) {
      return PrintInfo(path, out, &error);
    })) << c.name;
    EXPECT_EQ(path + ": " + c.reason, error) << c.name;
    // What was printed before the failure stays in the report, so the entry count is there while
    // the block sizes are not.
    EXPECT_NE(std::string::npos, report.find("entries:")) << c.name;
    EXPECT_EQ(std::string::npos, report.find("block stored size")) << report;
    // A positive count means verify examined the table and listed the problem; -1 would mean it
    // could not examine it at all. Report overwrites the text of the earlier call.
    EXPECT_TRUE(Report(&report, [&](FILE* out) {
      return VerifyTable(path, out, &error) > 0;
    })) << c.name;
    EXPECT_NE(std::string::npos, report.find(c.reason)) << report;
  }
}

// A block whose items do not parse fails in verify with the reader's own
// reason, at that block.
TEST_F(InfoTest, BlocksThatDoNotParseFailWhereAReaderFails) {
  std::string items_past_end = TwoEntryTable();
  // The second item's key length, at byte 18, becomes the largest positive 32-bit value. The first
  // item stays intact, yet the whole block is refused.
  items_past_end.replace(18, 4, BigEndian(0x7FFFFFFF, 4));  // second key
  std::string no_magic = TwoEntryTable();
  no_magic[3] = 'X';
  for (const std::string& bytes : {items_past_end, no_magic}) {
    const std::string path = Write("items.sst", bytes);
    // Opening succeeds for both damaged tables, so the failure first shows when Get needs the
    // block.
    std::unique_ptr<file::SSTable> reader(
        file::SSTable::Open(path, file::SSTable::ON_DISK));
    ASSERT_NE(nullptr, reader);
    std::string value;
    const file::Status read = reader->Get("b", &value);
    ASSERT_FALSE(read.ok());
    TableExaminer t;
    ASSERT_TRUE(t.Open(path).ok());
    std::unique_ptr<DataBlock> block;
    const file::Status parsed = t.ReadBlock(0, &block);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(nullptr, block);
    // The reader's failure names the table and the block around the cause.
    EXPECT_NE(std::string::npos, read.message().find(parsed.message()))
        << read.message() << " / " << parsed.message();
    std::string report, error;
    // Exactly one problem is expected: a block that does not parse must not be reported again by
    // the checks that follow.
    EXPECT_TRUE(Report(&report, [&](FILE* out) {
      return VerifyTable(path, out, &error) == 1;
    })) << report;
    EXPECT_NE(std::string::npos,
              report.find("block 0 at offset 0: " + parsed.message()))
        << report;
  }
}

// For each codec, writes a table of several blocks and checks that every block decodes to the size
// its index entry gives and that no entry is lost.
TEST_F(InfoTest, DecodesCompressedBlocksOfEveryCodec) {
  for (int codec = 0; codec < 5; ++codec) {
    const std::string path = dir_.Sub("codec" + std::to_string(codec));
    file::SSTableBuildOption option;
    option.SetPath(path);
    option.SetCompressionCodec(codec);
    option.SetBlockSize(1024);
    file::SingleSSTableBuilder builder(option);
    for (int i = 0; i < 500; ++i) {
      // Counting from 1000 gives all keys four digits, so they are added in string order; with
      // plain numbers "key10" would sort before "key2". The 500 entries hold 47 bytes each, 23500
      // in all, enough for many blocks of 1024.
      builder.Add("key" + std::to_string(1000 + i), std::string(40, 'v'));
    }
    ASSERT_TRUE(builder.Flush());
    TableExaminer t;
    ASSERT_TRUE(t.Open(path).ok());
    ASSERT_GT(t.index().GetBlockSize(), 1);
    long long items = 0;
    for (int b = 0; b < t.index().GetBlockSize(); ++b) {
      std::unique_ptr<DataBlock> block;
      const file::Status read = t.ReadBlock(b, &block);
      ASSERT_TRUE(read.ok()) << read.ToString();
      // The index size is compared with the decoded block, not with the stored length, which
      // compression can change.
      EXPECT_EQ(t.index().GetDataSize(b),
                static_cast<int64>(block->parsed().data_size()));
      items += block->GetDataItemSize();
    }
    EXPECT_EQ(500, items) << CodecName(codec);
  }
}

}  // namespace
}  // namespace sstable_tool
