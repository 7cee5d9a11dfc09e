/*
 * Builds small tables in memory, damages chosen bytes, writes them to a scratch directory and
 * checks what the layout reader and the info and verify commands make of them. The byte positions
 * patched here depend on the exact layout of the two helper tables, so the tests that read those
 * tables intact also assert their total sizes. A last test builds larger tables with the real
 * builder to cover block decoding for each codec number.
 */
#include "tools/table_layout.h"

#include <cstdio>
#include <limits>
#include <string>

#include "base/test_util.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"
#include "tools/commands.h"

namespace sstable_tool {
namespace {

using file::sstable::testing_util::BigEndian;
using file::sstable::testing_util::TwoBlockTable;
using file::sstable::testing_util::TwoEntryTable;

class TableLayoutTest : public ::testing::Test {
 protected:
  // Reusing a name replaces the earlier file, since "wb" truncates. The check is EXPECT because
  // gtest's ASSERT macros need a function that returns void.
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
    // The position after printing is the text's length, so it must be taken before rewind resets
    // it. The rewind also makes the switch from writing to reading legal on one stream.
    text->assign(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(text->size(), fread(&(*text)[0], 1, text->size(), out));
    fclose(out);
    return result;
  }

  base::testing_util::ScratchDir dir_;
};

TEST_F(TableLayoutTest, ParsesTheTwoEntryTable) {
  const std::string bytes = TwoEntryTable();
  ASSERT_EQ(242u, bytes.size());
  TableLayout t;
  std::string error;
  ASSERT_TRUE(t.Open(Write("example.sst", bytes), &error)) << error;
  EXPECT_EQ(242, t.file_size());
  EXPECT_EQ(28, t.trailer().file_info_offset);
  EXPECT_EQ(160, t.trailer().data_index_offset);
  EXPECT_EQ(1, t.trailer().data_index_count);
  EXPECT_EQ(28, t.trailer().total_uncompressed_bytes);
  EXPECT_EQ(2, t.trailer().entry_count);
  EXPECT_EQ(2, t.trailer().codec);
  EXPECT_EQ(1, t.trailer().version);
  EXPECT_EQ(4, t.file_info().item_count);
  EXPECT_EQ(1, t.file_info().avg_key_len);
  EXPECT_EQ("b", t.file_info().last_key);
  EXPECT_TRUE(t.file_info().user_items.empty());
  ASSERT_EQ(1u, t.index().size());
  EXPECT_EQ("a", t.index()[0].first_key);
  EXPECT_EQ(28, t.StoredSize(0));
  std::string block;
  ASSERT_TRUE(t.ReadBlock(0, &block, &error)) << error;
  std::string seen;
  ASSERT_TRUE(ForEachBlockItem(
      block,
      [&](base::StringPiece k, base::StringPiece v, size_t offset) {
        seen += k.as_string() + "=" + v.as_string() + "@" +
                std::to_string(offset) + ";";
      },
      &error));
  // The magic fills bytes 0 to 7, and an item here takes 10 bytes: two 4-byte lengths, one key
  // byte and one value byte. The items therefore start at 8 and 18, and the block ends at 28.
  EXPECT_EQ("a=1@8;b=2@18;", seen);
}

TEST_F(TableLayoutTest, DamagedFilesGiveErrors) {
  const std::string good = TwoEntryTable();
  std::string bad_magic = good;
  // The trailer starts at 242 - 60 = 182, so this damages its first byte.
  bad_magic[182] = 'X';
  std::string swapped = good;  // data index offset (160) before file info
  swapped.replace(190, 8, BigEndian(170, 8));
  std::string long_info_key = good;  // vint key length past the block end
  long_info_key[32] = 0x7f;
  std::string long_index_key = good;
  // The index ends at 182, so a key length of 127 at byte 180 leaves just one byte, 181, for the
  // key.
  long_index_key[180] = 0x7f;
  std::string huge_offset = good;
  huge_offset.replace(198, 8, BigEndian(1ULL << 40, 8));
  // 59 bytes are one too few for a trailer; 100 bytes are enough, but the last 60 of them are not
  // the trailer.
  const std::string cases[] = {
      good.substr(0, 59), good.substr(0, 100), bad_magic,   swapped,
      long_info_key,      long_index_key,      huge_offset, ""};
  int n = 0;
  for (const std::string& bytes : cases) {
    TableLayout t;
    std::string error;
    EXPECT_FALSE(t.Open(Write("bad" + std::to_string(n++), bytes), &error))
        << "case " << n - 1;
    EXPECT_FALSE(error.empty());
  }
  TableLayout missing;
  std::string error;
  EXPECT_FALSE(missing.Open(dir_.Sub("missing"), &error));
}

TEST_F(TableLayoutTest, TwoBlockTableHasTheSizesItsIndexSays) {
  const std::string bytes = TwoBlockTable();
  ASSERT_EQ(264u, bytes.size());
  TableLayout t;
  std::string error;
  ASSERT_TRUE(t.Open(Write("two.sst", bytes), &error)) << error;
  ASSERT_EQ(2u, t.index().size());
  // Block 0 holds one item, 8 + 10 = 18 bytes, so block 1 starts at 18 and ends at 36.
  EXPECT_EQ(18, t.index()[1].offset);
  EXPECT_EQ(18, t.StoredSize(0));
  EXPECT_EQ(18, t.StoredSize(1));
  EXPECT_TRUE(t.CheckReadable(&error)) << error;
}

// Index entry offsets so far from their neighbours that the plain
// difference overflows: the stored size is refused, never wrapped, and
// `info` fails naming the entry instead of printing a size.
TEST_F(TableLayoutTest, OffsetsFarApartAreRefused) {
  const long long min = std::numeric_limits<int64>::min();
  struct Case {
    const char* name;
    std::string bytes;
    int block;  // whose range is outside the file
    const char* reason;
  };
  // In the first case the size would be 28 + 2^63, in the second -2^63 - 1; neither fits in int64.
  // An index entry here takes 14 bytes, which puts the second table's offsets at 176 and 176 + 14
  // = 190.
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
    TableLayout t;
    std::string error;
    // Open must accept these files: block ranges are checked when they are asked for, not when the
    // index is parsed.
    ASSERT_TRUE(t.Open(path, &error)) << c.name << ": " << error;
    EXPECT_EQ(-1, t.StoredSize(c.block)) << c.name;
    EXPECT_FALSE(t.CheckReadable(&error)) << c.name;
    std::string report;
    EXPECT_FALSE(Report(&report, [&](FILE* out) {
      return PrintInfo(path, out, &error);
    })) << c.name;
    EXPECT_EQ(path + ": " + c.reason, error) << c.name;
    // The report may begin before the bad range is met, but it must stop short of the stored size.
    EXPECT_NE(std::string::npos, report.find("entries:")) << c.name;
    EXPECT_EQ(std::string::npos, report.find("block stored size")) << report;
    EXPECT_TRUE(Report(&report, [&](FILE* out) {
      // A positive result means verify ran to its end and counted the problem, so the reason is
      // looked for in the report, not in error.
      return VerifyTable(path, out, &error) > 0;
    })) << c.name;
    EXPECT_NE(std::string::npos, report.find(c.reason)) << report;
  }
}

TEST_F(TableLayoutTest, TruncatedBlockItemsAreReported) {
  std::string error;
  int calls = 0;
  auto count = [&](base::StringPiece, base::StringPiece, size_t) { ++calls; };
  EXPECT_FALSE(ForEachBlockItem("DATABLX*", count, &error));
  const std::string one = "DATABLK*" + BigEndian(1, 4) + BigEndian(1, 4) + "a1";
  EXPECT_TRUE(ForEachBlockItem(one, count, &error));
  EXPECT_FALSE(ForEachBlockItem(one + "xyz", count, &error));
  // In 32-bit arithmetic the lengths 0xFFFFFFFF and 1 add up to 0, so a check on such a sum would
  // let this item through.
  EXPECT_FALSE(ForEachBlockItem(
      "DATABLK*" + BigEndian(0xFFFFFFFF, 4) + BigEndian(1, 4) + "a1", count,
      &error));
  // One call comes from the intact block and one from the good item ahead of "xyz"; a callback can
  // thus run before the failure is found.
  EXPECT_EQ(2, calls);
}

TEST_F(TableLayoutTest, DecodesCompressedBlocksOfEveryCodec) {
  for (int codec = 0; codec < 5; ++codec) {
    const std::string path = dir_.Sub("codec" + std::to_string(codec));
    file::SSTableBuildOption option;
    option.SetPath(path);
    option.SetCompressionCodec(codec);
    option.SetBlockSize(1024);
    file::SingleSSTableBuilder builder(option);
    for (int i = 0; i < 500; ++i) {
      // Numbers 1000 to 1499 keep the keys equally long and in sorted order. An item takes 8 + 7 +
      // 40 = 55 bytes, 27500 in all, far more than one 1024-byte block.
      builder.Add("key" + std::to_string(1000 + i), std::string(40, 'v'));
    }
    ASSERT_TRUE(builder.Flush());
    TableLayout t;
    std::string error, block;
    ASSERT_TRUE(t.Open(path, &error)) << error;
    ASSERT_GT(t.index().size(), 1u);
    long long items = 0;
    for (size_t b = 0; b < t.index().size(); ++b) {
      ASSERT_TRUE(t.ReadBlock(static_cast<int>(b), &block, &error)) << error;
      EXPECT_EQ(t.index()[b].uncompressed_size, (long long)block.size());
      ASSERT_TRUE(ForEachBlockItem(
          block, [&](base::StringPiece, base::StringPiece, size_t) { ++items; },
          &error));
    }
    // The total over all blocks would reveal items lost or repeated where one block ends and the
    // next begins.
    EXPECT_EQ(500, items) << CodecName(codec);
  }
}

}  // namespace
}  // namespace sstable_tool
