// Test support for the file layer: the shared scratch directory (see
// base/test_util.h) plus small file-system shorthands.
// Not part of the library; included by tests only.
#ifndef FILE_FILE_TEST_HELPER_H_
#define FILE_FILE_TEST_HELPER_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/test_util.h"

namespace file {
namespace testing_util {

using base::testing_util::ScratchDir;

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

// A child process holding copies of every descriptor of this one (as a
// child forked by another thread of a host holds them until its exec), and
// with them the locks taken through them, until Release.
class DescriptorCopies {
 public:
  DescriptorCopies() {
    if (pipe(release_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(release_[1]);
      char byte;
      while (read(release_[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    close(release_[0]);
  }
  ~DescriptorCopies() { Release(); }
  // Whether the child runs.
  bool ok() const { return child_ > 0; }
  // Ends the child and waits for it.
  void Release() {
    if (child_ <= 0) return;
    close(release_[1]);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
};

}  // namespace testing_util
}  // namespace file

#endif  // FILE_FILE_TEST_HELPER_H_
