// Test support for the spilling and sharding builders: reading a table back
// through the public reader, its trailer, the files of a directory, and a
// scratch prefix for temporary tables. Header-only; for tests.
#ifndef FILE_SSTABLE_INTERNAL_SPILL_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_SPILL_TEST_UTIL_H_

#include <dirent.h>
#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"

DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);

namespace file {
namespace spill_testing {

typedef std::vector<std::pair<std::string, std::string>> Entries;

// Every entry of the table at `path` in iteration order; false when it
// cannot be opened.
inline bool ReadEntries(const std::string& path, Entries* out) {
  out->clear();
  std::unique_ptr<SSTable> table(SSTable::Open(path, SSTable::ON_DISK));
  if (!table) return false;
  std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
  for (; !it->done(); it->Next()) out->emplace_back(it->key(), it->value());
  return it->status().ok();
}

// Trailer fields the tests look at.
struct TrailerFields {
  int codec = -1;
  int index_count = -1;
  int64 index_offset = -1;
};

// The trailer of the table at `path` (-1 fields when unreadable).
inline TrailerFields Trailer(const std::string& path) {
  TrailerFields fields;
  sstable::FileTrailer trailer;
  const std::string bytes = base::testing_util::ReadFile(path);
  if (bytes.size() >= 60 &&
      trailer.FromString(bytes.substr(bytes.size() - 60))) {
    fields.codec = trailer.compression_codec();
    fields.index_count = trailer.data_index_count();
    fields.index_offset = trailer.data_index_offset();
  }
  return fields;
}

// Names in directory `dir` (without "." and ".."), sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The files under directory `dir` that this process holds open, as
// "/proc/self/fd/<n>" paths that reach them (also once unlinked), in order
// of their names; the names (with " (deleted)" once unlinked) go to *names
// when it is not null.
inline std::vector<std::string> OpenFilesUnder(
    const std::string& dir, std::vector<std::string>* names = nullptr) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& fd : ListDir("/proc/self/fd")) {
    const std::string path = "/proc/self/fd/" + fd;
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    if (n <= 0 || static_cast<size_t>(n) <= dir.size()) continue;
    const std::string name(target, n);
    if (name.compare(0, dir.size() + 1, dir + "/") != 0) continue;
    found.emplace_back(name, path);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  if (names != nullptr) names->clear();
  for (const auto& f : found) {
    paths.push_back(f.second);
    if (names != nullptr) names->push_back(f.first);
  }
  return paths;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A scratch directory with a subdirectory "tmp" that holds the temporary
// tables (the flag tmp_dir_and_prefix points into it while the object
// lives; the flags codec and tmp_dir_and_prefix are restored afterwards).
class SpillDirs {
 public:
  SpillDirs()
      : saved_prefix_(FLAGS_tmp_dir_and_prefix), saved_codec_(FLAGS_codec) {
    mkdir(TmpDir().c_str(), 0755);
    FLAGS_tmp_dir_and_prefix = TmpDir() + "/spill";
  }
  ~SpillDirs() {
    FLAGS_tmp_dir_and_prefix = saved_prefix_;
    FLAGS_codec = saved_codec_;
  }

  std::string Path(const std::string& name) const { return dir_.Sub(name); }
  std::string TmpDir() const { return dir_.Sub("tmp"); }
  // Names of the files in the temporary directory.
  std::vector<std::string> TmpFiles() const { return ListDir(TmpDir()); }
  // Paths that reach the temporary tables this process holds open (named
  // or unlinked); see OpenFilesUnder.
  std::vector<std::string> TmpTables(
      std::vector<std::string>* names = nullptr) const {
    return OpenFilesUnder(TmpDir(), names);
  }

 private:
  base::testing_util::ScratchDir dir_;
  const std::string saved_prefix_;
  const std::string saved_codec_;
};

}  // namespace spill_testing
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SPILL_TEST_UTIL_H_
