#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"
#include "tools/commands.h"

// The largest single allocation through operator new since the last reset:
// a damaged size must be refused before anything of that size is allocated.
static std::atomic<size_t> largest_allocation{0};

void* operator new(size_t size) {
  size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// GCC sees free() of what operator new returned once both are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace sstable_tool {
namespace {

using file::sstable::testing_util::BigEndian;
using file::sstable::testing_util::TwoEntryTable;

// Byte positions in the two-entry table (see two_entry_table_test_util.h).
const size_t kFirstKey = 16;       // "a" of the first item
const size_t kFirstKeyLength = 8;  // its 32-bit key length
const size_t kAvgKeyLen = 52;      // 32-bit value of hfile.AVG_KEY_LEN
const size_t kAvgValueLen = 78;    // 32-bit value of hfile.AVG_VALUE_LEN
const size_t kLastKey = 159;       // "b" of hfile.LASTKEY
const size_t kIndexOffset = 168;   // 64-bit offset of the index entry
const size_t kIndexSize = 176;     // 32-bit uncompressed size in the index
const size_t kIndexKey = 181;      // "a" of the index entry
const size_t kTrailer = 182;
const size_t kFileInfoOffset = kTrailer + 8;
const size_t kDataIndexOffset = kTrailer + 16;
const size_t kIndexCount = kTrailer + 24;
const size_t kTotalBytes = kTrailer + 40;
const size_t kEntryCount = kTrailer + 48;
const size_t kCodec = kTrailer + 52;

// The 64-bit big-endian number at `at` in `bytes`.
unsigned long long ReadBigEndian(const std::string& bytes, size_t at) {
  unsigned long long v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

struct Patch {
  size_t offset;
  std::string bytes;
};

struct Case {
  const char* name;
  std::vector<Patch> patches;
  int problems;          // 0: clean; otherwise at least this many
  const char* expected;  // text that must appear in the report
};

class VerifyTest : public ::testing::Test {
 protected:
  // Verifies the patched two-entry table; returns the problem count and
  // stores the report in *report.
  // With `junk`, that many bytes come before the first block and every
  // offset in the index and the trailer is moved by them.
  int Verify(const std::vector<Patch>& patches, std::string* report,
             size_t junk = 0) {
    std::string bytes = TwoEntryTable();
    for (const Patch& p : patches)
      bytes.replace(p.offset, p.bytes.size(), p.bytes);
    if (junk > 0) {
      for (size_t at : {kIndexOffset, kFileInfoOffset, kDataIndexOffset}) {
        const std::string moved = BigEndian(ReadBigEndian(bytes, at) + junk, 8);
        bytes.replace(at, moved.size(), moved);
      }
      bytes.insert(0, std::string(junk, 'J'));
    }
    const std::string path = dir_.Sub("t.sst");
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    FILE* out = fopen(dir_.Sub("report").c_str(), "w+");
    std::string error;
    const int problems = VerifyTable(path, out, &error);
    rewind(out);
    char buffer[4096];
    report->assign(buffer, fread(buffer, 1, sizeof(buffer), out));
    fclose(out);
    return problems;
  }

  base::testing_util::ScratchDir dir_;
};

TEST_F(VerifyTest, ReportsEachKindOfDamage) {
  const Case cases[] = {
      {"clean", {}, 0, "OK: 2 entries in 1 data blocks"},
      {"keys out of order",
       {{kFirstKey, "c"}},
       2,
       "block 0 at offset 0: key \"b\" at block offset 18 is smaller"},
      {"index key",
       {{kIndexKey, "0"}},
       1,
       "index key \"0\" differs from the block's first key \"a\""},
      {"count too high for the averages",
       {{kEntryCount, BigEndian(3, 4)}},
       1,
       "average key/value length 1/1 disagrees"},
      {"count too low",
       {{kEntryCount, BigEndian(1, 4)}},
       1,
       "read 2 entries but the trailer records 1"},
      {"total bytes",
       {{kTotalBytes, BigEndian(29, 8)}},
       1,
       "blocks hold 28 uncompressed bytes but the trailer says 29"},
      {"last key", {{kLastKey, "z"}}, 1, "file info last key \"z\""},
      {"index count",
       {{kIndexCount, BigEndian(2, 4)}},
       1,
       "trailer data index count 2 but the index holds 1"},
      {"unknown codec",
       {{kCodec, BigEndian(9, 4)}},
       1,
       "unsupported codec number 9"},
      {"wrong codec",
       {{kCodec, BigEndian(4, 4)}},
       1,
       "block 0 at offset 0: cannot be decoded"},
      {"index size",
       {{kIndexSize, BigEndian(27, 4)}},
       1,
       "decoded size 28 but the index says 27"},
      {"item past the end",
       {{kFirstKeyLength, BigEndian(100, 4)}},
       1,
       "block 0 at offset 0: item 0 at byte 8 runs past the block's end"},
      // Three recorded entries, two stored: one pair with an empty key and
      // an empty value was dropped, and the averages agree with that.
      {"dropped empty pair",
       {{kEntryCount, BigEndian(3, 4)},
        {kAvgKeyLen, BigEndian(0, 4)},
        {kAvgValueLen, BigEndian(0, 4)}},
       0,
       "note: 1 recorded entries with an empty key and value"},
  };
  // Blocks fail with the reader's own reasons.
  for (const Case& c : cases) {
    std::string report;
    const int problems = Verify(c.patches, &report);
    if (c.problems == 0) {
      EXPECT_EQ(0, problems) << c.name << "\n" << report;
    } else {
      EXPECT_GE(problems, c.problems) << c.name << "\n" << report;
      EXPECT_NE(std::string::npos, report.find("FAILED")) << c.name;
    }
    EXPECT_NE(std::string::npos, report.find(c.expected)) << c.name << "\n"
                                                          << report;
  }
}

// Junk before the first block, every offset moved past it: the table
// reads, but verify names the block that does not start the file.
TEST_F(VerifyTest, FirstBlockNotAtOffsetZeroFails) {
  std::string report;
  EXPECT_EQ(0, Verify({}, &report, 0)) << report;
  EXPECT_GE(Verify({}, &report, 10), 1) << report;
  EXPECT_NE(std::string::npos,
            report.find("block 0 at offset 10: first block not at offset 0"))
      << report;
  EXPECT_NE(std::string::npos, report.find("FAILED")) << report;
}

// A data index entry naming a block far past the end of the file: the
// block before it then seems huge. Verify reports it without allocating
// anything near that size.
TEST_F(VerifyTest, HugeBlockOffsetFailsWithoutHugeAllocation) {
  const std::string path = dir_.Sub("blocks.sst");
  {
    file::SSTableBuildOption option;
    option.SetPath(path);
    option.SetBlockSize(1);
    option.SetWriteBlockChecksums(true);
    file::SingleSSTableBuilder builder(option);
    for (const char* key : {"a", "b", "c", "d"}) builder.Add(key, "v");
    ASSERT_TRUE(builder.Flush());
  }
  file::sstable::TableExaminer layout;
  std::string error;
  ASSERT_TRUE(layout.Open(path).ok());
  ASSERT_EQ(4, layout.index().GetBlockSize());
  // Index entries: magic, then per entry a 64-bit offset, a 32-bit size, a
  // one-byte key length and a one-byte key.
  const size_t third = layout.trailer().data_index_offset() + 8 + 2 * 14;
  const std::string bytes = base::testing_util::ReadFile(path);
  for (const long long offset : {68719476754LL, 1LL << 30}) {
    std::string damaged = bytes;
    damaged.replace(third, 8, BigEndian(offset, 8));
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(damaged.data(), 1, damaged.size(), f);
    fclose(f);
    FILE* out = tmpfile();
    largest_allocation = 0;
    EXPECT_GE(VerifyTable(path, out, &error), 1) << offset;
    EXPECT_LT(largest_allocation.load(), 1u << 20) << offset;
    rewind(out);
    char report[4096];
    const std::string text(report, fread(report, 1, sizeof(report), out));
    fclose(out);
    EXPECT_NE(std::string::npos, text.find("FAILED")) << text;
    EXPECT_NE(std::string::npos, text.find("block 1 at offset")) << text;
  }
}

TEST_F(VerifyTest, UnreadableFileIsAnError) {
  std::string error;
  EXPECT_EQ(-1, VerifyTable(dir_.Sub("missing.sst"), stdout, &error));
  EXPECT_NE(std::string::npos, error.find("missing.sst"));
}

}  // namespace
}  // namespace sstable_tool
