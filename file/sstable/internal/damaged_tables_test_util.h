// Test support: damaged tables, one kind of damage each, with the reason the
// library names for it. They drive the damaged-table tests and are seeds of
// the fuzz targets that read tables (fuzz/fuzz_seeds_test.cc keeps the seed
// files equal to them). Header-only; used by tests only.
#ifndef FILE_SSTABLE_INTERNAL_DAMAGED_TABLES_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_DAMAGED_TABLES_TEST_UTIL_H_

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test_util.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace sstable {
namespace testing_util {

// Byte positions in the two-entry table (see two_entry_table_test_util.h).
const size_t kAvgKeyLenSize = 51;  // vint value length of hfile.AVG_KEY_LEN
const size_t kIndexMagic = 160;
const size_t kIndexOffset = 168;  // 64-bit offset of index entry 0
const size_t kTrailer = 182;
const size_t kFileInfoOffset = kTrailer + 8;
const size_t kDataIndexOffset = kTrailer + 16;
const size_t kMetaIndexOffset = kTrailer + 28;
const size_t kCodec = kTrailer + 52;

inline std::string Patched(std::string bytes, size_t offset,
                           const std::string& with) {
  return bytes.replace(offset, with.size(), with);
}

// A table of four one-entry blocks with block checksums, built by the
// library at `path`, with one byte of block 1 changed.
inline std::string ChecksummedTableWithBlockDamage(const std::string& path) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(1);
  option.SetWriteBlockChecksums(true);
  SingleSSTableBuilder builder(option);
  for (const char* key : {"a", "b", "c", "d"}) builder.Add(key, "v");
  CHECK(builder.Flush());
  std::string bytes = base::testing_util::ReadFile(path);
  const size_t value = bytes.find("bv");  // block 1's item
  CHECK_NE(std::string::npos, value);
  bytes[value + 1] = 'w';
  return bytes;
}

struct DamagedTable {
  const char* name;
  std::string bytes;
  bool open_fails;     // else opening works and reading all entries fails
  const char* reason;  // text the library's status holds
};

// Every kind of damage; `scratch` is a path the checksummed table is built
// at.
inline std::vector<DamagedTable> DamagedTables(const std::string& scratch) {
  const std::string good = TwoEntryTable();
  const long long far = 1LL << 40;
  return {
      {"truncated trailer", good.substr(0, 59), true,
       "trailer: file of 59 bytes, too short for the 60-byte trailer"},
      {"bad trailer magic", Patched(good, kTrailer, "X"), true,
       "trailer: bad magic"},
      {"file info offset past the file",
       Patched(Patched(good, kFileInfoOffset, BigEndian(far, 8)),
               kDataIndexOffset, BigEndian(far + 132, 8)),
       true, "file info: range outside the file"},
      {"bad index magic", Patched(good, kIndexMagic, "J"), true,
       "data index: bad magic"},
      {"file info item length past the block",
       Patched(good, kAvgKeyLenSize, "\x7f"), true,
       "file info item 0 (hfile.AVG_KEY_LEN): value runs past the end"},
      {"average key length of 5 bytes", Patched(good, kAvgKeyLenSize, "\x05"),
       true,
       "file info item 0 (hfile.AVG_KEY_LEN): value of 5 bytes, 4 "
       "expected"},
      {"unsupported codec", Patched(good, kCodec, BigEndian(9, 4)), true,
       "trailer: unsupported codec number 9"},
      {"codec kUnknown", Patched(good, kCodec, BigEndian(5, 4)), true,
       "trailer: unsupported codec number 5"},
      {"negative codec", Patched(good, kCodec, BigEndian(-1, 4)), true,
       "trailer: unsupported codec number -1"},
      // Ranges that start inside the file and end past it are damage, not a
      // short read of a file that changed.
      {"file info ending past the file",
       Patched(good, kDataIndexOffset, BigEndian(300, 8)), true,
       "file info: range outside the file (272 bytes at offset 28, file of "
       "242 bytes)"},
      {"data index ending past the file",
       Patched(good, kMetaIndexOffset, BigEndian(400, 8)), true,
       "data index: range outside the file (240 bytes at offset 160, file of "
       "242 bytes)"},
      {"index entry offset past the file",
       Patched(good, kIndexOffset, BigEndian(far, 8)), false,
       "block 0: data index entry 0: block range outside the file"},
      {"bad block magic", Patched(good, 0, "X"), false,
       "block 0: bad data block magic"},
      {"block checksum mismatch", ChecksummedTableWithBlockDamage(scratch),
       false, "block 1: checksum mismatch"},
  };
}

}  // namespace testing_util
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_DAMAGED_TABLES_TEST_UTIL_H_
