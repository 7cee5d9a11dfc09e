// Test support shared by every layer's tests: a scratch directory that is
// created on construction and removed with everything in it (links included,
// never followed) on destruction, and a whole-file reader. Uses only POSIX
// and standard calls, no shell.
// Not part of the library; included by tests only. Not thread-safe: each
// ScratchDir belongs to the test that made it.
#ifndef BASE_TEST_UTIL_H_
#define BASE_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace testing_util {

// Removes `name` below the directory `dirfd` and everything in it without
// following links; works on trees deeper than the path-length limit.
inline void RemoveTreeAt(int dirfd, const char* name) {
  if (unlinkat(dirfd, name, 0) == 0) return;
  fchmodat(dirfd, name, 0755, 0);  // Let locked test directories go too.
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    DIR* d = fdopendir(fd);
    std::vector<std::string> children;
    while (const struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        children.push_back(e->d_name);
      }
    }
    for (const std::string& child : children) RemoveTreeAt(fd, child.c_str());
    closedir(d);  // Closes fd.
  }
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

// A fresh directory below $TEST_TMPDIR or /tmp, removed with its contents
// when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TEST_TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/scratch_XXXXXX";
    char* made = mkdtemp(&templ[0]);
    EXPECT_NE(made, nullptr) << templ;
    path_ = templ;
  }
  ~ScratchDir() { RemoveTreeAt(AT_FDCWD, path_.c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  void operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Sub(const std::string& relative) const {
    return path_ + "/" + relative;
  }

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Threads of this process (entries of /proc/self/task); -1 when unknown.
inline int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 2;  // "." and ".."
}

// ThreadCount() once it is `want`, waiting up to two seconds for it: a
// thread whose join has returned may stay listed until the kernel has
// reaped it. The count seen last when it never gets there.
inline int ThreadCountOnceAt(int want) {
  int n = ThreadCount();
  for (int i = 0; i < 2000 && n != want; ++i) {
    usleep(1000);
    n = ThreadCount();
  }
  return n;
}

}  // namespace testing_util
}  // namespace base

#endif  // BASE_TEST_UTIL_H_
