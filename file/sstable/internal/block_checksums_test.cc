/*
 * Tests block checksums at three levels: the hash and its encoding alone, the tables that the
 * builders and TableWriter produce, and the reader's response to damage. The table tests write
 * files into a scratch directory, take them apart with Parse to find offsets and user items, and
 * compare or alter the raw bytes before opening them. The flags they switch are process-wide, so
 * each change has to be undone before other tests run.
 */
#include "file/sstable/internal/block_checksums.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_parts_test_util.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"

namespace file {
namespace sstable {
namespace {

TEST(BlockChecksumsTest, HashIsXxh3WithSeedZero) {
  // Published XXH3-64 values of the empty input and of "a".
  EXPECT_EQ(0x2d06800538d394c2ULL, BlockChecksums::Hash("", 0));
  EXPECT_EQ(0xe6c632b61e964e1fULL, BlockChecksums::Hash("a", 1));
}

TEST(BlockChecksumsTest, EncodesEightBytesPerBlockMostSignificantFirst) {
  BlockChecksums sums;
  sums.Add("", 0);
  sums.Add("a", 1);
  EXPECT_EQ(std::string("\x2d\x06\x80\x05\x38\xd3\x94\xc2"
                        "\xe6\xc6\x32\xb6\x1e\x96\x4e\x1f",
                        16),
            sums.Encode());
  BlockChecksums back;
  ASSERT_TRUE(back.Decode(sums.Encode(), 2));
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(sums.sum(0), back.sum(0));
  EXPECT_EQ(sums.sum(1), back.sum(1));
  EXPECT_TRUE(back.Matches(1, "a", 1));
  EXPECT_FALSE(back.Matches(1, "b", 1));
  // Block 0 holds the hash of zero bytes, so data that matches block 1 must fail here: the index
  // selects the checksum.
  EXPECT_FALSE(back.Matches(0, "a", 1));
  EXPECT_TRUE(back.Matches(2, "anything", 8));  // no checksum recorded
}

TEST(BlockChecksumsTest, DecodeRefusesAValueOfTheWrongLength) {
  BlockChecksums sums;
  for (size_t length : {0, 7, 9, 24}) {
    // No length in the list is 16, the size two blocks need, so every call must fail. 24 bytes is
    // three whole checksums, which shows that a multiple of eight is not enough; the count has to
    // fit too.
    EXPECT_EQ(length == 16, sums.Decode(std::string(length, 'x'), 2)) << length;
  }
  EXPECT_FALSE(sums.Decode(std::string(15, 'x'), 2));
  EXPECT_TRUE(sums.empty());
  EXPECT_TRUE(sums.Decode("", 0));
}

TEST(BlockChecksumsTest, FindsTheItemAmongUserItems) {
  std::vector<std::pair<std::string, std::string> > items = {
      {"owner", "me"}, {"sstable.other", "x"}};
  // The "sstable.other" item shares a prefix with the real key, so only a comparison of the whole
  // key passes.
  EXPECT_EQ(nullptr, FindBlockChecksums(items));
  items.emplace_back(kBlockChecksumsKey, "12345678");
  // Looked up afresh after the insertion, since growing the vector may move its strings and
  // invalidate earlier pointers.
  ASSERT_NE(nullptr, FindBlockChecksums(items));
  EXPECT_EQ("12345678", *FindBlockChecksums(items));
}

typedef std::vector<std::pair<std::string, std::string> > Entries;

using base::testing_util::ReadFile;

// Returns void because the ASSERT macros need it. A failed one leaves only this function, not the
// calling test.
void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  fclose(f);
}

// Entries with distinct keys whose values hold the marker "v<i>|".
Entries MakeEntries(int n) {
  Entries entries;
  for (int i = 0; i < n; ++i) {
    char key[16];
    // Zero padding makes string order equal numeric order, so the entries come out already sorted
    // by key.
    snprintf(key, sizeof(key), "k%05d", i);
    // The padding runs from 0 to 49 characters, so entry sizes vary.
    entries.emplace_back(
        key, "v" + std::to_string(i) + "|" + std::string(i % 50, 'x'));
  }
  return entries;
}

// With `sorted` the table comes from SingleSSTableBuilder, otherwise from UnsortedSSTableBuilder;
// both receive the entries in key order. False means that an Add or the final Flush failed.
bool Build(bool sorted, int codec, bool checksums, const std::string& path,
           const Entries& entries) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(codec);
  // Small blocks make a few hundred entries span many of them.
  option.SetBlockSize(512);
  option.SetWriteBlockChecksums(checksums);
  std::unique_ptr<SSTableBuilder> b;
  if (sorted) {
    b.reset(new SingleSSTableBuilder(option));
  } else {
    b.reset(new UnsortedSSTableBuilder(option));
  }
  // A user item of the caller's own, so that tests can see the checksum item placed after it.
  b->AddMetaData("owner", "me");
  for (const auto& e : entries) {
    if (!b->Add(e.first, e.second)) return false;
  }
  return b->Flush();
}

using table_parts::Parse;
using table_parts::Parts;

class ChecksummedTableTest : public ::testing::Test {
 protected:
  // Runs even when a test stops at a failed ASSERT, so a check switched off there does not stay
  // off for later tests.
  void TearDown() override { FLAGS_check_block_checksums = true; }
  std::string Path(const std::string& name) { return dir_.Sub(name); }
  base::testing_util::ScratchDir dir_;
};

// With the option the builders add one last user item holding the XXH3 of
// every stored block, and nothing else changes; without it the table is
// the plain layout, byte for byte.
TEST_F(ChecksummedTableTest, BuildersRecordTheHashOfEveryStoredBlock) {
  const Entries entries = MakeEntries(300);
  for (int codec : {2, 0, 4}) {
    for (bool sorted : {true, false}) {
      SCOPED_TRACE(std::to_string(codec) + (sorted ? " sorted" : " stream"));
      ASSERT_TRUE(Build(sorted, codec, false, Path("plain"), entries));
      ASSERT_TRUE(Build(sorted, codec, true, Path("sums"), entries));
      const std::string plain = ReadFile(Path("plain"));
      const std::string sums = ReadFile(Path("sums"));
      Parts p, s;
      Parse(plain, &p);
      Parse(sums, &s);
      // The file info starts where the data blocks end, so everything before this offset is block
      // data.
      const int64 data_end = p.trailer.file_info_offset();
      EXPECT_EQ(plain.substr(0, data_end), sums.substr(0, data_end));
      const int64 pi = p.trailer.data_index_offset();
      const int64 si = s.trailer.data_index_offset();
      // The index lies between its offset and the 60-byte trailer. The trailers themselves differ,
      // because the longer file info moves the index, so only the index bytes are compared; the
      // plain table's trailer is appended merely to make both sides equally long.
      EXPECT_EQ(plain.substr(pi), sums.substr(si, plain.size() - pi - 60) +
                                      plain.substr(plain.size() - 60))
          << "index";
      ASSERT_EQ(2u, s.info.meta_items.size());
      EXPECT_EQ(p.info.meta_items[0], s.info.meta_items[0]);
      EXPECT_EQ(kBlockChecksumsKey, s.info.meta_items[1].first);
      std::string expected;
      const int blocks = s.index.GetBlockSize();
      ASSERT_GT(blocks, 5);
      for (int i = 0; i < blocks; ++i) {
        const int64 begin = s.index.GetOffset(i);
        // The index stores only where blocks begin, so a block ends at the next one's offset and
        // the last block ends at the file info.
        const int64 end = i + 1 < blocks ? s.index.GetOffset(i + 1) : data_end;
        const uint64 h = XXH3_64bits(sums.data() + begin, end - begin);
        // Builds the expected value by hand, most significant byte first, instead of through
        // Encode, so that a mistake there could not hide itself.
        for (int shift = 56; shift >= 0; shift -= 8) {
          expected.push_back(static_cast<char>(h >> shift));
        }
      }
      EXPECT_EQ(expected, s.info.meta_items[1].second);
    }
  }
  // Off by default: the worked example stays exact; the flag turns
  // checksums on for every build.
  for (bool flag : {false, true}) {
    // The option stays at its default in both rounds, so the flag alone decides whether the item
    // is written.
    FLAGS_sstable_block_checksums = flag;
    SSTableBuildOption option;
    EXPECT_FALSE(option.WriteBlockChecksums());
    option.SetPath(Path("two"));
    SingleSSTableBuilder b(option);
    b.Add("b", "2");
    b.Add("a", "1");
    ASSERT_TRUE(b.Flush());
    // Reset here because TearDown restores only the reading flag.
    FLAGS_sstable_block_checksums = false;
    EXPECT_EQ(!flag, testing_util::TwoEntryTable() == ReadFile(Path("two")));
    Parts parts;
    Parse(ReadFile(Path("two")), &parts);
    EXPECT_EQ(flag ? 1u : 0u, parts.info.meta_items.size());
  }
}

// Blocks compressed, hashed and written by the writer's worker threads get
// the same checksums: the file is the same byte for byte.
TEST_F(ChecksummedTableTest, WorkerThreadsRecordTheSameChecksums) {
  const Entries entries = MakeEntries(2000);
  std::string files[2];
  // One thread means that the caller does all the work; four means three workers, as the
  // worker_count assertion below spells out.
  for (int threads : {1, 4}) {
    const bool workers = threads > 1;
    const std::string path = Path(workers ? "workers" : "direct");
    {
      std::unique_ptr<FileBase> file(FileBase::Open(path, FileBase::kWrite));
      ASSERT_NE(nullptr, file);
      // Declared after the file, so it is destroyed first, while the file it writes to still
      // exists. The enclosing scope then ends the file before its bytes are read back.
      TableWriter writer(4, 512, file.get(), threads);
      writer.EnableBlockChecksums();
      for (const auto& e : entries) ASSERT_TRUE(writer.Add(e.first, e.second));
      ASSERT_EQ(threads - 1, writer.worker_count());
      // No user items are passed, which is why the checksum item is the only one found below.
      ASSERT_TRUE(writer.Finish({}));
    }
    files[workers] = ReadFile(path);
  }
  EXPECT_EQ(files[0], files[1]);
  Parts parts;
  Parse(files[1], &parts);
  ASSERT_EQ(1u, parts.info.meta_items.size());
  BlockChecksums sums;
  // Decoding succeeds only if the item holds exactly eight bytes for each index entry.
  ASSERT_TRUE(
      sums.Decode(parts.info.meta_items[0].second, parts.index.GetBlockSize()));
  std::unique_ptr<SSTable> table(
      SSTable::Open(Path("workers"), SSTable::ON_DISK));
  ASSERT_NE(nullptr, table);
  std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
  size_t n = 0;
  // Walking the whole table loads every block. A block refused for a wrong checksum would end the
  // loop early, which the status and the count below would both show.
  for (; !it->done(); it->Next()) ++n;
  EXPECT_TRUE(it->status().ok());
  EXPECT_EQ(entries.size(), n);
}

// A flipped byte in a stored value is a read failure naming the block, for
// lookups and iterators alike, on every load (the block is never cached);
// with the check off the altered value is read.
TEST_F(ChecksummedTableTest, DamagedBlockIsAReadFailure) {
  const Entries entries = MakeEntries(300);
  for (int codec : {2, 4}) {
    SCOPED_TRACE(codec);
    ASSERT_TRUE(Build(false, codec, true, Path("t"), entries));
    std::string bytes = ReadFile(Path("t"));
    Parts parts;
    Parse(bytes, &parts);
    // A middle block leaves intact blocks on both sides and guarantees the next index entry used
    // below. The build test asserts more than five blocks for the same entries and codecs.
    const int block = parts.index.GetBlockSize() / 2;
    // The last byte of the block's stored bytes: inside a value when the
    // block is uncompressed, inside the encoding otherwise.
    const int64 end = parts.index.GetOffset(block + 1);
    // Flipping one bit changes the byte whatever its value was.
    bytes[end - 1] ^= 0x20;
    WriteFile(Path("bad"), bytes);
    std::unique_ptr<SSTable> table(
        SSTable::Open(Path("bad"), SSTable::ON_DISK));
    ASSERT_NE(nullptr, table);
    // The index key of the damaged block sends the lookup to that block.
    const std::string key = parts.index.GetKey(block);
    std::string value;
    // The second attempt would succeed if the first had left the refused block in a cache.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const file::Status status = table->Get(key, &value);
      EXPECT_TRUE(status.IsCorruption()) << status.ToString();
      EXPECT_NE(std::string::npos,
                status.ToString().find("block " + std::to_string(block) +
                                       ": checksum mismatch"))
          << status.ToString();
    }
    size_t read = 0;
    std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
    // The iterator also reports done when a block fails, after giving the entries of the blocks
    // before it. Only status() tells that apart from a normal end, hence the check for fewer
    // entries than were written.
    for (; !it->done(); it->Next()) ++read;
    EXPECT_TRUE(it->status().IsCorruption());
    EXPECT_LT(read, entries.size());
    // Other blocks still read.
    EXPECT_TRUE(table->Get(entries[0].first, &value).ok());
    EXPECT_EQ(entries[0].second, value);
    // Only the uncompressed table is read with the check off: there the altered byte lies inside a
    // value and the block still parses, whereas altered compressed bytes might not decode.
    if (codec == 2) {
      FLAGS_check_block_checksums = false;
      std::unique_ptr<SSTable> unchecked(
          SSTable::Open(Path("bad"), SSTable::ON_DISK));
      ASSERT_NE(nullptr, unchecked);
      int found = 0;
      for (it.reset(unchecked->NewIterator()); !it->done(); it->Next()) ++found;
      EXPECT_TRUE(it->status().ok());
      EXPECT_EQ(static_cast<int>(entries.size()), found);
      // Switched on again at once, because the next codec's round expects the damage to be
      // detected.
      FLAGS_check_block_checksums = true;
    }
  }
}

// A checksum item that does not hold one checksum per block makes the table
// unreadable (its file info is damaged), unless the check is off.
TEST_F(ChecksummedTableTest, ItemOfTheWrongLengthIsRefused) {
  ASSERT_TRUE(Build(true, 2, true, Path("t"), MakeEntries(100)));
  std::string bytes = ReadFile(Path("t"));
  Parts parts;
  Parse(bytes, &parts);
  // The same table with the item one checksum short.
  const std::string& value = parts.info.meta_items[1].second;
  FileInfo info;
  info.AddItem("owner", "me");
  // Drops the first eight bytes, which leaves one checksum fewer than the index has blocks.
  info.AddItem(kBlockChecksumsKey, value.substr(8));
  const int64 info_offset = parts.trailer.file_info_offset();
  const std::string new_info = info.ToString();
  const int64 index_offset = parts.trailer.data_index_offset();
  // Takes the index without the old trailer. Its entries can be reused unchanged because they hold
  // offsets of data blocks, and those do not move.
  const std::string index =
      bytes.substr(index_offset, bytes.size() - 60 - index_offset);
  FileTrailer trailer;
  trailer.set_file_info_offset(info_offset);
  // The shortened file info moves the index towards the start, so its offset is computed again;
  // the other trailer values carry over from the intact table.
  trailer.set_data_index_offset(info_offset + new_info.size());
  trailer.set_data_index_count(parts.index.GetBlockSize());
  trailer.set_total_uncompressed_bytes(
      parts.trailer.total_uncompressed_bytes());
  trailer.set_entry_count(parts.trailer.entry_count());
  trailer.set_compression_codec(2);
  WriteFile(Path("short"), bytes.substr(0, info_offset) + new_info + index +
                               trailer.ToString());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, SSTable::Open(Path("short"), SSTable::ON_DISK));
  // Open reports failure only as null, so the reason has to be found in the log output captured
  // from stderr.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "block checksums do not fit the data "
                                   "index: " +
                                   Path("short")));
  // The same file must open once checksums are ignored, which shows that the item's length was the
  // only thing refused.
  FLAGS_check_block_checksums = false;
  std::unique_ptr<SSTable> table(
      SSTable::Open(Path("short"), SSTable::ON_DISK));
  EXPECT_NE(nullptr, table);
}

}  // namespace
}  // namespace sstable
}  // namespace file
