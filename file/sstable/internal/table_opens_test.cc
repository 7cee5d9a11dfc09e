// Every table file is opened once per open of a table or a list: the front
// end's checks (stat, access) open nothing, a list is expanded once, and a
// merged view opens each file once. Counted through inotify, which sees
// every open of the file.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/open_counter_test_util.h"
#include "file/sstable/internal/table_examiner.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_c_ext.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::OpenCounter;
using testing::TempFile;
using testing::WriteTable;

class TableOpensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = WriteTable(Entries{{"a", "1"}, {"b", "2"}});
    second_ = WriteTable(Entries{{"c", "3"}});
  }
  std::string list() const { return first_->path() + "," + second_->path(); }

  std::unique_ptr<TempFile> first_, second_;
};

TEST_F(TableOpensTest, FrontEndOpensEachTableOnce) {
  const std::vector<std::vector<std::string> > kLists = {
      {first_->path()}, {first_->path(), second_->path()}};
  for (const auto& paths : kLists) {
    OpenCounter counter({first_->path(), second_->path()});
    std::unique_ptr<SSTable> table;
    ASSERT_TRUE(OpenTables(paths, SSTable::ON_DISK, false, &table).ok());
    std::string value;
    EXPECT_TRUE(table->Lookup("a", &value));
    EXPECT_EQ(1, counter.Opens(first_->path())) << paths.size();
    EXPECT_EQ(paths.size() - 1, counter.Opens(second_->path()));
  }
}

TEST_F(TableOpensTest, CheckTableFileOpensNothing) {
  OpenCounter counter({first_->path()});
  EXPECT_TRUE(CheckTableFile(first_->path()).ok());
  EXPECT_EQ(0, counter.Opens(first_->path()));
}

TEST_F(TableOpensTest, COpenOfAListOpensEachTableOnce) {
  const std::string both = list();
  const char* pieces[] = {first_->path().c_str(), second_->path().c_str()};
  for (int form = 0; form < 3; ++form) {
    OpenCounter counter({first_->path(), second_->path()});
    char* error = nullptr;
    // Mapped too: the mapping is made from the open file.
    sst_table_t* table = form == 0 ? sst_open(both.c_str(), false, &error)
                         : form == 1
                             ? sst_open_list(pieces, 2, false, &error)
                             : sst_open_mapped(both.c_str(), false, &error);
    ASSERT_NE(nullptr, table) << error;
    char* value = nullptr;
    size_t length = 0;
    EXPECT_EQ(1, sst_get(table, "c", 1, &value, &length, &error));
    sst_free(value);
    sst_close(table);
    EXPECT_EQ(1, counter.Opens(first_->path())) << form;
    EXPECT_EQ(1, counter.Opens(second_->path())) << form;
  }
}

// The tool's info and verify: the examiner's one open serves the report,
// the blocks and the table handed on to a view.
TEST_F(TableOpensTest, ExaminerOpensOnceAndHandsTheTableOn) {
  OpenCounter counter({first_->path(), second_->path()});
  std::vector<std::unique_ptr<SSTable> > tables;
  for (const std::string& path : {first_->path(), second_->path()}) {
    TableExaminer examiner;
    ASSERT_TRUE(examiner.Open(path).ok());
    std::unique_ptr<DataBlock> block;
    ASSERT_TRUE(examiner.ReadBlock(0, &block).ok());
    tables.emplace_back();
    ASSERT_TRUE(examiner.TakeTable(&tables.back()).ok());
  }
  std::unique_ptr<SSTable> view;
  ASSERT_TRUE(MergeTables(std::move(tables), false, &view).ok());
  std::string value;
  EXPECT_TRUE(view->Lookup("a", &value));
  EXPECT_TRUE(view->Lookup("c", &value));
  EXPECT_EQ("3", value);
  EXPECT_EQ(1, counter.Opens(first_->path()));
  EXPECT_EQ(1, counter.Opens(second_->path()));
}

}  // namespace
}  // namespace sstable
}  // namespace file
