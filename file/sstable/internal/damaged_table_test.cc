// Damaged tables, one kind of damage each (damaged_tables_test_util.h): the
// library names the damaged part in the status that opening the table, or
// reading the damaged block, returns. The same cases drive the tool, the C
// interface and Python in python/damaged_tables_test.py.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test_util.h"
#include "file/sstable/internal/damaged_tables_test_util.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing_util::BigEndian;
using sstable::testing_util::DamagedTable;
using sstable::testing_util::DamagedTables;

// Writes `bytes` to `path` and opens it as `type` with the status form of
// Open, the lines it logs going to *log (when not null) instead of stderr.
Status WriteAndOpen(const std::string& path, const std::string& bytes,
                    SSTable::Type type, std::unique_ptr<SSTable>* table,
                    std::string* log = nullptr) {
  // Mode "wb" truncates, so a caller can reuse one path for case after case without old bytes
  // trailing a shorter table.
  FILE* f = fopen(path.c_str(), "wb");
  CHECK(f != nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes; Open below would otherwise read a file that is still
  // incomplete.
  fclose(f);
  ::testing::internal::CaptureStderr();
  const Status opened = SSTable::Open(path, type, table);
  // Ends the capture even when log is null. gtest allows one stderr capture at a time, so callers
  // may start their own only after this returns.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = logged;
  return opened;
}

// Each case takes one of two paths: damage that Open itself reports ends the iteration there, and
// damage inside a block or its index entry must let Open succeed and then surface in the
// iterator's status.
TEST(DamagedTableTest, StatusNamesTheFileAndTheDamage) {
  base::testing_util::ScratchDir dir;
  for (const DamagedTable& c : DamagedTables(dir.Sub("scratch.sst"))) {
    const std::string path = dir.Sub("t.sst");
    // Declared inside the loop so that the table is gone before the next case rewrites t.sst.
    std::unique_ptr<SSTable> table;
    const Status opened = WriteAndOpen(path, c.bytes, SSTable::ON_DISK, &table);
    if (c.open_fails) {
      EXPECT_TRUE(opened.IsCorruption()) << c.name << ": " << opened.ToString();
      // The message must start with the path; the 2 counts the ": " after it.
      EXPECT_EQ(path + ": ", opened.message().substr(0, path.size() + 2))
          << c.name;
      // A substring match, because some reasons hold only the start of the message, such as "file
      // info: range outside the file".
      EXPECT_NE(std::string::npos, opened.message().find(c.reason))
          << c.name << ": " << opened.message();
      EXPECT_TRUE(table == nullptr) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, since table is dereferenced below; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.ToString();
    ::testing::internal::CaptureStderr();
    // Declared after table, so it is destroyed first.
    std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
    while (!it->done()) it->Next();
    ::testing::internal::GetCapturedStderr();
    // done() ends the loop for damage as well as for the end of the table; only the status tells
    // them apart.
    EXPECT_TRUE(it->status().IsCorruption())
        << c.name << ": " << it->status().ToString();
    EXPECT_NE(std::string::npos, it->status().message().find(path + ": "))
        << c.name;
    EXPECT_NE(std::string::npos, it->status().message().find(c.reason))
        << c.name << ": " << it->status().message();
  }
}

// The status form and the null form of Open agree, and the null form still
// logs its one line.
TEST(DamagedTableTest, BothOpensAgree) {
  base::testing_util::ScratchDir dir;
  for (const DamagedTable& c : DamagedTables(dir.Sub("scratch.sst"))) {
    const std::string path = dir.Sub("t.sst");
    std::unique_ptr<SSTable> table;
    std::string status_log;
    const Status opened =
        WriteAndOpen(path, c.bytes, SSTable::IN_MEMORY, &table, &status_log);
    ::testing::internal::CaptureStderr();
    // Opens the file WriteAndOpen has just written, so both logs concern the same path and bytes.
    std::unique_ptr<SSTable> plain(SSTable::Open(path, SSTable::IN_MEMORY));
    const std::string plain_log = ::testing::internal::GetCapturedStderr();
    // open_fails is not consulted: the two forms need only agree, whichever way the case goes.
    EXPECT_EQ(opened.ok(), plain != nullptr) << c.name;
    EXPECT_EQ(status_log, plain_log) << c.name;
  }
}

TEST(DamagedTableTest, MissingFileIsNotFound) {
  base::testing_util::ScratchDir dir;
  std::unique_ptr<SSTable> table;
  ::testing::internal::CaptureStderr();
  const Status opened =
      SSTable::Open(dir.Sub("missing.sst"), SSTable::ON_DISK, &table);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened.IsNotFound()) << opened.ToString();
  EXPECT_EQ(dir.Sub("missing.sst") + ": No such file or directory",
            opened.message());
}

// The parsers' reasons name the entry or item and what is wrong.
TEST(DamagedTableTest, ParserReasons) {
  // Two entries, so that dropping the last byte leaves entry 0 whole and cuts entry 1.
  sstable::DataIndex built;
  built.AddDataBlockInfo(10, 20, "first");
  built.AddDataBlockInfo(11, 21, "second");
  const std::string index = built.ToString();
  // The added item is serialized last and reported as item 4, after the items numbered from 0 that
  // FileInfo writes itself; cutting one byte removes its value "v".
  sstable::FileInfo info_built;
  info_built.AddItem("k", "v");
  const std::string info = info_built.ToString();
  struct ParseCase {
    const char* name;
    Status status;
    const char* reason;
  };
  // One object per case, so no parse starts from what another left behind.
  sstable::DataIndex i1, i2, i3;
  sstable::FileInfo f1, f2, f3;
  sstable::FileTrailer t1;
  // The parses run while this array is initialized; the loop only compares. In the key case the
  // item count is 1 and the key length 5, but just 2 bytes follow. "\x05" and "ab" are separate
  // literals because a hex escape would also take in the letters a and b.
  const ParseCase cases[] = {
      {"index cut in entry 1", i1.Parse(index.substr(0, index.size() - 1)),
       "data index entry 1: runs past the end of the index"},
      {"index of 3 bytes", i2.Parse("IDX"),
       "data index: 3 bytes, too short for the magic"},
      {"index magic", i3.Parse("IDXBLK)-"), "data index: bad magic"},
      {"info cut in the user item", f1.Parse(info.substr(0, info.size() - 1)),
       "file info item 4 (k): value runs past the end of the block"},
      {"info of 2 bytes", f2.Parse("ab"),
       "file info: 2 bytes, too short for the item count"},
      {"info key past the end", f3.Parse(BigEndian(1, 4) + "\x05" + "ab"),
       "file info item 0: key runs past the end of the block"},
      {"trailer of 61 bytes", t1.Parse(sstable::FileTrailer().ToString() + "x"),
       "trailer: 61 bytes, 60 expected"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_TRUE(c.status.IsCorruption()) << c.name;
    // The whole message is compared, and it has no path: the parsers see bytes, not a file.
    EXPECT_EQ(c.reason, c.status.message()) << c.name;
  }
}

// An index entry's stored range: inside the file, or a reason naming it.
TEST(DamagedTableTest, StoredRangeReasons) {
  sstable::DataIndex built;
  built.AddDataBlockInfo(10, 20, "a");
  built.AddDataBlockInfo(11, 21, "b");
  sstable::DataIndex index;
  // The ranges are read from an index parsed back from its serialized form, so a failed parse
  // would make every case below meaningless.
  ASSERT_TRUE(index.Parse(built.ToString()).ok());
  struct RangeCase {
    int entry;
    // Where the last block ends. Entry 1 starts at 10, so a data_end of 21 gives it 11 bytes.
    int64 data_end;
    int64 file_size;
    int64 offset, length;  // when inside
    const char* reason;    // else
  };
  // A block may end exactly at the file's end: 10 + 11 = 21 passes with a file of 21 bytes and
  // fails with 20. The last two cases put the end (5) before the offset, and the offset (10)
  // beyond a file of 9 bytes.
  const RangeCase cases[] = {
      {0, 21, 100, 0, 10, nullptr},
      {1, 21, 100, 10, 11, nullptr},
      {1, 21, 21, 10, 11, nullptr},
      {1, 21, 20, 0, 0,
       "data index entry 1: block range outside the file: 11 bytes at "
       "offset 10 run past the end of the file (20 bytes)"},
      {1, 5, 100, 0, 0,
       "data index entry 1: block range outside the file: it ends at "
       "5, before its offset 10"},
      {1, 21, 9, 0, 0,
       "data index entry 1: block range outside the file: offset 10 "
       "outside the 9 bytes of the file"},
  };
  for (const RangeCase& c : cases) {
    // No case expects -1, so an output left unset on success is caught.
    int64 offset = -1, length = -1;
    const Status s =
        index.StoredRange(c.entry, c.data_end, c.file_size, &offset, &length);
    if (c.reason == nullptr) {
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(c.offset, offset);
      EXPECT_EQ(c.length, length);
    } else {
      // The outputs are not checked on failure; the zeros in those rows only fill the fields.
      EXPECT_TRUE(s.IsCorruption());
      EXPECT_EQ(c.reason, s.message());
    }
  }
}

}  // namespace
}  // namespace file
