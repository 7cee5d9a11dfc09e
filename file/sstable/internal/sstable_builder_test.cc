/*
 * Builds tables through the public builder classes in a scratch directory, then takes the files
 * apart byte range by byte range and compares them with a model of what went in. Most cases pass
 * through Build, which drives either the sorting or the streaming builder, and ParseTable, which
 * decodes trailer, file info, index and blocks. Crash, file-size-limit and page-fault cases run
 * builds in forked children, because they kill the process or change limits, allocator settings
 * and flags for all of it. Cases that change process-wide state in the parent, such as flags or
 * the umask, put it back at their end.
 */
#include "file/sstable/public/sstable_builder.h"

#include <dirent.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/test_util.h"
#include "file/file_test_helper.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable.h"

// These flags belong to the whole process, so a value set in one test is seen by every later one
// unless it is restored.
DECLARE_bool(output_path_as_temp_sstable_dir);
DECLARE_string(temp_sstable_dir);
DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);
DECLARE_int32(sstable_builder_kept_arena_mb);

namespace file {
namespace {

using sstable::Block;
using sstable::DataBlock;
using sstable::DataIndex;
using sstable::FileInfo;
using sstable::FileTrailer;
// A vector of pairs rather than a map, because arrival order and repeated keys are part of what
// the tests compare.
typedef std::vector<std::pair<std::string, std::string>> Entries;

using sstable::testing_util::TwoEntryTable;

// stat follows symbolic links, so a link counts as existing only when its target does.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using base::testing_util::ReadFile;

// A table file taken apart with the block classes, checking that every part
// lies where the trailer says.
struct ParsedTable {
  FileTrailer trailer;
  FileInfo info;
  struct BlockEntry {
    int64 offset;
    // The index holds no stored size. ParseTable derives it as the distance to the next block's
    // offset or, for the last block, to the start of the file info.
    int64 stored_size;
    int32 uncompressed_size;
    // Taken from the index, not from the decoded block, so it is present even for a block that
    // holds no items.
    std::string first_key;
    // Stays 0 for a block whose uncompressed size is 0, as such a block is not decoded.
    int items;
  };
  std::vector<BlockEntry> blocks;
  // The items of all blocks, one block after another in index order, so it can be compared
  // directly with the input or its sorted model.
  Entries entries;
};

::testing::AssertionResult ParseTable(const std::string& path, ParsedTable* t) {
  const std::string f = ReadFile(path);
  // The trailer is the last 60 bytes. Without this check the unsigned subtraction below would wrap
  // for a shorter file and substr would throw.
  if (f.size() < 60) return ::testing::AssertionFailure() << "short file";
  if (!t->trailer.FromString(f.substr(f.size() - 60))) {
    return ::testing::AssertionFailure() << "trailer";
  }
  const int64 info_off = t->trailer.file_info_offset();
  const int64 index_off = t->trailer.data_index_offset();
  // The parts must follow one another as data blocks, file info, index, trailer. These bounds also
  // keep the lengths given to substr below from going negative.
  if (info_off < 0 || index_off < info_off ||
      index_off > static_cast<int64>(f.size()) - 60) {
    return ::testing::AssertionFailure() << "offsets";
  }
  if (!t->info.FromString(f.substr(info_off, index_off - info_off))) {
    return ::testing::AssertionFailure() << "file info";
  }
  DataIndex index;
  if (!index.FromString(f.substr(index_off, f.size() - 60 - index_off))) {
    return ::testing::AssertionFailure() << "index";
  }
  // The trailer repeats the number of blocks, and the two counts must agree.
  if (index.GetBlockSize() != t->trailer.data_index_count()) {
    return ::testing::AssertionFailure() << "index count";
  }
  int64 uncompressed_total = 0;
  for (int i = 0; i < index.GetBlockSize(); ++i) {
    const int64 off = index.GetOffset(i);
    // Data blocks lie back to back from the start of the file, so a block ends where the next one
    // begins and the last ends at the file info.
    const int64 end =
        i + 1 < index.GetBlockSize() ? index.GetOffset(i + 1) : info_off;
    ParsedTable::BlockEntry b = {off, end - off, index.GetDataSize(i),
                                 index.GetKey(i), 0};
    uncompressed_total += b.uncompressed_size;
    // The codec is stored once, in the trailer, and applies to every block of the table.
    DataBlock block(t->trailer.compression_codec());
    // An empty block (written only by a streaming build without entries)
    // is stored as the codec's output for no input and holds nothing.
    if (b.uncompressed_size > 0) {
      if (!block.FromString(f.substr(off, end - off))) {
        return ::testing::AssertionFailure() << "block " << i;
      }
      b.items = block.GetDataItemSize();
      // A decoded block takes 8 bytes of its own and 8 more per item beside the key and value. For
      // a=1 and b=2 that is 8 + 10 + 10 = 28, the figure behind many block sizes used below.
      int64 decoded_size = 8;
      for (int j = 0; j < b.items; ++j) {
        t->entries.emplace_back(block.GetKey(j), block.GetValue(j));
        decoded_size += 8 + t->entries.back().first.size() +
                        t->entries.back().second.size();
      }
      // The index records the uncompressed size, whatever the codec.
      if (decoded_size != b.uncompressed_size) {
        return ::testing::AssertionFailure() << "block size " << i;
      }
    }
    t->blocks.push_back(b);
  }
  // The trailer's total counts uncompressed bytes as the index lists them, so it is independent of
  // the codec.
  if (uncompressed_total != t->trailer.total_uncompressed_bytes()) {
    return ::testing::AssertionFailure() << "total bytes";
  }
  return ::testing::AssertionSuccess();
}

// Gives each test its own scratch directory and options whose path lies in it. Temporary files
// land there too, since by default they are placed beside the output.
class BuilderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Sub(name); }

  // block_size is a signed int so that callers can pass -1, which widens to the largest unsigned
  // value and so never closes a block early.
  SSTableBuildOption Option(const std::string& name, int codec,
                            int block_size) const {
    SSTableBuildOption option;
    option.SetPath(Path(name));
    option.SetCompressionCodec(codec);
    option.SetBlockSize(block_size);
    return option;
  }

  base::testing_util::ScratchDir dir_;
};

// Builds `entries` with the sorted (kind 0) or streaming (kind 1) builder.
bool Build(int kind, const SSTableBuildOption& option, const Entries& entries,
           const Entries& meta = Entries()) {
  std::unique_ptr<SSTableBuilder> b;
  if (kind == 0) {
    b.reset(new SingleSSTableBuilder(option));
  } else {
    b.reset(new UnsortedSSTableBuilder(option));
  }
  // Metadata goes in before the entries. A refused key is not visible in the result, as
  // AddMetaData returns nothing and the refusal only reaches the log.
  for (const auto& m : meta) b->AddMetaData(m.first, m.second);
  for (const auto& e : entries) {
    // A false here can only come from the streaming builder, which may already have failed to open
    // or write its file. The sorting builder just holds entries in memory and reports trouble from
    // Flush.
    if (!b->Add(e.first, e.second)) return false;
  }
  return b->Flush();
}

// Exposes the protected helpers of the base.
class PathBuilder : public SSTableBuilder {
 public:
  // The default option has an empty path, which the base class accepts; the concrete builders
  // check for it and would die. With no temporary path set either, the helpers fall back to the
  // flags.
  PathBuilder() : SSTableBuilder(SSTableBuildOption()) {}
  using SSTableBuilder::GetTempSSTablePath;
  using SSTableBuilder::MoveToRealPath;
};

TEST(SSTableBuildOptionTest, DefaultsAndBlockSizeWidening) {
  SSTableBuildOption option;
  // Codec 2 is the uncompressed one, and is used throughout where a test reasons about exact sizes
  // and offsets.
  EXPECT_EQ(2, option.GetCompressionCodec());
  EXPECT_EQ(65536u, option.GetBlockSize());
  EXPECT_EQ("", option.GetPath());
  EXPECT_EQ("", option.ShardingPolicy());
  option.SetBlockSize(0);
  EXPECT_EQ(0u, option.GetBlockSize());
  // The widening of -1 is relied on below as the way to ask for a single block of unlimited size.
  option.SetBlockSize(-1);
  EXPECT_EQ(18446744073709551615ull, option.GetBlockSize());
  option.SetCompressionCodec(4);
  EXPECT_EQ(4, option.GetCompressionCodec());
  option.SetShardingPolicy("NaiveShardingPolicy");
  EXPECT_EQ("NaiveShardingPolicy", option.ShardingPolicy());
  // The copy is taken before the path is set, so its empty path shows that copies share no state
  // with the original.
  SSTableBuildOption copy = option;
  option.SetPath("/x");
  EXPECT_EQ("", copy.GetPath());
}

TEST(SSTableBuildOptionDeathTest, CodecChecks) {
  SSTableBuildOption option;
  // 4 is the highest codec accepted and 5 is the first refused, as the setter only checks the
  // upper bound.
  EXPECT_DEATH(option.SetCompressionCodec(5),
               "Check failed: codec < Compression_Codec::kUnknown. ");
  option.SetCompressionCodec(-1);  // Passes here, refused by the block.
  option.SetPath("/tmp/never_written.sst");
  EXPECT_DEATH(SingleSSTableBuilder b(option), "not supported yet!");
  // AddOrDie goes through the virtual Add, which in the base class returns false, so the CHECK
  // fires without any file being involved.
  EXPECT_DEATH(SSTableBuilder(option).AddOrDie("k", "v"),
               "Check failed: Add\\(key, value\\). add entry error!");
  // The codec is left at its valid default here, because the sorting builder checks the codec
  // before the path and would otherwise die with the other message.
  SSTableBuildOption no_path;
  EXPECT_DEATH(SingleSSTableBuilder b(no_path),
               "Check failed: !option_.GetPath\\(\\).empty\\(\\). ");
  EXPECT_DEATH(UnsortedSSTableBuilder b(no_path),
               "Check failed: !option_.GetPath\\(\\).empty\\(\\). ");
}

TEST(SSTableBuilderTest, BaseBuildsNothingAndTempPathsFollowFlags) {
  SSTableBuilder base((SSTableBuildOption()));
  EXPECT_FALSE(base.Add("k", "v"));
  EXPECT_FALSE(base.Flush());
  // Its option has no path of its own, so every name asked for below is worked out from the flags.
  PathBuilder b;
  EXPECT_EQ("/data/t.sst.sstmp", b.GetTempSSTablePath("/data/t.sst"));
  // Switches from a name beside the output to one in a separate directory. That name is built from
  // a fingerprint of the whole output path, so that outputs with equal base names in different
  // directories get different temporaries.
  FLAGS_output_path_as_temp_sstable_dir = false;
  FLAGS_temp_sstable_dir = "/tmp";
  const std::string expected =
      "/tmp/" + base::FingerprintToString(base::Fingerprint("/data/t.sst")) +
      ".sstmp";
  EXPECT_EQ(expected, b.GetTempSSTablePath("/data/t.sst"));
  // The fingerprint takes 16 characters; "/tmp/" and ".sstmp" add 5 + 6 = 11.
  EXPECT_EQ(16u + 11u, expected.size());
  FLAGS_temp_sstable_dir = "/var/tmp/";
  EXPECT_EQ(0u, b.GetTempSSTablePath("/a").find("/var/tmp/"));
  // The directory given here ends in a slash, which must not be doubled when the name is joined to
  // it.
  EXPECT_EQ(std::string::npos, b.GetTempSSTablePath("/a").find("//"));
  // Restores the defaults. Other tests look for the temporary file beside the output and would
  // fail with these values left changed.
  FLAGS_output_path_as_temp_sstable_dir = true;
  FLAGS_temp_sstable_dir = "/tmp";
  EXPECT_EQ("/tmp/tmp_sstable", FLAGS_tmp_dir_and_prefix);
  EXPECT_EQ("lzo", FLAGS_codec);
}

TEST_F(BuilderTest, MoveToRealPathRenamesOrReportsFailure) {
  PathBuilder b;
  const std::string path = Path("moved.sst");
  // No temporary file exists yet, so there is nothing to rename and the call must report failure.
  EXPECT_FALSE(b.MoveToRealPath(path));
  { std::ofstream(path + ".sstmp") << "x"; }
  { std::ofstream(path) << "old"; }
  // Publishing replaces an existing file at the output path, so the old content is gone and the
  // temporary name is free again.
  EXPECT_TRUE(b.MoveToRealPath(path));
  EXPECT_EQ("x", ReadFile(path));
  EXPECT_FALSE(Exists(path + ".sstmp"));
}

TEST_F(BuilderTest, BothBuildersWriteTheTwoEntryTable) {
  // Given in descending key order, so the sorting builder matches the expected bytes only if it
  // sorts. The streaming builder below receives the same entries already in order.
  const Entries sorted_input = {{"b", "2"}, {"a", "1"}};
  // Both entries make a block of 28 bytes. A minimum of 29 is therefore not reached after the
  // second, and the table has a single block.
  ASSERT_TRUE(Build(0, Option("single.sst", 2, 29), sorted_input));
  EXPECT_EQ(TwoEntryTable(), ReadFile(Path("single.sst")));
  ASSERT_TRUE(Build(1, Option("stream.sst", 2, 29), {{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(TwoEntryTable(), ReadFile(Path("stream.sst")));
  EXPECT_FALSE(Exists(Path("single.sst.sstmp")));
  EXPECT_FALSE(Exists(Path("stream.sst.sstmp")));
}

// A child forked while the build is under way (by another thread of the
// host, before its exec) holds a copy of the temporary file's descriptor,
// and with it the file's lock. The build still publishes its table.
TEST_F(BuilderTest, ACopyOfTheTemporaryDescriptorElsewhereDoesNotFailTheBuild) {
  UnsortedSSTableBuilder b(Option("held.sst", 2, 29));
  ASSERT_TRUE(b.Add("a", "1"));
  ASSERT_TRUE(b.Add("b", "2"));
  // Made after the adds, when the streaming builder already has its temporary file open, so that
  // the copies include that descriptor.
  file::testing_util::DescriptorCopies copies;
  ASSERT_TRUE(copies.ok());
  // The result is kept and checked only after the copies are released, so a failing expectation
  // does not leave them held.
  const bool flushed = b.Flush();
  copies.Release();
  EXPECT_TRUE(flushed) << b.status().message();
  EXPECT_EQ(TwoEntryTable(), ReadFile(Path("held.sst")));
  EXPECT_FALSE(Exists(Path("held.sst.sstmp")));
}

TEST_F(BuilderTest, SortedBuilderSortsStablyByKey) {
  ASSERT_TRUE(Build(0, Option("t.sst", 2, 65536),
                    {{"b", "2"}, {"a", "1"}, {"b", "0"}}));
  ParsedTable t;
  ASSERT_TRUE(ParseTable(Path("t.sst"), &t));
  // Value 2 arrived before value 0 under the same key, so an unstable sort, or one that also
  // compared values, could give the opposite order.
  const Entries expected = {{"a", "1"}, {"b", "2"}, {"b", "0"}};
  EXPECT_EQ(expected, t.entries);
  EXPECT_EQ("b", t.info.last_key());
}

TEST_F(BuilderTest, SortedBuilderOrdersZeroBytesAndLongCommonPrefixes) {
  // Keys share a long prefix and differ by zero bytes and lengths around
  // the eight bytes after it; the model is a stable sort.
  const std::string p = "common-prefix-";
  // Padded with zeros to eight bytes, the empty suffix, one zero byte and eight zero bytes all
  // look alike, as do eight 0xff bytes with and without a further byte. Only comparing lengths and
  // the remaining bytes separates them. Strings containing zero bytes need an explicit length, or
  // the literal would end at the first one.
  std::vector<std::string> suffixes = {"",
                                       std::string(1, '\0'),
                                       std::string(8, '\0'),
                                       std::string(9, '\0'),
                                       std::string("\0\0\0\0\0\0\0\0\x01", 9),
                                       "\x01",
                                       "\xff",
                                       "\xff\xff\xff\xff\xff\xff\xff\xff",
                                       "\xff\xff\xff\xff\xff\xff\xff\xff\x01",
                                       "abcdefgh",
                                       "abcdefgh0",
                                       "abcdefg"};
  Entries input;
  std::mt19937 rng(4);
  // 400 entries over 12 suffixes repeat each key about 33 times. The value is the arrival number,
  // so any change of order among equal keys shows up.
  for (int i = 0; i < 400; ++i) {
    input.emplace_back(p + suffixes[rng() % suffixes.size()],
                       std::to_string(i));
  }
  Entries model = input;
  std::stable_sort(model.begin(), model.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) {
                     // Compares keys only, and std::string orders bytes as unsigned, so 0xff comes
                     // after the letters. The builder must use the same order.
                     return a.first < b.first;
                   });
  // At 512 bytes per block the entries spread over many blocks, so the order is also checked
  // across block boundaries.
  ASSERT_TRUE(Build(0, Option("z.sst", 2, 512), input));
  ParsedTable t;
  ASSERT_TRUE(ParseTable(Path("z.sst"), &t));
  EXPECT_EQ(model, t.entries);
}

TEST_F(BuilderTest, StreamingBuilderKeepsArrivalOrder) {
  ASSERT_TRUE(Build(1, Option("t.sst", 2, 0), {{"b", "1"}, {"a", "2"}}));
  ParsedTable t;
  ASSERT_TRUE(ParseTable(Path("t.sst"), &t));
  const Entries expected = {{"b", "1"}, {"a", "2"}};
  EXPECT_EQ(expected, t.entries);
  // The last key is the last one added, not the greatest: "a" came after "b".
  EXPECT_EQ("a", t.info.last_key());
}

TEST_F(BuilderTest, BlockSizeZeroGivesOneEntryPerBlock) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    const std::string name = "zero" + std::to_string(kind);
    ASSERT_TRUE(
        Build(kind, Option(name, 2, 0), {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    ASSERT_EQ(3u, t.blocks.size());
    const char* keys[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(keys[i], t.blocks[i].first_key);
      EXPECT_EQ(1, t.blocks[i].items);
      // One entry with a one-byte key and value takes 8 + 8 + 1 + 1 = 18 bytes.
      EXPECT_EQ(18, t.blocks[i].uncompressed_size);
      // Uncompressed blocks are stored at their full size without gaps, so the offsets are 0, 18
      // and 36.
      EXPECT_EQ(18 * i, t.blocks[i].offset);
    }
    EXPECT_EQ(3, t.trailer.entry_count());
  }
}

TEST_F(BuilderTest, UnlimitedBlockSizeGivesOneBlock) {
  Entries entries;
  for (int i = 0; i < 5000; ++i) {
    // Adding 100000 gives every number six digits, so that string order equals numeric order and
    // both builders should produce the same sequence.
    entries.emplace_back("k" + std::to_string(100000 + i),
                         std::string(50, 'v'));
  }
  for (int kind : {0, 1}) {
    const std::string name = "one" + std::to_string(kind);
    // The entries need 8 + 5000 * (8 + 7 + 50) = 325008 bytes, several times the default block
    // size, so a single block shows that the limit is really lifted.
    ASSERT_TRUE(Build(kind, Option(name, 2, -1), entries));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    EXPECT_EQ(1u, t.blocks.size());
    EXPECT_EQ(entries, t.entries);
  }
}

TEST_F(BuilderTest, BlocksExceedTheMinimumByAtMostOneEntry) {
  Entries entries;
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    char key[32];
    snprintf(key, sizeof(key), "key%08d", i);
    entries.emplace_back(key, std::string(rng() % 300, 'x'));
  }
  for (int kind : {0, 1}) {
    const std::string name = "min" + std::to_string(kind);
    ASSERT_TRUE(Build(kind, Option(name, 2, 65536), entries));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    // Makes sure that the checks below see many full blocks and do not pass merely because
    // everything fitted into one.
    ASSERT_GT(t.blocks.size(), 5u);
    size_t pos = 0;
    for (size_t i = 0; i < t.blocks.size(); ++i) {
      const auto& b = t.blocks[i];
      // pos counts the entries up to the end of this block, so entries[pos - 1] is its last one.
      pos += b.items;
      const auto& last = entries[pos - 1];
      const int64 last_item = 8 + last.first.size() + last.second.size();
      if (i + 1 < t.blocks.size()) {
        // Only the final block may stay below the minimum, since it is closed by the end of the
        // input.
        EXPECT_GE(b.uncompressed_size, 65536);
      }
      // Without its last entry the block must still have been under the minimum. A block is thus
      // closed by the first entry that brings it to 65536 or beyond.
      EXPECT_LT(b.uncompressed_size - last_item, 65536);
    }
  }
}

TEST_F(BuilderTest, EmptyPairsCountButAreNotStored) {
  for (int kind : {0, 1}) {
    const std::string name = "empty" + std::to_string(kind);
    ASSERT_TRUE(Build(kind, Option(name, 2, 65536),
                      {{"", ""}, {"a", "1234"}, {"b", ""}}));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    // The pair with empty key and value is counted and lowers both averages, yet it is missing
    // from the blocks. Code comparing entry_count with the entries read must allow for that.
    EXPECT_EQ(3, t.trailer.entry_count());
    EXPECT_EQ(0, t.info.avg_key_len());    // 2 / 3
    EXPECT_EQ(1, t.info.avg_value_len());  // 4 / 3
    const Entries expected = {{"a", "1234"}, {"b", ""}};
    EXPECT_EQ(expected, t.entries);
  }
}

TEST_F(BuilderTest, SortedBuilderWithoutEntriesWritesNothing) {
  SingleSSTableBuilder b(Option("none.sst", 2, 100));
  // Metadata alone does not make a table: the sorting builder fails as soon as it finds that it
  // holds no entries, before it creates a temporary file.
  b.AddMetaData("k", "v");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Flush());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("SingleSSTableBuilder flush with no data, just ignore."));
  EXPECT_FALSE(Exists(Path("none.sst")));
  EXPECT_FALSE(Exists(Path("none.sst.sstmp")));
}

TEST_F(BuilderTest, StreamingBuilderWithoutEntriesWritesAnEmptyTable) {
  for (int codec : {2, 4, 1}) {
    SCOPED_TRACE(codec);
    const std::string name = "empty" + std::to_string(codec);
    ASSERT_TRUE(Build(1, Option(name, codec, 100), Entries()));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    // Even without entries there is one block with one index item, having an empty key and
    // uncompressed size 0. The index count is therefore 1 while the entry count is 0.
    ASSERT_EQ(1u, t.blocks.size());
    EXPECT_EQ(0, t.blocks[0].offset);
    EXPECT_EQ(0, t.blocks[0].uncompressed_size);
    EXPECT_EQ("", t.blocks[0].first_key);
    EXPECT_EQ(0, t.trailer.entry_count());
    EXPECT_EQ(1, t.trailer.data_index_count());
    std::string empty_stored;
    // Uncompressed, an empty block takes no bytes and the file info starts at offset 0. Another
    // codec may write some bytes even for no input, so the expected length is taken from an empty
    // DataBlock.
    if (codec != 2) {
      DataBlock empty(codec);
      empty_stored = empty.ToString();
    }
    EXPECT_EQ(static_cast<int64>(empty_stored.size()),
              t.trailer.file_info_offset());
  }
}

TEST_F(BuilderTest, MetadataAscendingFirstValueWins) {
  for (int kind : {0, 1}) {
    const std::string name = "meta" + std::to_string(kind);
    // The second value for "z" must be dropped, and the key starting with a zero byte must sort
    // first, which also shows that metadata keys are not cut at that byte.
    ASSERT_TRUE(Build(
        kind, Option(name, 2, 100), {{"a", "1"}},
        {{"z", "1"}, {"m", "2"}, {"z", "3"}, {std::string("\0k", 2), "4"}}));
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    const Entries expected = {
        {std::string("\0k", 2), "4"}, {"m", "2"}, {"z", "1"}};
    EXPECT_EQ(expected, t.info.meta_items);
    // Three distinct user items plus four items of the file info's own.
    EXPECT_EQ(7, t.info.item_num());
  }
}

// A user item under a reserved key would override the file info's own item
// on reading (or claim checksums the table does not have): refused.
TEST_F(BuilderTest, ReservedMetadataKeysAreRefused) {
  const std::vector<std::string> reserved = {
      "hfile.AVG_KEY_LEN", "hfile.AVG_VALUE_LEN",   "hfile.COMPARATOR",
      "hfile.LASTKEY",     "sstable.BLOCK_XXH3_64", "sstable.anything"};
  for (const std::string& key : reserved) {
    EXPECT_TRUE(SSTableBuilder::IsReservedMetaKey(key)) << key;
  }
  for (int kind : {0, 1}) {
    const std::string name = "reserved" + std::to_string(kind);
    // Two near misses that must be accepted: "hfile.other" shares only the start of names that are
    // matched whole, and "sstable" falls short of the library's reserved prefix.
    Entries meta = {{"hfile.other", "1"}, {"sstable", "2"}};
    for (const std::string& key : reserved) meta.emplace_back(key, "x");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Build(kind, Option(name, 2, 100), {{"a", "1"}}, meta));
    const std::string log = testing::internal::GetCapturedStderr();
    for (const std::string& key : reserved) {
      // The newline after the key makes sure that the logged name is complete and not just the
      // beginning of a longer one.
      EXPECT_NE(std::string::npos,
                log.find("reserved metadata key refused, item not written: " +
                         key + "\n"))
          << log;
    }
    ParsedTable t;
    ASSERT_TRUE(ParseTable(Path(name), &t));
    const Entries expected = {{"hfile.other", "1"}, {"sstable", "2"}};
    EXPECT_EQ(expected, t.info.meta_items);
    EXPECT_EQ("com.quorvel.util.Bytes$ByteArrayComparator",
              t.info.comparator());
    // Each reserved item was offered with the value "x", so correct averages and last key show
    // that none of them got through.
    EXPECT_EQ(1, t.info.avg_key_len());
    EXPECT_EQ(1, t.info.avg_value_len());
    EXPECT_EQ("a", t.info.last_key());
  }
}

// Whatever sits at the temporary path is never written through, and a
// second live builder of the same output fails at once instead of sharing
// the file; a leftover of a killed build does not block.
TEST_F(BuilderTest, TemporaryFileIsNeverSharedOrWrittenThrough) {
  const std::string victim = Path("victim");
  { std::ofstream(victim) << "precious"; }
  for (int kind : {0, 1}) {
    const std::string name = "linked" + std::to_string(kind);
    // The link sits exactly where the builder wants its temporary file. Opening it the ordinary
    // way would truncate or overwrite the victim.
    ASSERT_EQ(0, symlink(victim.c_str(), (Path(name) + ".sstmp").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Build(kind, Option(name, 2, 100), {{"a", "1"}}));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("open file error: "));
    EXPECT_EQ("precious", ReadFile(victim));
    EXPECT_FALSE(Exists(Path(name)));
  }
  // A live streaming builder holds the temporary file of "shared".
  UnsortedSSTableBuilder first(Option("shared", 2, 100));
  // The temporary file is already open at this point, as the streaming builder creates it in its
  // constructor.
  ASSERT_TRUE(first.Add("first", "1"));
  for (int kind : {0, 1}) {
    testing::internal::CaptureStderr();
    // The two kinds fail at different moments: the streaming builder cannot open the file at
    // construction and refuses the first Add, while the sorting builder gets as far as Flush.
    EXPECT_FALSE(Build(kind, Option("shared", 2, 100), {{"second", "2"}}));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "open file error: " + Path("shared")));
  }
  // The failed rivals must have left the file alone. Had one removed or truncated it on its way
  // out, this table would be lost or damaged.
  ASSERT_TRUE(first.Add("last", "3"));
  ASSERT_TRUE(first.Flush());
  ParsedTable t;
  ASSERT_TRUE(ParseTable(Path("shared"), &t));
  EXPECT_EQ(Entries({{"first", "1"}, {"last", "3"}}), t.entries);
  // A stale temporary file with bytes of a killed build is reused.
  for (int kind : {0, 1}) {
    const std::string name = "stale" + std::to_string(kind);
    { std::ofstream(Path(name) + ".sstmp") << std::string(5000, 'z'); }
    // Fixes the mode whatever the umask of the test run, because a leftover that others may write
    // is refused, as the next test shows.
    ASSERT_EQ(0, chmod((Path(name) + ".sstmp").c_str(), 0644));
    ASSERT_TRUE(Build(kind, Option(name, 2, 100), {{"a", "1"}, {"b", "2"}}));
    // The stale file was much longer than the new table, so equality also proves that no old bytes
    // remain at the end.
    EXPECT_EQ(TwoEntryTable(), ReadFile(Path(name)));
  }
}

// A stale temporary file that others may write, or (as root) one of
// another user, is refused with a reason naming it and left as it is; the
// table built after it is removed is the writer's, with the umask's mode.
TEST_F(BuilderTest, ForeignStaleTemporaryFileIsRefused) {
  // With this umask a new file gets mode 0644, which is checked below. The umask belongs to the
  // process, so it is restored at the end.
  const mode_t saved_umask = umask(022);
  const struct {
    mode_t mode;
    uid_t owner;  // 0: the writer's own.
    const char* reason;
  } cases[] = {{0666, 0, "may be written by other users (mode 0666)"},
               {0600, 65534, "belongs to another user (uid 65534)"}};
  for (const auto& c : cases) {
    for (int kind : {0, 1}) {
      const std::string name = "foreign" + std::to_string(kind);
      const std::string temp = Path(name) + ".sstmp";
      SCOPED_TRACE(temp + " " + c.reason);
      { std::ofstream(temp) << "planted"; }
      // Set explicitly after creation, since the umask would have reduced 0666 to 0644.
      ASSERT_EQ(0, chmod(temp.c_str(), c.mode));
      // chown is tried only as root, and its -1 leaves the group unchanged.
      if (c.owner != 0 &&
          (geteuid() != 0 || chown(temp.c_str(), c.owner, -1))) {
        continue;  // Only root can give a file away.
      }
      testing::internal::CaptureStderr();
      EXPECT_FALSE(Build(kind, Option(name, 2, 100), {{"a", "1"}}));
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(std::string::npos, log.find(temp + ": " + c.reason)) << log;
      EXPECT_EQ("planted", ReadFile(temp));
      EXPECT_FALSE(Exists(Path(name)));
      // With the refused file gone the same build must succeed, so the refusal was due to that
      // file alone.
      ASSERT_EQ(0, unlink(temp.c_str()));
      ASSERT_TRUE(Build(kind, Option(name, 2, 100), {{"a", "1"}}));
      struct stat st;
      ASSERT_EQ(0, stat(Path(name).c_str(), &st));
      EXPECT_EQ(geteuid(), st.st_uid);
      EXPECT_EQ(0644u, st.st_mode & 07777);
      // Both cases use the same output names, so a table left here would break the next case's
      // check that a refused build writes none.
      ASSERT_EQ(0, unlink(Path(name).c_str()));
    }
  }
  umask(saved_umask);
}

TEST_F(BuilderTest, AddAfterFlushChangesNothingAndSecondFlushDies) {
  const std::string path = Path("once.sst");
  SingleSSTableBuilder single(Option("once.sst", 2, 100));
  single.Add("a", "1");
  ASSERT_TRUE(single.Flush());
  const std::string before = ReadFile(path);
  // The entry is merely stored in memory. Nothing reads it after Flush, so the published file
  // stays as it was even though Add returns true.
  EXPECT_TRUE(single.Add("b", "2"));
  EXPECT_EQ(before, ReadFile(path));
  EXPECT_DEATH(single.Flush(), "Check failed: !flushed_. do not flush twice!");

  UnsortedSSTableBuilder stream(Option("once2.sst", 2, 100));
  stream.Add("a", "1");
  ASSERT_TRUE(stream.Flush());
  // The streaming builder keeps no flushed mark like the sorting one; it notices a second Flush by
  // its file object being gone.
  EXPECT_DEATH(stream.Flush(),
               "Check failed: file_base_.get\\(\\). don't call Flush twice!");
}

TEST_F(BuilderTest, StreamingBuilderCreatesTempFileAtConstruction) {
  const std::string path = Path("early.sst");
  {
    UnsortedSSTableBuilder b(Option("early.sst", 2, 100));
    // Anyone constructing this builder occupies the temporary path from that moment, unlike the
    // sorting builder, which opens its file in Flush.
    EXPECT_TRUE(Exists(path + ".sstmp"));
    EXPECT_FALSE(Exists(path));
  }
  // Destroyed without Flush: nothing under the output path.
  EXPECT_FALSE(Exists(path));
}

TEST_F(BuilderTest, StreamingBuilderStartsFailedWhenTempFileCannotBeMade) {
  SSTableBuildOption option;
  option.SetPath(Path("missing/dir/t.sst"));
  testing::internal::CaptureStderr();
  UnsortedSSTableBuilder b(option);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("open file error: " + Path("missing/dir/t.sst")))
      << log;
  // The constructor cannot return an error, so the failure is kept and every later call reports
  // it.
  EXPECT_FALSE(b.Add("a", "1"));
  EXPECT_FALSE(b.Flush());
}

TEST_F(BuilderTest, SortedBuilderReportsUnopenableTempFile) {
  SSTableBuildOption option;
  option.SetPath(Path("missing/t.sst"));
  SingleSSTableBuilder b(option);
  // This add works although the directory is missing, because the sorting builder does not touch
  // the file system until Flush.
  b.Add("a", "1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.Flush());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find("open file error: " + Path("missing/t.sst.sstmp")))
      << log;
}

// Round trips over codec x block size x key mix against a model: the
// sorted builder must equal a stable sort of the input, the streaming
// builder the input itself (given in order).
TEST_F(BuilderTest, RoundTripsMatchModel) {
  struct KeyMix {
    const char* name;
    int count;
    bool duplicates;
    bool binary;
  } mixes[] = {{"small", 3, false, false},
               {"dups", 2000, true, false},
               {"binary", 1500, false, true}};
  std::mt19937 rng(5);
  for (int codec : {0, 1, 2, 3, 4}) {
    for (int block_size : {0, 100, 4096, 65536}) {
      for (const KeyMix& mix : mixes) {
        SCOPED_TRACE(std::to_string(codec) + "/" + std::to_string(block_size) +
                     "/" + mix.name);
        Entries input;
        for (int i = 0; i < mix.count; ++i) {
          std::string key;
          if (mix.binary) {
            // Binary keys have 0 to 11 random bytes, so empty keys, zero bytes and bytes above
            // 0x7f all occur.
            key.resize(rng() % 12);
            for (char& c : key) c = static_cast<char>(rng());
          } else {
            // 2000 entries over 300 possible keys give each about seven values, enough for runs of
            // one key to cross block boundaries.
            key =
                "k" + std::to_string(rng() % (mix.duplicates ? 300 : 1000000));
          }
          std::string value(rng() % 120, 'a' + i % 26);
          // A pair with both parts empty is counted but not stored, so it would be missing on
          // reading back and break the comparison with the model.
          if (key.empty() && value.empty()) value = "e";
          input.emplace_back(key, value);
        }
        Entries model = input;
        std::stable_sort(model.begin(), model.end(),
                         [](const std::pair<std::string, std::string>& a,
                            const std::pair<std::string, std::string>& b) {
                           return a.first < b.first;
                         });
        ASSERT_TRUE(Build(0, Option("s.sst", codec, block_size), input));
        ParsedTable s;
        ASSERT_TRUE(ParseTable(Path("s.sst"), &s));
        EXPECT_EQ(model, s.entries);
        EXPECT_EQ(codec, s.trailer.compression_codec());
        // The streaming builder keeps arrival order, so it is given the sorted model instead of
        // the raw input.
        ASSERT_TRUE(Build(1, Option("u.sst", codec, block_size), model));
        ParsedTable u;
        ASSERT_TRUE(ParseTable(Path("u.sst"), &u));
        EXPECT_EQ(model, u.entries);
        // Same blocks from both builders on sorted input.
        EXPECT_EQ(ReadFile(Path("s.sst")), ReadFile(Path("u.sst")));
        // ParseTable derives stored sizes from neighbouring offsets, so what this walk pins down
        // is that the first block starts at offset 0.
        int64 offset = 0;
        for (const auto& b : s.blocks) {
          EXPECT_EQ(offset, b.offset);
          offset += b.stored_size;
          if (codec == 2) {
            EXPECT_EQ(b.stored_size, b.uncompressed_size);
          }
        }
      }
    }
  }
}

// Tables from both builders read back through the public reader, on disk
// and in memory, forwards, backwards and by lookup.
TEST_F(BuilderTest, ReaderReadsBackWhatBuildersWrite) {
  std::mt19937 rng(21);
  Entries input;
  for (int i = 0; i < 3000; ++i) {
    // 3000 entries over 1000 keys give repeated keys. No key is empty, so every entry is stored
    // and the count of 3000 matches what the iterator yields.
    input.emplace_back(
        "key" + std::to_string(rng() % 1000),
        std::string(rng() % 90, static_cast<char>('a' + i % 26)));
  }
  Entries model = input;
  std::stable_sort(model.begin(), model.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) {
                     return a.first < b.first;
                   });
  for (int codec : {0, 1, 2, 3, 4}) {
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::to_string(codec) + "/" + std::to_string(kind));
      const std::string name =
          "r" + std::to_string(codec) + std::to_string(kind);
      ASSERT_TRUE(Build(kind, Option(name, codec, 1024),
                        kind == 0 ? input : model, {{"owner", "format"}}));
      for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
        std::unique_ptr<SSTable> table(SSTable::Open(Path(name), type));
        ASSERT_TRUE(table != nullptr);
        EXPECT_EQ(3000, table->EntryCount());
        EXPECT_EQ("format", table->GetMetaData("owner"));
        Entries read;
        std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
        for (; !it->done(); it->Next()) {
          read.emplace_back(it->key_piece().as_string(),
                            it->value_piece().as_string());
        }
        EXPECT_EQ(model, read);
        std::string value;
        // The key may occur several times. Lookup must return the value of its first occurrence in
        // table order, which the lower_bound below finds in the model by comparing keys only.
        ASSERT_TRUE(table->Lookup(model[1234].first, &value));
        const auto first =
            std::lower_bound(model.begin(), model.end(), model[1234],
                             [](const std::pair<std::string, std::string>& a,
                                const std::pair<std::string, std::string>& b) {
                               return a.first < b.first;
                             });
        EXPECT_EQ(first->second, value);
        // "key" is a proper prefix of every stored key but is not stored itself, so a match on the
        // prefix alone would be caught here.
        EXPECT_FALSE(table->Lookup("key", &value));
        if (type == SSTable::ON_DISK) {
          Entries reversed;
          it.reset(table->NewReverseIterator());
          for (; !it->done(); it->Next()) {
            reversed.emplace_back(it->key(), it->value());
          }
          // The backward pass must be the exact mirror of the forward one, including the order of
          // values within a run of equal keys.
          std::reverse(reversed.begin(), reversed.end());
          EXPECT_EQ(model, reversed);
        }
      }
    }
  }
}

// --------------------------------------------------- crashes and failures

// Entries of the large builds below: sorted keys, half-random values.
void BuildLarge(int kind, const SSTableBuildOption& option, int n) {
  std::unique_ptr<SSTableBuilder> b;
  if (kind == 0) {
    b.reset(new SingleSSTableBuilder(option));
  } else {
    b.reset(new UnsortedSSTableBuilder(option));
  }
  // The fixed seed makes every call produce the same entries, so a table from a killed build can
  // be compared byte for byte with the full one.
  std::mt19937 rng(9);
  std::string value(100, 'p');
  char key[32];
  for (int i = 0; i < n; ++i) {
    snprintf(key, sizeof(key), "key%013d", i);
    // Only the first 50 of the 100 bytes change; the rest stay "p", which leaves the codec
    // something to compress.
    for (int j = 0; j < 50; ++j) value[j] = static_cast<char>(rng());
    b->Add(key, value);
  }
  b->AddMetaData("n", std::to_string(n));
  // Runs in a forked child and never returns to the test. The exit code carries the result: 0 for
  // a published table, 3 for a failed one.
  exit(b->Flush() ? 0 : 3);
}

TEST_F(BuilderTest, KilledBuildLeavesNothingOrACompleteTable) {
  const int n = 200000;
  // Seeded by the process id, so each run of the test kills its builds at different points.
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int kind : {0, 1}) {
    // Time one full build, then kill builds at random points within it.
    const std::string full = Path("full" + std::to_string(kind));
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
      BuildLarge(kind, Option("full" + std::to_string(kind), 4, 65536), n);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    for (int round = 0; round < 4; ++round) {
      const std::string name =
          "kill" + std::to_string(kind) + "_" + std::to_string(round);
      pid = fork();
      if (pid == 0) BuildLarge(kind, Option(name, 4, 65536), n);
      // Sleeps for up to 1.25 times the measured build time, so a 400 ms build is killed between 0
      // and 500 ms. The extra quarter lets some kills fall around or after publication. The + 1
      // keeps the divisor above zero.
      usleep(static_cast<useconds_t>(rng() % (micros + micros / 4 + 1)));
      // A child that has already finished keeps its process id until the waitpid below, so the
      // signal cannot reach an unrelated process.
      kill(pid, SIGKILL);
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      const std::string path = Path(name);
      // No table at all is a valid outcome. What must not happen is a file under the output path
      // that is incomplete.
      if (!Exists(path)) continue;
      ParsedTable t;
      ASSERT_TRUE(ParseTable(path, &t)) << round;
      EXPECT_EQ(n, t.trailer.entry_count());
      EXPECT_EQ(static_cast<size_t>(n), t.entries.size());
      EXPECT_EQ(ReadFile(full), ReadFile(path));
    }
  }
}

using base::testing_util::ThreadCount;
using base::testing_util::ThreadCountOnceAt;

// A child writes under a file-size limit; the write fails and Flush must
// report it with its reason, have joined every thread it started, leave
// nothing under the output path and (for the sorted builder) remove its
// temporary file.
void BuildUnderLimit(int kind, const SSTableBuildOption& option, int n,
                     rlim_t limit) {
  // By default this signal kills a process that exceeds the limit. Ignored, it lets the write fail
  // with EFBIG, which is the error path wanted here.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) exit(10);
  std::unique_ptr<SSTableBuilder> b;
  if (kind == 0) {
    b.reset(new SingleSSTableBuilder(option));
  } else {
    b.reset(new UnsortedSSTableBuilder(option));
  }
  char key[32];
  // Values no codec shrinks much, so that the file outgrows its write
  // buffer whatever the codec.
  std::string value(100, 'v');
  // The generator state runs on across entries, so values differ from one another, and only the
  // top byte of each state is used.
  uint32 state = 1;
  for (int i = 0; i < n; ++i) {
    snprintf(key, sizeof(key), "key%013d", i);
    for (char& c : value)
      c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    if (!b->Add(key, value)) break;  // Streaming may fail here.
  }
  // Flush must fail even when an earlier Add already did. Each check exits with its own code, so a
  // failing run tells which one was missed.
  if (b->Flush()) exit(11);
  // The reason reaches the builder's status, wherever the write failed.
  if (b->status().message() !=
          "cannot write " + option.GetPath() + ": File too large" ||
      b->status().error_number() != EFBIG) {
    exit(14);
  }
  // Checked before the builder is destroyed, so it is Flush itself that must have joined the
  // workers.
  if (ThreadCountOnceAt(1) != 1) exit(15);
  // Destroyed before looking at the directory, so that whatever the destructor does is included in
  // the result.
  b.reset();
  if (Exists(option.GetPath())) exit(12);
  if (kind == 0 && Exists(option.GetPath() + ".sstmp")) exit(13);
  exit(0);
}

TEST_F(BuilderTest, WriteFailureIsReportedAndLeavesNoTable) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    // Failure in the middle of the data blocks.
    EXPECT_EXIT(BuildUnderLimit(kind, Option("big", 2, 65536), 20000, 300000),
                ::testing::ExitedWithCode(0), "fwrite error\\.");
    // Failure only once the small buffered tail is handed to the system:
    // the limit lies just below the complete table.
    const std::string ok_path = Path("fits" + std::to_string(kind));
    SSTableBuildOption fits = Option("fits" + std::to_string(kind), 2, -1);
    // One entry with the same key and value lengths as BuildUnderLimit writes for n = 1, so
    // uncompressed both tables have the same size.
    ASSERT_TRUE(
        Build(kind, fits, {{"key0000000000000", std::string(100, 'v')}}));
    // 20 bytes less than the whole table puts the limit inside the 60-byte trailer, the last thing
    // in the file.
    const rlim_t size = ReadFile(ok_path).size();
    EXPECT_EXIT(BuildUnderLimit(kind, Option("tail", 2, -1), 1, size - 20),
                ::testing::ExitedWithCode(0), "fwrite error\\.");
  }
}

// The same failures with worker threads: the write fails in a worker, and
// Add or Flush reports it with the same line, the same cleanup and the
// worker's reason in the builder's status().
TEST_F(BuilderTest, WorkerWriteFailureIsReportedAndLeavesNoTable) {
  for (int codec : {2, 4}) {
    for (int threads : {2, 3, 8}) {
      for (int kind : {0, 1}) {
        SCOPED_TRACE(std::to_string(codec) + " " + std::to_string(threads) +
                     " " + std::to_string(kind));
        // The failing write is a worker's, long before the tail: one that
        // fills the file's write buffer, or (uncompressed) a gathered one.
        SSTableBuildOption big = Option("pbig", codec, 4096);
        // 20000 entries are far below the 131072 at which the sorting builder spreads its reads
        // over threads, so here the threads serve compression and writing only.
        big.SetBuildThreads(threads);
        EXPECT_EXIT(BuildUnderLimit(kind, big, 20000, 20000),
                    ::testing::ExitedWithCode(0), "fwrite error\\.");
        // The entries take about 20000 * 124 = 2.48 MB uncompressed. The smaller limit is thus hit
        // almost at once, and this one after roughly a quarter of the data.
        EXPECT_EXIT(BuildUnderLimit(kind, big, 20000, 600000),
                    ::testing::ExitedWithCode(0), "fwrite error\\.");
        const std::string name = "pfits" + std::to_string(kind);
        SSTableBuildOption fits = Option(name, codec, -1);
        fits.SetBuildThreads(threads);
        ASSERT_TRUE(
            Build(kind, fits, {{"key0000000000000", std::string(100, 'v')}}));
        const rlim_t size = ReadFile(Path(name)).size();
        SSTableBuildOption tail = Option("ptail", codec, -1);
        tail.SetBuildThreads(threads);
        EXPECT_EXIT(BuildUnderLimit(kind, tail, 1, size - 20),
                    ::testing::ExitedWithCode(0), "fwrite error\\.");
      }
    }
  }
}

// Minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  // Counts the calling thread alone, which fits builds that run without extra threads.
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// In a child whose allocator returns freed memory at once (the settings a
// Dask worker's nanny gives its worker), builds `entries` twice in one
// thread with --sstable_builder_kept_arena_mb=kept_mb; returns the page
// faults of the second build (-1 when the child failed).
long SecondBuildFaults(int kept_mb, const SSTableBuildOption& first,
                       const SSTableBuildOption& second,
                       const Entries& entries) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // With these thresholds a 1 MiB arena chunk is mapped on allocation and unmapped on release,
    // so without kept memory each new chunk has to be faulted in page by page.
    mallopt(M_TRIM_THRESHOLD, 64 << 10);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    // Set only in the child, so the parent's flag keeps its value.
    FLAGS_sstable_builder_kept_arena_mb = kept_mb;
    long faults = -1;
    if (Build(0, first, entries)) {
      // The first build has ended and its builder is destroyed, which is when its memory is handed
      // to the thread. The count therefore covers the second build only.
      const long before = ThreadMinorFaults();
      if (Build(0, second, entries)) faults = ThreadMinorFaults() - before;
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run or written twice.
    _exit(write(fds[1], &faults, sizeof(faults)) == sizeof(faults) ? 0 : 1);
  }
  // The parent must close its own write end, or the read below would wait forever when the child
  // dies without writing.
  close(fds[1]);
  long faults = -1;
  if (read(fds[0], &faults, sizeof(faults)) != sizeof(faults)) faults = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return faults;
}

// With kept memory, a thread's next in-memory build reuses the held-entry
// memory and sort vectors of the one before, so that it faults few fresh
// pages in, and writes the same table.
TEST_F(BuilderTest, KeptArenaSavesFreshPagesAndWritesTheSameTable) {
  std::mt19937 rng(9);
  Entries input;
  for (int i = 0; i < 20000; ++i) {
    input.emplace_back("k" + std::to_string(rng()),
                       std::string(200, 'a' + i % 26));
  }
  // Each entry holds about 210 bytes: "k", up to ten digits and a 200-byte value. That makes
  // 4200000 / 4096 = 1025 pages.
  const long held_pages = 20000 * 210 / 4096;
  const long plain =
      SecondBuildFaults(0, Option("a0", 2, 4096), Option("b0", 2, 4096), input);
  // 16 MB is well above the roughly 4 MB of held entries, so all full arena chunks of the first
  // build can be kept for the second.
  const long kept = SecondBuildFaults(16, Option("a16", 2, 4096),
                                      Option("b16", 2, 4096), input);
  ASSERT_GE(plain, 0);
  ASSERT_GE(kept, 0);
  EXPECT_GT(plain, held_pages);  // every held byte is faulted in afresh
  EXPECT_LT(4 * kept, plain);
  // Reused chunks still contain the previous build's bytes, so equal files show that none of them
  // leak into the new table.
  EXPECT_EQ(ReadFile(Path("b0")), ReadFile(Path("b16")));
  EXPECT_EQ(ReadFile(Path("a0")), ReadFile(Path("b16")));
}

}  // namespace
}  // namespace file
