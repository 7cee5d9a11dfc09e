/*
 * Runs the path probes against real files, directories and symbolic links made in a scratch
 * directory.
 */
#include "base/file_util.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/test_util.h"
#include "gtest/gtest.h"

namespace {

class FileProbeTest : public testing::Test {
 protected:
  base::testing_util::ScratchDir scratch_;
  // Must stay declared after scratch_, since members are initialised in declaration order and this
  // one reads its path.
  const std::string dir_ = scratch_.path();
};

TEST_F(FileProbeTest, ProbesFilesDirectoriesAndLinks) {
  const std::string file = dir_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  ASSERT_EQ(0, symlink(dir_.c_str(), (dir_ + "/link").c_str()));
  // Exists follows links, so a link whose target is missing counts as absent.
  ASSERT_EQ(0, symlink("/nonexistent/x", (dir_ + "/dangling").c_str()));

  struct Case {
    std::string path;
    bool exists, is_dir;
  } cases[] = {
      {dir_, true, true},
      {file, true, false},
      {dir_ + "/link", true, false},  // a link to a directory is not one
      {dir_ + "/dangling", false, false},
      {dir_ + "/missing", false, false},
      {"", false, false},
  };
  // The path is printed on failure to tell which row went wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(c.exists, base::file::Exists(c.path)) << c.path;
    EXPECT_EQ(c.is_dir, base::file::IsDir(c.path)) << c.path;
  }
}

TEST_F(FileProbeTest, CreateDirMakesOneLevelOnly) {
  const std::string sub = dir_ + "/sub";
  EXPECT_TRUE(base::file::CreateDir(sub, 0755));
  EXPECT_TRUE(base::file::IsDir(sub));
  EXPECT_FALSE(base::file::CreateDir(sub, 0755));  // already there
  // Fails because the parent "a" is missing; the next check confirms that it was not created along
  // the way.
  EXPECT_FALSE(base::file::CreateDir(dir_ + "/a/b", 0755));
  EXPECT_FALSE(base::file::Exists(dir_ + "/a"));
}

}  // namespace
