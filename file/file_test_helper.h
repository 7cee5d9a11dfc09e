// Test support for the file layer: the shared scratch directory (see
// base/test_util.h) plus small file-system shorthands.
// Not part of the library; included by tests only.
#ifndef FILE_FILE_TEST_HELPER_H_
#define FILE_FILE_TEST_HELPER_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace testing_util
}  // namespace file

#endif  // FILE_FILE_TEST_HELPER_H_
