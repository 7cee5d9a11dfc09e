// Test support for the file layer: a scratch directory that is created on
// construction and removed with everything in it (links included, never
// followed) on destruction, plus small file-system shorthands.
// Not part of the library; included by tests only.
#ifndef FILE_FILE_TEST_HELPER_H_
#define FILE_FILE_TEST_HELPER_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace file {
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

// A fresh directory below $TEST_TMPDIR or /tmp.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TEST_TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/filelayer_XXXXXX";
    char* made = mkdtemp(&templ[0]);
    EXPECT_NE(made, nullptr);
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

// Creates (or replaces) a file with `contents` using plain stdio.
inline void PutFile(const std::string& path, const std::string& contents) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
  ASSERT_EQ(fclose(f), 0);
}

// The content of a file read with plain stdio ("<missing>" when absent).
inline std::string GetFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Whether lstat sees anything at `path` (dangling links included).
inline bool LExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace testing_util
}  // namespace file

#endif  // FILE_FILE_TEST_HELPER_H_
