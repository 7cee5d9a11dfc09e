// The extended C interface's account of merged views (sstable_c_ext.h):
// which files a view dropped at open.

#include <cstring>
#include <string>
#include <vector>

#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/merged_sstable.h"

using file::sstable::cext::MallocCopy;
using file::sstable::cext::SetErrorText;

extern "C" {

int64_t sst_dropped_files(const sst_table_t* table, char** names,
                          size_t* names_length, char** errptr) {
  // The outputs are cleared before the first check, so the early returns below leave null and 0
  // behind.
  if (names != nullptr) *names = nullptr;
  if (names_length != nullptr) *names_length = 0;
  if (table == nullptr || table->table == nullptr) {
    SetErrorText(errptr, "null table handle");
    return -1;
  }
  const file::MergedSSTable* view =
      dynamic_cast<const file::MergedSSTable*>(table->table.get());
  if (view == nullptr) return 0;  // one table drops nothing
  std::vector<std::string> dropped;
  view->GetDroppedPaths(&dropped);
  // A caller that passes no `names` still gets the count.
  if (dropped.empty() || names == nullptr) {
    return static_cast<int64_t>(dropped.size());
  }
  // Each path is followed by its own zero byte, because a path may hold any other separator. Paths
  // "a" and "bc" become 5 bytes, a length of 5 and a result of 2.
  std::string joined;
  for (const std::string& path : dropped) {
    joined.append(path);
    joined.push_back('\0');
  }
  *names = MallocCopy(joined.data(), joined.size());
  if (names_length != nullptr) *names_length = joined.size();
  return static_cast<int64_t>(dropped.size());
}

}  // extern "C"
