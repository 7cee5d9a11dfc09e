/*
 * Thin wrappers over POSIX calls that reduce each result to true or false, dropping errno.
 */
#include "base/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace file {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool IsDir(const std::string& path) {
  if (!Exists(path)) return false;
  struct stat st;
  // lstat examines a link itself, where stat would follow it.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path, int mode) {
  return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

}  // namespace file
}  // namespace base
