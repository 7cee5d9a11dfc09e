/*
 * Checks the block classes of the table file format, from single integers up to a complete
 * two-entry file. A typical case builds a block, serialises it, parses the bytes into a second
 * object and compares the two, or damages the bytes and expects a false result together with a
 * known log line. Expected answers come from literal bytes or from a simple model such as a linear
 * scan, so the code under test is not compared only with itself. Log checks redirect the stderr of
 * the whole process, and some cases change the global verbosity or the assert handler, which they
 * put back before they end.
 */
#include "file/sstable/internal/sstable_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/string_piece.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/compression_codec.h"
#include "util/compression/compression.h"

namespace file {
namespace sstable {
namespace {

// Takes ints rather than chars because a braced 0xFF does not fit a signed char and would be a
// narrowing error. Zero bytes are kept, which a string literal converted to std::string would cut
// off.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Runs `fn` with stderr captured and returns what it logged.
template <typename Fn>
std::string Logged(Fn fn) {
  // Google Test allows one stderr capture at a time, so `fn` must not start one itself. Results
  // leave `fn` through variables it captures by reference, since its return value is dropped.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

using testing_util::TwoEntryTable;

// Values from -112 to 127 are their own single byte. Beyond that the first byte gives sign and
// length: 0x8F (-113) announces one byte and 0x8E two, while 0x87 (-121) announces one
// complemented byte. So -113 is stored as 0x87 and then ~(-113) = 112 = 0x70.
TEST(BlockEncodingTest, VintExamplesBothWays) {
  struct Case {
    int32 value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x8F, 0x80})},
      {255, Bytes({0x8F, 0xFF})},
      {256, Bytes({0x8E, 0x01, 0x00})},
      {65536, Bytes({0x8D, 0x01, 0x00, 0x00})},
      {16777216, Bytes({0x8C, 0x01, 0x00, 0x00, 0x00})},
      {-1, Bytes({0xFF})},
      {-112, Bytes({0x90})},
      {-113, Bytes({0x87, 0x70})},
      {-257, Bytes({0x86, 0x01, 0x00})},
      {2147483647, Bytes({0x8C, 0x7F, 0xFF, 0xFF, 0xFF})},
      {-2147483647 - 1, Bytes({0x84, 0x7F, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.bytes, Block::WriteVint(c.value));
    const char* p = c.bytes.data();
    EXPECT_EQ(c.value, Block::ReadVint(&p));
    // The unchecked reader must stop exactly at the end of the encoding, because callers read the
    // next field from the same cursor.
    EXPECT_EQ(c.bytes.data() + c.bytes.size(), p);
    // The checked reader agrees and refuses every truncation.
    p = c.bytes.data();
    int32 v = 0;
    ASSERT_TRUE(Block::GetVint(&p, c.bytes.data() + c.bytes.size(), &v));
    EXPECT_EQ(c.value, v);
    // Tries each proper prefix, the empty one included. A refusal must also leave the cursor where
    // it was, so that the caller can still report or retry from that position.
    for (size_t len = 0; len < c.bytes.size(); ++len) {
      p = c.bytes.data();
      EXPECT_FALSE(Block::GetVint(&p, c.bytes.data() + len, &v));
      EXPECT_EQ(c.bytes.data(), p);
    }
  }
}

TEST(BlockEncodingTest, VintRoundTripsAcrossRange) {
  // The fixed seed gives the same 20000 values in every run, so the index printed on failure
  // identifies the value again.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int32 v = static_cast<int32>(rng());
    const std::string bytes = Block::WriteVint(v);
    // Five bytes is the upper bound: one length byte and at most four bytes of a 32-bit value.
    ASSERT_LE(bytes.size(), 5u);
    const char* p = bytes.data();
    ASSERT_EQ(v, Block::ReadVint(&p)) << i;
  }
}

TEST(BlockEncodingTest, VintReadsLongHadoopFormsKeepingLow32Bits) {
  // A vlong first byte 0x88 (-120) announces 8 bytes; a first byte 0x80
  // (-128) announces 8 complemented bytes.
  const std::string pos = Bytes({0x88, 1, 2, 3, 4, 0x12, 0x34, 0x56, 0x78});
  // Of the eight announced bytes the last four, 0x12345678, form the result; the higher bytes 1 to
  // 4 are dropped. The cursor still moves over all nine bytes, so the next field is found
  // correctly.
  const char* p = pos.data();
  EXPECT_EQ(0x12345678, Block::ReadVint(&p));
  EXPECT_EQ(pos.data() + 9, p);
  const std::string neg = Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 5});
  p = neg.data();
  // The stored number is 5 and the first byte marks it as complemented, so the value read is ~5,
  // which is -6.
  EXPECT_EQ(~5, Block::ReadVint(&p));
  int32 v;
  p = pos.data();
  // The limit leaves out the ninth byte, so the checked reader must refuse although the four bytes
  // before it are present.
  EXPECT_FALSE(Block::GetVint(&p, pos.data() + 8, &v));
}

TEST(BlockEncodingTest, FixedWidthIntegersAreBigEndian) {
  EXPECT_EQ(Bytes({0x01, 0x02, 0x03, 0x04}), Block::WriteInt32(0x01020304));
  EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0xFE}), Block::WriteInt32(-2));
  EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 0, 0, 2}), Block::WriteInt64(0x100000002LL));
  // The two negative numbers are read back through one cursor, so the second read is right only
  // when the first one advanced by exactly eight bytes.
  const std::string b = Block::WriteInt64(-3) + Block::WriteInt32(-4);
  const char* p = b.data();
  EXPECT_EQ(-3, Block::ReadInt64(&p));
  EXPECT_EQ(-4, Block::ReadInt32(&p));
  int64 v64;
  int32 v32;
  p = b.data();
  // Each limit is one byte short of the width. The second call starts again at the first byte
  // because a refused read does not move the cursor.
  EXPECT_FALSE(Block::GetInt64(&p, b.data() + 7, &v64));
  EXPECT_FALSE(Block::GetInt32(&p, b.data() + 3, &v32));
}

TEST(BlockInfoTest, MagicsAndTypes) {
  const struct {
    const char* magic;
    std::string bytes;
  } magics[] = {
      {BlockInfo::kDataBlockMagic,
       Bytes({0x44, 0x41, 0x54, 0x41, 0x42, 0x4C, 0x4B, 0x2A})},
      {BlockInfo::kIndexBlockMagic,
       Bytes({0x49, 0x44, 0x58, 0x42, 0x4C, 0x4B, 0x29, 0x2B})},
      {BlockInfo::kMetaBlockMagic,
       Bytes({0x4D, 0x45, 0x54, 0x41, 0x42, 0x4C, 0x4B, 0x63})},
      {BlockInfo::kTrailerBlockMagic,
       Bytes({0x54, 0x52, 0x41, 0x42, 0x4C, 0x4B, 0x22, 0x24})},
  };
  // Compares exactly the eight bytes that go into a file and spells them as numbers, so a mistyped
  // character in a magic constant cannot pass unnoticed.
  for (const auto& m : magics) {
    EXPECT_EQ(0, memcmp(m.magic, m.bytes.data(), 8)) << m.bytes;
  }
  // Only the beginning of the bytes decides the type, so trailing data is fine, while seven of the
  // eight magic bytes are not enough.
  EXPECT_EQ(BlockInfo::kIndex, BlockInfo::GetBlockType("IDXBLK)+xyz"));
  EXPECT_EQ(BlockInfo::kUnknown, BlockInfo::GetBlockType("IDXBLK)"));
}

TEST(FileTrailerTest, DefaultsAndRoundTrip) {
  FileTrailer t;
  EXPECT_EQ(-1, t.file_info_offset());
  EXPECT_EQ(-1, t.data_index_offset());
  EXPECT_EQ(2, t.compression_codec());
  EXPECT_EQ(1, t.version());
  // Both offsets need more than 32 bits, so a field written or read at the wrong width would
  // change the value.
  t.set_file_info_offset(0x123456789LL);
  t.set_data_index_offset(0x12345678ALL);
  t.set_data_index_count(7);
  t.set_total_uncompressed_bytes(1LL << 40);
  t.set_entry_count(99);
  t.set_compression_codec(4);
  const std::string bytes = t.ToString();
  ASSERT_EQ(60u, bytes.size());
  FileTrailer u;
  ASSERT_TRUE(u.FromString(bytes));
  EXPECT_EQ(0x123456789LL, u.file_info_offset());
  EXPECT_EQ(0x12345678ALL, u.data_index_offset());
  EXPECT_EQ(7, u.data_index_count());
  EXPECT_EQ(1LL << 40, u.total_uncompressed_bytes());
  EXPECT_EQ(99, u.entry_count());
  EXPECT_EQ(4, u.compression_codec());
  // This field has no setter, so the value seen here is the default of a new trailer after a round
  // trip.
  EXPECT_EQ(0, u.meta_index_offset());
  EXPECT_EQ(bytes, u.ToString());
}

TEST(FileTrailerTest, RejectsWrongSizeAndMagicAcceptsAnyVersionAndCodec) {
  const std::string good = FileTrailer().ToString();
  FileTrailer t;
  // One byte too few and one too many: the trailer has a fixed size, and longer input is refused
  // rather than cut.
  for (size_t size : {59u, 61u}) {
    std::string bytes = good;
    bytes.resize(size);
    bool ok = true;
    const std::string log = Logged([&] { ok = t.FromString(bytes); });
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos,
              log.find("error size: " + std::to_string(size)))
        << log;
  }
  std::string bad_magic = good;
  // Changes the seventh magic byte and keeps the length at 60, so the parse passes the size check
  // and fails on the magic.
  bad_magic[6] = '#';
  bool ok = true;
  std::string log = Logged([&] { ok = t.FromString(bad_magic); });
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos, log.find("invalid block magic.")) << log;

  std::string odd = good;
  // The codec number is at bytes 52 to 55 and the version at 56 to 59, the last two fields.
  // Unknown numbers still parse here; whether the codec can be read is a separate question,
  // answered by CheckCodec.
  odd.replace(52, 8, Block::WriteInt32(9) + Block::WriteInt32(7));
  ASSERT_TRUE(t.FromString(odd));
  EXPECT_EQ(9, t.compression_codec());
  EXPECT_EQ(7, t.version());
}

TEST(FileInfoTest, UserItemRoundTrip) {
  FileInfo info;
  info.AddItem("k", "v");
  // The key has a zero byte inside and the value is longer than 127 bytes, so the item is stored
  // correctly only if sizes are explicit and the length takes the multi-byte vint form.
  info.AddItem(std::string("z\0y", 3), std::string(300, 'q'));
  info.AddItem("hfile.LASTKEY", "user");  // Reserved prefix as a user key.
  info.set_last_key("last");
  info.set_avg_key_len(3);
  info.set_avg_value_len(5);
  // The count covers the four reserved items as well as the three added here.
  EXPECT_EQ(7, info.item_num());
  FileInfo parsed;
  ASSERT_TRUE(parsed.FromString(info.ToString()));
  EXPECT_EQ(7, parsed.item_num());
  EXPECT_EQ(3, parsed.avg_key_len());
  EXPECT_EQ(5, parsed.avg_value_len());
  EXPECT_EQ(FileInfo::kDefaultComparator, parsed.comparator());
  // A user item with a reserved key is parsed as that reserved item again.
  EXPECT_EQ("user", parsed.last_key());
  // Three user items were added, but the one with the reserved key overwrote last_key, which had
  // been read as "last" earlier in the same parse. That leaves two in meta_items.
  ASSERT_EQ(2u, parsed.meta_items.size());
  EXPECT_EQ("k", parsed.meta_items[0].first);
  EXPECT_EQ("v", parsed.meta_items[0].second);
  EXPECT_EQ(std::string("z\0y", 3), parsed.meta_items[1].first);
  EXPECT_EQ(std::string(300, 'q'), parsed.meta_items[1].second);
}

TEST(FileInfoTest, AcceptsOtherComparatorAndRejectsTruncation) {
  FileInfo info;
  info.set_comparator("org.example.Other");
  info.AddItem("key", "value");
  const std::string bytes = info.ToString();
  FileInfo parsed;
  ASSERT_TRUE(parsed.FromString(bytes));
  EXPECT_EQ("org.example.Other", parsed.comparator());
  FileInfo cut;
  // User items come last in the block, so dropping one byte cuts the value of the item "key" and
  // its stored length no longer fits.
  EXPECT_FALSE(cut.FromString(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(cut.FromString(""));
}

TEST(FileInfoTest, NegativeLengthsFail) {
  // The count promises five items but the length of the first key is already negative. Used as an
  // unsigned size without a check, -5 would become a huge length.
  const std::string bytes = Block::WriteInt32(5) + Block::WriteVint(-5) + "k";
  FileInfo info;
  EXPECT_FALSE(info.FromString(bytes));
  // Here the key is valid and a single 0x01 byte follows it, so the parse gets as far as the value
  // length before it meets the negative number.
  const std::string value_neg = Block::WriteInt32(5) + Block::WriteVint(1) +
                                "k" + "\x01" + Block::WriteVint(-200);
  EXPECT_FALSE(info.FromString(value_neg));
}

// The magic is written with the first added block, so an index without blocks has no bytes at all,
// and such bytes are no valid index to the parser.
TEST(DataIndexTest, EmptyIndexIsZeroBytesAndDoesNotParse) {
  DataIndex index;
  EXPECT_EQ("", index.ToString());
  bool ok = true;
  const std::string log = Logged([&] { ok = index.FromString(""); });
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos, log.find("invalid data index header")) << log;
}

// Offsets are the running sum of the stored sizes: 0, then 10, then 10 + 11 = 21. The search wants
// a first key strictly less than the key, so "d" gives block 0 and not block 1, since entries
// equal to "d" may already stand at the end of the block before.
TEST(DataIndexTest, FindMinimalBlock) {
  DataIndex built;
  built.AddDataBlockInfo(10, 20, "b");
  built.AddDataBlockInfo(11, 21, "d");
  built.AddDataBlockInfo(12, 22, "f");
  DataIndex index;
  ASSERT_TRUE(index.FromString(built.ToString()));
  ASSERT_EQ(3, index.GetBlockSize());
  EXPECT_EQ(0, index.GetOffset(0));
  EXPECT_EQ(10, index.GetOffset(1));
  EXPECT_EQ(21, index.GetOffset(2));
  EXPECT_EQ(22, index.GetDataSize(2));
  const std::map<std::string, int> expected = {{"", 0},  {"a", 0}, {"b", 0},
                                               {"c", 0}, {"d", 0}, {"e", 1},
                                               {"f", 1}, {"g", 2}, {"z", 2}};
  for (const auto& kv : expected) {
    EXPECT_EQ(kv.second, index.FindMinimalBlock(kv.first)) << kv.first;
  }
  // At verbosity 6 the search logs each bisection step.
  const int saved_v = FLAGS_v;
  // The verbosity is global to the process, so it is restored right after the search and before
  // the checks. The trace for "e": "d" at 1 is less, so begin becomes 2; "f" at 2 is not less, so
  // the answer is block 1.
  FLAGS_v = 6;
  int found = -1;
  const std::string steps =
      Logged([&] { found = index.FindMinimalBlock("e"); });
  FLAGS_v = saved_v;
  EXPECT_EQ(1, found);
  EXPECT_NE(std::string::npos, steps.find("begin: 0; mid: 1; end: 2")) << steps;
  EXPECT_NE(std::string::npos, steps.find("begin: 2; mid: 2; end: 2")) << steps;
  DataIndex single_built;
  single_built.AddDataBlockInfo(5, 5, "m");
  DataIndex single;
  ASSERT_TRUE(single.FromString(single_built.ToString()));
  // With one block the answer is 0 on both sides of its first key: no smaller first key falls back
  // to 0, and a greater key finds block 0 itself.
  for (const char* k : {"", "a", "m", "n", "zz"}) {
    EXPECT_EQ(0, single.FindMinimalBlock(std::string(k))) << k;
  }
}

TEST(DataIndexTest, FindMinimalBlockMatchesModelOnManyBlocks) {
  // First keys with duplicates; the model is "last block whose first key is
  // less than the key, else 0".
  std::vector<std::string> firsts = {"a", "c", "c", "c", "e", "g", "g", "k"};
  DataIndex built;
  for (const std::string& k : firsts) built.AddDataBlockInfo(1, 1, k);
  DataIndex index;
  ASSERT_TRUE(index.FromString(built.ToString()));
  // Runs from the character before 'a' to one past 'k', so keys below and above every first key
  // are covered. With the repeated "c" at 1 to 3, "c" gives block 0 and "cx" gives block 3, the
  // last of the run.
  for (char c = 'a' - 1; c <= 'l'; ++c) {
    for (const std::string& key :
         {std::string(1, c), std::string(1, c) + "x"}) {
      int model = 0;
      for (size_t i = 0; i < firsts.size(); ++i) {
        if (firsts[i] < key) model = static_cast<int>(i);
      }
      EXPECT_EQ(model, index.FindMinimalBlock(key)) << key;
    }
  }
}

// First keys of the index cases below, in key order.
struct FirstKeyCase {
  // Also becomes the suffix of the generated test name, so it must be unique among the cases and
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> firsts;
};

// Probe keys around every first key: itself, shorter, longer, a byte up or
// down at its end, and keys leaving the shared prefix on either side.
std::vector<std::string> ProbesAround(const std::vector<std::string>& firsts) {
  // These probes do not depend on the first keys: the smallest string, the smallest non-empty one
  // and one above every first key used in the cases.
  std::vector<std::string> probes = {"", std::string(1, '\0'), "\xff\xff"};
  for (const std::string& k : firsts) {
    probes.push_back(k);
    probes.push_back(k + std::string(1, '\0'));
    probes.push_back(k + "\xff");
    // An empty key has no last or first byte, and back() on an empty string is undefined.
    if (k.empty()) continue;
    probes.push_back(k.substr(0, k.size() - 1));
    for (int delta : {-1, 1}) {
      std::string near = k;
      // The cast wraps at the ends of the byte range: a zero byte minus one becomes 0xFF. The
      // probe may then lie far from its key, which does no harm because the model is asked about
      // the same probe.
      near.back() = static_cast<char>(near.back() + delta);
      probes.push_back(near);
      std::string early = k;
      // Changing the first byte makes the probe differ from the shared prefix wherever there is
      // one, so it sorts before or after all keys with that prefix.
      early[0] = static_cast<char>(early[0] + delta);
      probes.push_back(early);
    }
  }
  return probes;
}

// Google Test finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the structure.
void PrintTo(const FirstKeyCase& c, std::ostream* os) { *os << c.name; }

class DataIndexSearchTest : public ::testing::TestWithParam<FirstKeyCase> {};

// The search bisects 8-byte words after the shared prefix; it must give the
// model's block for every probe: the last block whose first key is less
// than the key, else 0.
TEST_P(DataIndexSearchTest, MatchesTheModel) {
  const std::vector<std::string>& firsts = GetParam().firsts;
  // Both sides rely on the order: std::lower_bound below needs a sorted range, and the index
  // builds its search words only for keys in order. std::string compares bytes as unsigned, so
  // "\x80" sorts after "b".
  ASSERT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
  DataIndex built;
  for (const std::string& k : firsts) built.AddDataBlockInfo(1, 1, k);
  DataIndex index;
  ASSERT_TRUE(index.FromString(built.ToString()));
  // Without this check the test would still pass if the index fell back to whole-key bisection,
  // and the word search would go untested.
  EXPECT_TRUE(index.SearchesByWords());
  for (const std::string& key : ProbesAround(firsts)) {
    // Counts the first keys less than the probe; the last of them has index count minus one. For
    // "d" among "a", "c", "c", "c", "e" the count is 4 and the block is 3, while a count of 0
    // gives block 0.
    const int below = static_cast<int>(
        std::lower_bound(firsts.begin(), firsts.end(), key) - firsts.begin());
    EXPECT_EQ(std::max(0, below - 1), index.FindMinimalBlock(key))
        << testing::PrintToString(key);
  }
}

std::vector<std::string> Numbered(const std::string& head, int n, int step) {
  std::vector<std::string> keys;
  char buf[32];
  for (int i = 0; i < n; ++i) {
    // Zero padding to a fixed width makes byte order equal to numeric order. With 300 keys and
    // step 7 the last number is 2093, so nine zeros join the shared prefix and only four digits
    // remain to tell keys apart.
    snprintf(buf, sizeof(buf), "%013d", i * step);
    keys.push_back(head + buf);
  }
  return keys;
}

// Keys equal in their 8 bytes after the shared prefix, differing later.
std::vector<std::string> TiedWords() {
  // "pre/" is the whole shared prefix because the next byte is 'a' or 'b'. Each word then fills
  // the 8 compared bytes for five keys in a row, so the search has to settle the tie by the tails,
  // among which "2" occurs twice.
  std::vector<std::string> keys;
  for (const char* word : {"aaaaaaaa", "aaaaaaab", "bbbbbbbb"}) {
    for (const char* tail : {"", "1", "2", "2", "3x"}) {
      keys.push_back(std::string("pre/") + word + tail);
    }
  }
  return keys;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataIndexSearchTest,
    ::testing::Values(
        FirstKeyCase{"one", {"m"}},
        FirstKeyCase{"duplicates", {"a", "c", "c", "c", "e", "g", "g", "k"}},
        FirstKeyCase{"numbered", Numbered("key", 300, 7)},
        FirstKeyCase{"long_shared_prefix", Numbered("user/0042/item/", 64, 1)},
        FirstKeyCase{"tied_words", TiedWords()},
        FirstKeyCase{"short_and_zero_bytes",
                     {"", std::string(1, '\0'), std::string("\0\0", 2), "a",
                      std::string("a\0", 2), "ab", "abcdefghijk", "b", "\x80",
                      "\xff\xfe"}},
        FirstKeyCase{"all_equal", {"same", "same", "same"}}),
    [](const ::testing::TestParamInfo<FirstKeyCase>& info) {
      // Names each instance after its case, so a failing test is reported by that name instead of
      // by a number.
      return std::string(info.param.name);
    });

// First keys out of order (a table built without order checks) have no
// shared order for words to follow: the search keeps to whole keys.
TEST(DataIndexTest, KeysOutOfOrderAreSearchedByWholeKeys) {
  // Trace for "e": block 1 ("d") is less, so the search goes right; block 2 ("c") is less; block 3
  // ("f") is not, so the answer is 2.
  DataIndex built;
  for (const char* k : {"b", "d", "c", "f"}) built.AddDataBlockInfo(1, 1, k);
  DataIndex index;
  ASSERT_TRUE(index.FromString(built.ToString()));
  EXPECT_FALSE(index.SearchesByWords());
  // The bisection's own answers, step by step: "d" probes "d" then "b" and
  // ends on block 0, where a search that took the keys as ordered would
  // end on block 2 (after "c").
  const std::map<std::string, int> expected = {
      {"a", 0}, {"c", 0}, {"d", 0}, {"e", 2}, {"f", 2}, {"g", 3}};
  for (const auto& kv : expected) {
    EXPECT_EQ(kv.second, index.FindMinimalBlock(kv.first)) << kv.first;
  }
}

TEST(DataIndexTest, TruncatedIndexReportsIncomplete) {
  DataIndex built;
  built.AddDataBlockInfo(10, 20, "first");
  built.AddDataBlockInfo(11, 21, "second");
  const std::string bytes = built.ToString();
  // Starts at 9, the first length that holds part of an entry after the 8-byte magic, and stops
  // before the full length, which would parse.
  for (size_t len = 9; len < bytes.size(); ++len) {
    // Entry 0 takes 8 bytes of offset, 4 of size, 1 of key length and 5 of key. Bytes cut at 8 +
    // 18 = 26 therefore form a valid index with one entry and cannot report an error.
    if (len == 8 + 13 + 5) continue;  // Ends exactly after entry 0.
    DataIndex index;
    bool ok = true;
    const std::string log =
        Logged([&] { ok = index.FromString(bytes.substr(0, len)); });
    EXPECT_FALSE(ok) << len;
    EXPECT_NE(std::string::npos, log.find("incomplete file, begin: ")) << log;
  }
}

TEST(DataIndexDeathTest, OffsetOutOfRange) {
  DataIndex index;
  // The statement runs in a child process, so the abort does not end the test program. The pattern
  // stops before the parentheses of size(), which have a special meaning in a regular expression.
  EXPECT_DEATH(index.GetOffset(0), "Check failed: index < block_info_.size");
}

TEST(DataBlockTest, AddItemDropsOnlyEmptyPairs) {
  DataBlock block(Compression_Codec::kUnCompress);
  block.AddItem("", "");
  // A size of 0 shows that the dropped pair did not cause the block magic to be written either.
  EXPECT_EQ(0, block.GetUncompressedBufferSize());
  block.AddItem("", "v");
  block.AddItem("k", "");
  block.AddItem("a", "1");
  block.AddItem("a", "2");
  DataBlock parsed(Compression_Codec::kUnCompress);
  // The serialised string is a temporary that ends with this statement, so the keys and values
  // read afterwards must lie in bytes that the parsed block holds itself.
  ASSERT_TRUE(parsed.FromString(block.ToString()));
  ASSERT_EQ(4, parsed.GetDataItemSize());
  const char* keys[] = {"", "k", "a", "a"};
  const char* values[] = {"v", "", "1", "2"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(keys[i], parsed.GetKey(i));
    EXPECT_EQ(values[i], parsed.GetValue(i));
    EXPECT_EQ(base::StringPiece(keys[i]), parsed.KeyPiece(i));
    EXPECT_EQ(base::StringPiece(values[i]), parsed.ValuePiece(i));
  }
  EXPECT_EQ(block.GetUncompressedBufferSize(), block.GetCompressedBufferSize());
}

TEST(DataBlockTest, ClearItemsResetsBuildState) {
  DataBlock block(Compression_Codec::kUnCompress);
  block.AddItem("a", "1");
  // Called for its effect: it sets the stored size checked next. That is 8 bytes of magic, two
  // 4-byte lengths and one byte each of key and value, 18 in all.
  block.ToString();
  EXPECT_EQ(18, block.GetCompressedBufferSize());
  block.ClearItems();
  EXPECT_EQ(0, block.GetUncompressedBufferSize());
  EXPECT_EQ(0, block.GetCompressedBufferSize());
  EXPECT_EQ("", block.ToString());
  block.AddItem("b", "2");
  // The first item after clearing must bring the magic back, otherwise a reused block would give
  // bytes that do not parse.
  EXPECT_EQ(std::string("DATABLK*") + Bytes({0, 0, 0, 1, 0, 0, 0, 1}) + "b2",
            block.ToString());
}

TEST(DataBlockTest, LowerBoundMatchesLinearScan) {
  DataBlock block(Compression_Codec::kUnCompress);
  const std::vector<std::string> keys = {
      "", "a", "a", "ab", "b", std::string("b\0", 2), "c", "c"};
  for (const std::string& k : keys) block.AddItem(k, "v");
  DataBlock parsed(Compression_Codec::kUnCompress);
  std::string bytes = block.ToString();
  ASSERT_TRUE(parsed.FromString(bytes));
  ASSERT_EQ(static_cast<int>(keys.size()), parsed.GetDataItemSize());
  for (const std::string& probe :
       {std::string(""), std::string("a"), std::string("aa"), std::string("b"),
        std::string("b\0", 2), std::string("bb"), std::string("c"),
        std::string("d")}) {
    // The model counts the keys less than the probe, which is the index of the first key not less.
    // "aa" gives 3, after the empty key and both "a"; "d" is past the end and gives 8, the number
    // of items.
    int linear = 0;
    while (linear < parsed.GetDataItemSize() &&
           parsed.KeyPiece(linear) < base::StringPiece(probe)) {
      ++linear;
    }
    EXPECT_EQ(linear, parsed.LowerBound(probe)) << probe;
  }
}

TEST(DataBlockTest, RejectsBadHeaderAndIncompleteItems) {
  DataBlock parsed(Compression_Codec::kUnCompress);
  bool ok = true;
  std::string log = Logged([&] { ok = parsed.FromString("DATABLK"); });
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos, log.find("invalid data block header.")) << log;

  DataBlock block(Compression_Codec::kUnCompress);
  block.AddItem("key", "value");
  block.AddItem("key2", "value2");
  const std::string bytes = block.ToString();
  // A good parse comes first so that the block holds two items. The failures below must then empty
  // it, and no items of an earlier parse may remain readable.
  ASSERT_TRUE(parsed.FromString(bytes));
  ASSERT_EQ(2, parsed.GetDataItemSize());
  for (size_t len = 9; len < bytes.size(); ++len) {
    // Item 0 takes two 4-byte lengths plus 3 bytes of key and 5 of value, 16 in all. A cut at 24
    // leaves a valid block of one item.
    if (len == 8 + 16) continue;  // Ends exactly after item 0.
    log = Logged([&] { ok = parsed.FromString(bytes.substr(0, len)); });
    EXPECT_FALSE(ok) << len;
    EXPECT_EQ(0, parsed.GetDataItemSize());
    EXPECT_NE(std::string::npos, log.find("not a complete data block, begin: "))
        << log;
  }
  // Lengths that are negative or reach far beyond the block.
  for (uint32 bad : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    std::string hostile =
        "DATABLK*" + Block::WriteInt32(bad) + Block::WriteInt32(1) + "xy";
    EXPECT_FALSE(parsed.FromString(hostile)) << bad;
    hostile = "DATABLK*" + Block::WriteInt32(1) + Block::WriteInt32(bad) + "xy";
    EXPECT_FALSE(parsed.FromString(hostile)) << bad;
  }
}

// A copy of `bytes` in a read buffer of the kind a table read fills.
std::unique_ptr<char[]> RawCopy(const std::string& bytes) {
  // The last byte is extra and stays unset, so the size handed to LoadRaw must be that of `bytes`
  // and not of the buffer.
  std::unique_ptr<char[]> raw(new char[bytes.size() + 1]);
  memcpy(raw.get(), bytes.data(), bytes.size());
  return raw;
}

// Loads the `size` bytes of `raw` into *block, which takes them over.
bool LoadRaw(DataBlock* block, std::unique_ptr<char[]> raw, size_t size,
             util::Compression* decoder = nullptr) {
  BlockBytes stored;
  // The pointer has to be taken before the move below, which leaves `raw` null. Moving the owner
  // does not move the buffer, so the pointer stays valid.
  stored.data = raw.get();
  stored.size = size;
  stored.owned = std::move(raw);
  return block->Load(std::move(stored), decoder);
}

TEST(DataBlockTest, LoadParsesInPlaceLikeFromString) {
  // Runs of items with equal headers, broken by items of other lengths.
  DataBlock block(Compression_Codec::kUnCompress);
  // Entry i is the offset at which item i starts and also the length of a block with exactly i
  // whole items. The first is 8, the end of the magic.
  std::vector<size_t> boundaries = {8};
  for (int i = 0; i < 60; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "key%03d", i);
    // Values have 5 bytes except at items 7, 27 and 47, where they have 3, 2 and 4. These items
    // break the runs of equal lengths, and the next item starts a new run.
    const std::string value(i % 20 == 7 ? 2 + i % 3 : 5, 'a' + i % 26);
    block.AddItem(key, value);
    boundaries.push_back(boundaries.back() + 8 + strlen(key) + value.size());
  }
  const std::string bytes = block.ToString();
  for (size_t len = 0; len <= bytes.size(); ++len) {
    const std::string prefix = bytes.substr(0, len);
    std::unique_ptr<char[]> raw = RawCopy(prefix);
    // Remembered before the buffer is handed over, to check below that the pieces point into this
    // very buffer and not into a copy.
    const char* buffer = raw.get();
    DataBlock from_raw(Compression_Codec::kUnCompress);
    DataBlock from_string(Compression_Codec::kUnCompress);
    bool raw_ok = false, string_ok = false;
    Logged([&] {
      raw_ok = LoadRaw(&from_raw, std::move(raw), len);
      string_ok = from_string.FromString(prefix);
    });
    // The position in the list is the number of whole items in the prefix, or the list size when
    // the cut is inside the magic or an item. Length 8 gives 0, which is a success without items:
    // the magic alone is a valid block.
    const size_t whole = std::find(boundaries.begin(), boundaries.end(), len) -
                         boundaries.begin();
    ASSERT_EQ(whole < boundaries.size(), raw_ok) << len;
    ASSERT_EQ(string_ok, raw_ok) << len;
    ASSERT_EQ(raw_ok ? static_cast<int>(whole) : 0, from_raw.GetDataItemSize());
    for (int i = 0; i < from_raw.GetDataItemSize(); ++i) {
      ASSERT_EQ(from_string.KeyPiece(i), from_raw.KeyPiece(i));
      ASSERT_EQ(from_string.ValuePiece(i), from_raw.ValuePiece(i));
      // An item starts with the key length and the value length, 4 bytes each, so its key begins 8
      // bytes after its boundary.
      ASSERT_EQ(buffer + boundaries[i] + 8, from_raw.KeyPiece(i).data());
    }
  }
  // A negative length right after a run of equal headers.
  std::string hostile = bytes.substr(0, boundaries[5]) + Block::WriteInt32(-1) +
                        Block::WriteInt32(1) + "xy";
  DataBlock parsed(Compression_Codec::kUnCompress);
  bool ok = true;
  const std::string log =
      Logged([&] { ok = LoadRaw(&parsed, RawCopy(hostile), hostile.size()); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(0, parsed.GetDataItemSize());
  EXPECT_NE(std::string::npos, log.find("not a complete data block, begin: "))
      << log;
}

TEST(DataBlockTest, LoadDecodesWithOwnOrLentCodec) {
  // Codec 2 is left out because the failure checked at the end of the loop comes from
  // decompression.
  for (int codec : {0, 1, 3, 4}) {
    SCOPED_TRACE(codec);
    DataBlock block(codec);
    for (int i = 0; i < 300; ++i) block.AddItem("k" + std::to_string(i), "v");
    const std::string stored = block.ToString();
    std::unique_ptr<util::Compression> decoder(
        util::Compression::GetCompressionAlgorithm(
            Compression_Codec::CodecName(codec)));
    // Runs once with a lent decoder and once with null, where the block has to use its own codec.
    // The cast gives both list elements one type, without which the list could not be deduced.
    for (util::Compression* lent :
         {decoder.get(), (util::Compression*)nullptr}) {
      DataBlock parsed(codec);
      ASSERT_TRUE(LoadRaw(&parsed, RawCopy(stored), stored.size(), lent));
      ASSERT_EQ(300, parsed.GetDataItemSize());
      EXPECT_EQ("k299", parsed.GetKey(299));
      bool ok = true;
      const std::string log = Logged([&] {
        // Loads half of the stored bytes into the block that has just parsed 300 items, so the
        // failure must also remove those items.
        ok = LoadRaw(&parsed, RawCopy(stored), stored.size() / 2, lent);
      });
      EXPECT_FALSE(ok);
      EXPECT_EQ(0, parsed.GetDataItemSize());
      EXPECT_NE(std::string::npos, log.find("uncompress failed!")) << log;
    }
  }
}

TEST(DataBlockTest, CodecsRoundTrip) {
  for (int codec : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(codec);
    DataBlock block(codec);
    std::mt19937 rng(codec);
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 500; ++i) {
      char key[16];
      snprintf(key, sizeof(key), "key%06d", i);
      // Lengths run from 0 to 199, so empty values occur too. Half of each value is random and the
      // rest is a run of 'x', which gives the codecs both hard and easy input.
      std::string value(rng() % 200, 'x');
      for (size_t j = 0; j < value.size() / 2; ++j) value[j] = rng();
      items.emplace_back(key, value);
      block.AddItem(key, value);
    }
    const std::string stored = block.ToString();
    EXPECT_EQ(static_cast<int64>(stored.size()),
              block.GetCompressedBufferSize());
    DataBlock parsed(codec);
    ASSERT_TRUE(parsed.FromString(stored));
    ASSERT_EQ(500, parsed.GetDataItemSize());
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(items[i].first, parsed.GetKey(i));
      ASSERT_EQ(items[i].second, parsed.GetValue(i));
    }
    // Codec 2 is skipped because cutting its bytes does not lead to the decompression error
    // expected here.
    if (codec != 2) {
      std::string damaged = stored.substr(0, stored.size() / 2);
      bool ok = true;
      const std::string log = Logged([&] { ok = parsed.FromString(damaged); });
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, log.find("uncompress failed!")) << log;
    }
  }
}

TEST(DataBlockDeathTest, UnsupportedCodecsAndBadIndex) {
  EXPECT_DEATH(DataBlock(5), "Check failed: false. not supported yet!");
  EXPECT_DEATH(DataBlock(-1), "Check failed: false. not supported yet!");
  DataBlock block(2);
  // The pattern is a regular expression, so the parentheses of the check text are escaped. The two
  // numbers at its end are the requested index and the item count.
  EXPECT_DEATH(block.GetKey(0),
               "Check failed: index < data_items_.size\\(\\) && "
               "!data_items_.empty\\(\\). 0, 0");
  block.AddItem("a", "1");
  ASSERT_TRUE(block.FromString(block.ToString()));
  EXPECT_DEATH(block.GetValue(1), "1, 1");
}

// The stored bytes of the last serialisation are what was produced.
TEST(DataBlockTest, LastStoredBytesAreTheSerialisedBlock) {
  for (int codec : {2, 4, 1}) {
    DataBlock block(codec);
    // Before the first serialisation there is nothing to show, and the view must be empty rather
    // than undefined.
    EXPECT_TRUE(block.LastStoredBytes().empty());
    for (int i = 0; i < 50; ++i) block.AddItem("k" + std::to_string(i), "v");
    const std::string stored = block.ToString();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored, block.LastStoredBytes().as_string()) << codec;
  }
}

// An item index out of range goes through the check mechanism: an installed
// assert handler sees the check's line and the process goes on with an
// empty result (it used to abort after the line).
std::string* g_asserted = nullptr;
// The handler is a plain function and cannot capture, so it reaches the test through a global. It
// appends, because the test triggers two failed checks and looks for both lines.
void RecordAssert(const std::string& message) { *g_asserted += message; }

TEST(DataBlockTest, BadIndexReachesTheAssertHandler) {
  std::string asserted;
  // Must be set before the handler is installed, since RecordAssert writes through this pointer
  // without a null check.
  g_asserted = &asserted;
  DataBlock block(2);
  block.AddItem("a", "1");
  ASSERT_TRUE(block.FromString(block.ToString()));
  logging::SetLogAssertHandler(RecordAssert);
  std::string key, value;
  Logged([&] {
    key = block.GetKey(1);
    value = block.GetValue(7);
  });
  // Taken out while `asserted` is still alive, because the handler would otherwise write to a
  // string that no longer exists when a later check fails.
  logging::SetLogAssertHandler(nullptr);
  EXPECT_EQ("", key);
  EXPECT_EQ("", value);
  EXPECT_NE(std::string::npos,
            asserted.find("Check failed: index < data_items_.size() && "
                          "!data_items_.empty(). 1, 1"))
      << asserted;
  EXPECT_NE(std::string::npos, asserted.find(". 7, 1")) << asserted;
}

// Fuzz-style: every truncation and many random mutations of valid blocks
// parse or fail cleanly (run under the sanitizer build to catch overruns).
TEST(HostileInputTest, MutatedBlocksNeverCrash) {
  DataBlock data(2);
  FileInfo info;
  DataIndex index;
  for (int i = 0; i < 20; ++i) {
    data.AddItem("k" + std::to_string(i), std::string(i, 'v'));
    // Values grow to 19 * 13 = 247 bytes, so the samples contain both one-byte and multi-byte vint
    // lengths for the mutations to hit.
    info.AddItem("m" + std::to_string(i), std::string(i * 13, 'w'));
    index.AddDataBlockInfo(100, 120, "f" + std::to_string(i));
  }
  const std::string samples[] = {data.ToString(), info.ToString(),
                                 index.ToString()};
  std::mt19937 rng(11);
  // Failed parses write log lines, so stderr is captured over all rounds and the text is thrown
  // away at the end.
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3000; ++round) {
    for (const std::string& sample : samples) {
      // The modulus allows lengths from 0 to the full size, so a round may mutate an empty, a cut
      // or a complete sample.
      std::string m = sample.substr(0, rng() % (sample.size() + 1));
      const int flips = 1 + rng() % 4;
      for (int f = 0; f < flips && !m.empty(); ++f) {
        m[rng() % m.size()] = static_cast<char>(rng());
      }
      // Every mutated sample goes to all three parsers, whichever block it came from, so they also
      // meet bytes with a foreign magic or none.
      DataBlock d(2);
      if (d.FromString(m)) {
        for (int i = 0; i < d.GetDataItemSize(); ++i) {
          // Key and value of an item lie side by side in the input, so together they can never be
          // longer than it. A larger sum would mean that a length was accepted without a proper
          // check.
          ASSERT_LE(d.KeyPiece(i).size() + d.ValuePiece(i).size(), m.size());
        }
      }
      FileInfo fi;
      fi.FromString(m);
      DataIndex di;
      // The search requires at least one entry, so the count is checked first.
      if (di.FromString(m) && di.GetBlockSize() > 0) di.FindMinimalBlock("k");
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST(TwoEntryTableTest, BlocksProduceAndParseTheFileByteForByte) {
  const std::string expected = TwoEntryTable();
  // The parts are 28 bytes of data block, 132 of file info, 22 of data index and 60 of trailer.
  ASSERT_EQ(242u, expected.size());

  DataBlock block(Compression_Codec::kUnCompress);
  block.AddItem("a", "1");
  block.AddItem("b", "2");
  const std::string data = block.ToString();
  DataIndex index;
  // The stored size is known only after ToString above, so the block must be serialised before it
  // is recorded. The casts select the int overload of AddDataBlockInfo.
  index.AddDataBlockInfo(static_cast<int>(block.GetCompressedBufferSize()),
                         static_cast<int>(block.GetUncompressedBufferSize()),
                         std::string("a"));
  FileInfo info;
  info.set_last_key("b");
  info.set_avg_key_len(1);
  info.set_avg_value_len(1);
  const std::string file_info = info.ToString();
  FileTrailer trailer;
  // Each offset is the sum of the sizes of the blocks before it, which is why the trailer can be
  // filled in only after the others are serialised: 28 for the file info and 28 + 132 = 160 for
  // the data index.
  trailer.set_file_info_offset(data.size());
  trailer.set_data_index_offset(data.size() + file_info.size());
  trailer.set_data_index_count(1);
  trailer.set_total_uncompressed_bytes(block.GetUncompressedBufferSize());
  trailer.set_entry_count(2);
  trailer.set_compression_codec(Compression_Codec::kUnCompress);
  const std::string file =
      data + file_info + index.ToString() + trailer.ToString();
  EXPECT_EQ(expected, file);

  // Parse back, locating each block as a reader does.
  FileTrailer t;
  // The trailer is found from the end of the file, 242 - 60 = 182. Its offsets then give the
  // ranges used below: file info from 28 to 160 and data index from 160 to 182.
  ASSERT_TRUE(t.FromString(expected.substr(182)));
  EXPECT_EQ(28, t.file_info_offset());
  EXPECT_EQ(160, t.data_index_offset());
  EXPECT_EQ(1, t.data_index_count());
  EXPECT_EQ(28, t.total_uncompressed_bytes());
  EXPECT_EQ(2, t.entry_count());
  FileInfo fi;
  ASSERT_TRUE(fi.FromString(expected.substr(28, 132)));
  EXPECT_EQ(4, fi.item_num());
  EXPECT_EQ("b", fi.last_key());
  EXPECT_EQ(1, fi.avg_key_len());
  EXPECT_EQ(1, fi.avg_value_len());
  EXPECT_TRUE(fi.meta_items.empty());
  DataIndex di;
  ASSERT_TRUE(di.FromString(expected.substr(160, 22)));
  ASSERT_EQ(1, di.GetBlockSize());
  EXPECT_EQ(0, di.GetOffset(0));
  EXPECT_EQ(28, di.GetDataSize(0));
  EXPECT_EQ("a", di.GetKey(0));
  // The data block does not name its codec, so it has to be built with the number from the trailer
  // before its bytes can be parsed.
  DataBlock db(t.compression_codec());
  ASSERT_TRUE(db.FromString(expected.substr(0, 28)));
  ASSERT_EQ(2, db.GetDataItemSize());
  EXPECT_EQ("a", db.GetKey(0));
  EXPECT_EQ("1", db.GetValue(0));
  EXPECT_EQ("b", db.GetKey(1));
  EXPECT_EQ("2", db.GetValue(1));
}

}  // namespace
}  // namespace sstable
}  // namespace file
