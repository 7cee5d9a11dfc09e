// The seed corpora of the fuzz targets that read tables hold every kind of
// damaged table the damaged-table tests use, and the reproducer of every
// fuzz finding, so that each short fuzz run of CI replays them first. This
// test keeps the checked-in seed files equal to the tables built here; run
// it with SSTABLE_WRITE_FUZZ_SEEDS=1 to write them instead.
//
// Table seeds go to the reader and verify targets; the block target gets
// each table's parts (trailer, file info, data index, data blocks), its
// first byte picking the parser.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/damaged_tables_test_util.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "gtest/gtest.h"

namespace {

using file::sstable::testing_util::BigEndian;
using file::sstable::testing_util::DamagedTable;
using file::sstable::testing_util::DamagedTables;
using file::sstable::testing_util::kDataIndexOffset;
using file::sstable::testing_util::kFileInfoOffset;
using file::sstable::testing_util::kIndexOffset;
using file::sstable::testing_util::Patched;
using file::sstable::testing_util::TwoBlockTable;
using file::sstable::testing_util::TwoEntryTable;

const char kReaderCorpus[] =
    "file/sstable/internal/testdata/sstable_reader_fuzz_corpus";
const char kVerifyCorpus[] = "tools/testdata/sstable_verify_fuzz_corpus";
const char kBlockCorpus[] =
    "file/sstable/internal/testdata/sstable_block_fuzz_corpus";

// Offset of index entry 1 in the two-block table.
const size_t kSecondIndexOffset = 190;

struct Table {
  std::string name;  // file name stem
  std::string bytes;
};

// The reproducers of the fuzz findings, one table each.
std::vector<Table> Findings() {
  const long long min = std::numeric_limits<long long>::min();
  const long long max = std::numeric_limits<long long>::max();
  const std::string one = TwoEntryTable();
  return {
      // Reader: the file info's length from offsets -2^63 and 160.
      {"finding_reader_file_info_offset_min",
       Patched(one, kFileInfoOffset, BigEndian(min, 8))},
      // Reader: file info at 2^63 - 1, data index at -10.
      {"finding_reader_index_far_below_info",
       Patched(Patched(one, kFileInfoOffset, BigEndian(max, 8)),
               kDataIndexOffset, BigEndian(-10, 8))},
      // Reader: block 1 at -2^63, so block 0's length overflows.
      {"finding_reader_block_offset_min",
       Patched(TwoBlockTable(), kSecondIndexOffset, BigEndian(min, 8))},
      // verify/info: stored size of a block at -2^63 before the file info.
      {"finding_verify_block_offset_min",
       Patched(one, kIndexOffset, BigEndian(min, 8))},
      // verify/info: block 0 at 1 ending at block 1's offset -2^63.
      {"finding_verify_block_end_min",
       Patched(
           Patched(TwoBlockTable(), kSecondIndexOffset - 14, BigEndian(1, 8)),
           kSecondIndexOffset, BigEndian(min, 8))},
  };
}

// "damaged_" and the case name with '_' for every other character.
std::string DamagedName(const char* name) {
  std::string out = "damaged_";
  for (const char* p = name; *p != '\0'; ++p) {
    out.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  }
  return out;
}

long long BigEndianAt(const std::string& bytes, size_t at, int width) {
  unsigned long long v = 0;
  for (int i = 0; i < width; ++i) {
    v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return static_cast<long long>(v);
}

// The block target's inputs from the parts of `table` that its trailer
// locates: "\7" + trailer, "\5" + file info, "\6" + data index, and
// codec byte + each data block. Parts it cannot locate are left out.
std::vector<std::pair<std::string, std::string>> BlockInputs(
    const std::string& table) {
  const long long size = static_cast<long long>(table.size());
  if (size < 60) return {{"trailer", "\7" + table}};
  const long long trailer = size - 60;
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"trailer", "\7" + table.substr(trailer)}};
  const long long info = BigEndianAt(table, trailer + 8, 8);
  const long long index = BigEndianAt(table, trailer + 16, 8);
  const long long codec = BigEndianAt(table, trailer + 52, 4);
  if (info < 0 || info > index || index > trailer) return inputs;
  inputs.push_back({"file_info", "\5" + table.substr(info, index - info)});
  inputs.push_back({"index", "\6" + table.substr(index, trailer - index)});
  // Entries: 8-byte offset, 4-byte size, a one-byte vint key length, key.
  std::vector<long long> offsets;
  for (long long at = index + 8; at + 13 <= trailer;) {
    offsets.push_back(BigEndianAt(table, at, 8));
    const int key = static_cast<signed char>(table[at + 12]);
    if (key < 0) break;
    at += 13 + key;
  }
  const char codec_byte =
      static_cast<char>(codec >= 0 && codec <= 4 ? codec : 2);
  for (size_t i = 0; i < offsets.size(); ++i) {
    const long long end = i + 1 < offsets.size() ? offsets[i + 1] : info;
    if (offsets[i] < 0 || offsets[i] > end || end > info) continue;
    inputs.push_back({"block" + std::to_string(i),
                      codec_byte + table.substr(offsets[i], end - offsets[i])});
  }
  return inputs;
}

struct Seed {
  std::string path;  // relative to the source root
  std::string bytes;
};

std::vector<Seed> Seeds(const std::string& scratch) {
  std::vector<Table> tables;
  for (const DamagedTable& d : DamagedTables(scratch)) {
    tables.push_back({DamagedName(d.name), d.bytes});
  }
  for (const Table& t : Findings()) tables.push_back(t);
  std::vector<Seed> seeds;
  // Block inputs the undamaged two-entry table gives are seeds once.
  std::set<std::string> seen;
  for (const auto& input : BlockInputs(TwoEntryTable())) {
    seeds.push_back({std::string(kBlockCorpus) + "/two_entry_" + input.first,
                     input.second});
    seen.insert(input.second);
  }
  for (const Table& t : tables) {
    for (const char* corpus : {kReaderCorpus, kVerifyCorpus}) {
      seeds.push_back({std::string(corpus) + "/" + t.name + ".sst", t.bytes});
    }
    for (const auto& input : BlockInputs(t.bytes)) {
      if (!seen.insert(input.second).second) continue;
      seeds.push_back(
          {std::string(kBlockCorpus) + "/" + t.name + "_" + input.first,
           input.second});
    }
  }
  return seeds;
}

TEST(FuzzSeedsTest, CorporaHoldEveryDamagedTableAndFinding) {
  base::testing_util::ScratchDir dir;
  const bool write = getenv("SSTABLE_WRITE_FUZZ_SEEDS") != nullptr;
  const std::vector<Seed> seeds = Seeds(dir.Sub("scratch.sst"));
  ASSERT_GT(seeds.size(),
            2 * (DamagedTables(dir.Sub("s.sst")).size() + Findings().size()));
  for (const Seed& seed : seeds) {
    const std::string path = std::string(SST_SOURCE_DIR) + "/" + seed.path;
    if (write) {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, f) << path;
      fwrite(seed.bytes.data(), 1, seed.bytes.size(), f);
      fclose(f);
    }
    ASSERT_EQ(0, access(path.c_str(), R_OK))
        << seed.path
        << " is missing: run this test with SSTABLE_WRITE_FUZZ_SEEDS=1";
    EXPECT_EQ(seed.bytes, base::testing_util::ReadFile(path))
        << seed.path
        << " differs: run this test with SSTABLE_WRITE_FUZZ_SEEDS=1";
  }
}

// The block target's inputs of the two-entry table are its parts, exactly.
TEST(FuzzSeedsTest, BlockInputsAreTheTableParts) {
  const std::string t = TwoEntryTable();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"trailer", "\7" + t.substr(182)},
      {"file_info", "\5" + t.substr(28, 132)},
      {"index", "\6" + t.substr(160, 22)},
      {"block0", "\2" + t.substr(0, 28)},
  };
  EXPECT_EQ(expected, BlockInputs(t));
}

}  // namespace
