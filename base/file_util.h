// File-system probes on paths: existence, directory test and directory
// creation. Paths are passed to the system unchanged.
// Thread-safety: safe from any thread (results may race with other
// processes changing the file system).
#ifndef BASE_FILE_UTIL_H_
#define BASE_FILE_UTIL_H_

#include <string>

namespace base {
namespace file {

// Whether `path` exists (access(path, F_OK) succeeds).
bool Exists(const std::string& path);
// Whether `path` exists and is a directory itself; a symbolic link to a
// directory is not a directory.
bool IsDir(const std::string& path);
// Creates the directory `path` with `mode` (before the umask). Parent
// directories are not made. True on success.
bool CreateDir(const std::string& path, int mode);

}  // namespace file
}  // namespace base

#endif  // BASE_FILE_UTIL_H_
