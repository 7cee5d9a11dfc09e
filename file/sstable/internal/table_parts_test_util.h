// Test support: a built table's trailer, file info and data index, parsed
// with the library's block classes, for tests that check what a builder
// wrote around the data blocks (checksum and Bloom filter items).
#ifndef FILE_SSTABLE_INTERNAL_TABLE_PARTS_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_TABLE_PARTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "file/sstable/internal/sstable_internal.h"

namespace file {
namespace sstable {
namespace table_parts {

// The table's trailer, file info and index, parsed with the block classes.
struct Parts {
  FileTrailer trailer;
  FileInfo info;
  DataIndex index;
};

// Parses the whole table file `file` into *p; a test failure when any part
// does not parse.
inline void Parse(const std::string& file, Parts* p) {
  ASSERT_TRUE(p->trailer.FromString(file.substr(file.size() - 60)));
  const int64 info = p->trailer.file_info_offset();
  const int64 index = p->trailer.data_index_offset();
  ASSERT_TRUE(p->info.FromString(file.substr(info, index - info)));
  ASSERT_TRUE(
      p->index.FromString(file.substr(index, file.size() - 60 - index)));
}

}  // namespace table_parts
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TABLE_PARTS_TEST_UTIL_H_
