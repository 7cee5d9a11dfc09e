// TableExaminer: the parts of a table the library refuses stay readable,
// with the reason SSTable::Open gives; a refused table is never handed on.

#include "file/sstable/internal/table_examiner.h"

#include <memory>
#include <string>

#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/two_entry_table_test_util.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::TempFile;
using testing_util::BigEndian;
using testing_util::TwoEntryTable;

TEST(TableExaminerTest, RefusedTablesKeepTheirPartsAndTheOpensReason) {
  std::string codec9 = TwoEntryTable();
  codec9.replace(182 + 52, 4, BigEndian(9, 4));
  std::string no_index = TwoEntryTable();  // index cut out, trailer kept
  no_index.erase(160, 22);
  no_index.replace(no_index.size() - 60 + 16, 8, BigEndian(160, 8));
  const struct {
    const char* name;
    std::string bytes;
    bool opens;  // Open OK (the parts load), refused afterwards
  } kCases[] = {{"codec 9", codec9, true}, {"no index", no_index, false}};
  for (const auto& c : kCases) {
    TempFile file(c.bytes);
    std::unique_ptr<SSTable> table;
    const Status reader = SSTable::Open(file.path(), SSTable::ON_DISK, &table);
    ASSERT_FALSE(reader.ok()) << c.name;
    TableExaminer t;
    const Status opened = t.Open(file.path());
    EXPECT_EQ(c.opens, opened.ok()) << c.name;
    ASSERT_TRUE(t.has_file_info()) << c.name;
    EXPECT_EQ(2, t.trailer().entry_count()) << c.name;
    EXPECT_EQ("b", t.file_info().last_key()) << c.name;
    // The same reason as the reader's open.
    EXPECT_EQ(reader.ToString(),
              (c.opens ? t.Refusal() : opened).ToString())
        << c.name;
    if (c.opens) EXPECT_FALSE(t.TakeTable(&table).ok()) << c.name;
    EXPECT_EQ(nullptr, table) << c.name;
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
