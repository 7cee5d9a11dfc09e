// The extended C interface's account of merged views (sstable_c_ext.h):
// which files a view dropped at open.

#include <cstring>
#include <string>
#include <vector>

#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/set_manifest.h"
#include "file/sstable/public/types.h"
#include "util/sharding/key_range_sharding.h"

using file::sstable::cext::MallocCopy;
using file::sstable::cext::SetErrorText;

namespace {

// Clears the outputs of a call that hands back a table's paths; false
// (with *errptr) for a null handle. *view: the table as a merged view, or
// null.
bool StartPathList(const sst_table_t* table, char** names,
                   size_t* names_length, const file::MergedSSTable** view,
                   char** errptr) {
  // Cleared before the handle is tested, so after a failure the caller finds null and 0, not stale
  // values.
  if (names != nullptr) *names = nullptr;
  if (names_length != nullptr) *names_length = 0;
  // The handle and the table inside it are both tested, since the callers dereference the table
  // without a further check.
  if (table == nullptr || table->table == nullptr) {
    SetErrorText(errptr, "null table handle");
    return false;
  }
  *view = dynamic_cast<const file::MergedSSTable*>(table->table.get());
  return true;
}

// Hands `paths` back as NUL-terminated names joined in one new array
// (*names, released with sst_free; left NULL when there is none) and
// returns their count.
int64_t ReturnPaths(const std::vector<std::string>& paths, char** names,
                    size_t* names_length) {
  // Each name keeps its own NUL: the paths "a" and "bc" become 5 bytes and count as 2. An empty
  // path still adds its NUL, so the number of names in the array matches the returned count.
  std::string joined;
  for (const std::string& path : paths) {
    joined.append(path);
    joined.push_back('\0');
  }
  // With a null `names` nothing is allocated and the length keeps the 0 set at the start of the
  // call, so such a caller learns the count alone.
  if (names != nullptr && !joined.empty()) {
    *names = MallocCopy(joined.data(), joined.size());
    if (names_length != nullptr) *names_length = joined.size();
  }
  return static_cast<int64_t>(paths.size());
}

}  // namespace

extern "C" {

// A result of 0 means that no file was dropped; -1 is returned for a null handle.
int64_t sst_dropped_files(const sst_table_t* table, char** names,
                          size_t* names_length, char** errptr) {
  const file::MergedSSTable* view = nullptr;
  if (!StartPathList(table, names, names_length, &view, errptr)) return -1;
  // A published set drops the shard files it found bad; one table nothing.
  std::vector<std::string> dropped = file::DroppedShardFiles(*table->table);
  if (view != nullptr) view->GetDroppedPaths(&dropped);
  return ReturnPaths(dropped, names, names_length);
}

// The cast in StartPathList decides the answer: a merged view lists the paths of its files, while
// another table gives its own path and the result 1.
int64_t sst_table_paths(const sst_table_t* table, char** names,
                        size_t* names_length, char** errptr) {
  const file::MergedSSTable* view = nullptr;
  if (!StartPathList(table, names, names_length, &view, errptr)) return -1;
  std::vector<std::string> paths;
  if (view != nullptr) {
    view->GetPaths(&paths);
  } else {
    paths.push_back(table->table->GetPath());
  }
  return ReturnPaths(paths, names, names_length);
}

// Works from the name alone, without an open table, so it clears the outputs itself; StartPathList
// would demand a handle.
int64_t sst_published_set_files(const char* name, char** names,
                                size_t* names_length, char** errptr) {
  if (names != nullptr) *names = nullptr;
  if (names_length != nullptr) *names_length = 0;
  if (name == nullptr) {
    SetErrorText(errptr, "null name");
    return -1;
  }
  // Asked before reading, so that a name which is no published set gets SST_NOT_FOUND, while a
  // manifest that fails to read reports its own status.
  if (!file::IsSetManifest(name)) {
    SetErrorText(errptr, std::string(name) + " is not a published set",
                 SST_NOT_FOUND);
    return -1;
  }
  file::SetManifest manifest;
  const file::Status status = file::ReadSetManifest(name, &manifest);
  if (!status.ok()) {
    file::sstable::cext::Fail(errptr, status);
    return -1;
  }
  const std::string path(name);
  // Shard files are looked up beside the manifest. Keeping the slash, "/data/set" gives the prefix
  // "/data/"; a name without a slash gives an empty prefix, and the file names stay relative as
  // the name was.
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<std::string> files;
  for (const file::SetManifest::Shard& shard : manifest.shards) {
    // Empty shards are left out, so the result can be smaller than the shard count: 4 shards with
    // one empty give 3 paths.
    if (!shard.empty) files.push_back(dir + shard.file);
  }
  return ReturnPaths(files, names, names_length);
}

// `count` is required here, unlike the outputs of the path calls above, because the keys come back
// packed in one block and their number is handed out only through it.
char* sst_table_cut_keys(const sst_table_t* table, size_t parts, size_t* count,
                         char** errptr) {
  if (count != nullptr) *count = 0;
  if (table == nullptr || table->table == nullptr || count == nullptr) {
    SetErrorText(errptr, "null table handle or count");
    return nullptr;
  }
  // The limit is applied before narrowing to int, so a huge request cannot turn negative or small:
  // 5000000 becomes 1048576, and 100 stays 100.
  const int capped = parts > (1u << 20) ? (1 << 20) : static_cast<int>(parts);
  const std::vector<std::string> keys =
      file::sstable::BlockCutKeys(*table->table, capped);
  *count = keys.size();
  return file::sstable::cext::PackItems(keys);
}

// Takes the points from the metadata stored in the table, so no policy handle is needed.
char* sst_table_split_points(const sst_table_t* table, size_t* count,
                             char** errptr) {
  if (count != nullptr) *count = 0;
  if (table == nullptr || table->table == nullptr || count == nullptr) {
    SetErrorText(errptr, "null table handle or count");
    return nullptr;
  }
  // The policy name is compared first, so another kind of set gets this refusal, and
  // SST_CORRUPTION is kept for key-range sets whose stored points do not decode.
  if (table->table->GetMetaData(file::sstable::kShardPolicy) !=
      util::KeyRangeSharding::kName) {
    SetErrorText(errptr, "not a key-range set (policy KeyRangeSharding)");
    return nullptr;
  }
  std::vector<std::string> points;
  if (!util::KeyRangeSharding::DecodeSplitPoints(
          table->table->GetMetaData(util::KeyRangeSharding::kSplitPointsKey),
          &points)) {
    SetErrorText(errptr, "malformed split points", SST_CORRUPTION);
    return nullptr;
  }
  *count = points.size();
  return file::sstable::cext::PackItems(points);
}

}  // extern "C"
