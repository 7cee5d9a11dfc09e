// The one temporary-file scheme: its names, its lock against a second live
// writer, the rename, and the removal of what a failed or killed build
// left (never a live build's file).

#include "file/temporary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file/file_test_helper.h"

namespace file {
namespace {

using testing_util::ScratchDir;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TemporaryFileTest, Names) {
  EXPECT_EQ("/d/t.sst.sstmp", TemporaryFile::NameBeside("/d/t.sst"));
  const std::string in_dir = TemporaryFile::NameIn("/tmp", "/d/t.sst");
  EXPECT_EQ(0u, in_dir.find("/tmp/"));
  EXPECT_EQ(std::string("/tmp/").size() + 16 + 6, in_dir.size());
  EXPECT_NE(in_dir, TemporaryFile::NameIn("/tmp", "/d/u.sst"));
  const std::string long_name = "/d/" + std::string(300, 'x');
  const std::string shortened = TemporaryFile::NameBeside(long_name);
  EXPECT_LE(shortened.size() - 3, 255u);
  for (const std::string& name :
       {TemporaryFile::NameBeside("/d/t.sst"), in_dir, shortened,
        std::string("t.sstmp"), std::string(".hidden.sstmp")}) {
    EXPECT_TRUE(TemporaryFile::IsTemporaryName(name)) << name;
  }
  for (const char* name :
       {"t.sst", "t.sstmp.done", "/d.sstmp/t", ".x.part.1", "sstmp"}) {
    EXPECT_FALSE(TemporaryFile::IsTemporaryName(name)) << name;
  }
}

TEST(TemporaryFileTest, OneLiveWriterRenameAndRemoval) {
  ScratchDir dir;
  const std::string path = dir.path() + "/t.sst";
  const std::string name = TemporaryFile::NameBeside(path);
  TemporaryFile first(name);
  ASSERT_TRUE(first.Open().ok());
  ASSERT_TRUE(first.file()->Write("table", 5).ok());
  // A second live writer fails at once; a leftover sweep leaves it alone.
  TemporaryFile second(name);
  const Status refused = second.Open();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos,
            refused.message().find("is being written by another writer"))
      << refused.message();
  EXPECT_FALSE(TemporaryFile::RemoveLeftover(name));
  EXPECT_TRUE(Exists(name));
  ASSERT_TRUE(first.Close().ok());
  ASSERT_TRUE(TemporaryFile::Publish(name, path).ok());
  EXPECT_FALSE(Exists(name));
  EXPECT_TRUE(Exists(path));
  // Abandon removes the file.
  TemporaryFile third(name);
  ASSERT_TRUE(third.Open().ok());
  third.Abandon();
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(nullptr, third.file());
}

TEST(TemporaryFileTest, WhatAKilledWriterLeftIsRemovedOrTakenOver) {
  ScratchDir dir;
  const std::string name = TemporaryFile::NameBeside(dir.path() + "/k.sst");
  for (int round = 0; round < 2; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      TemporaryFile file(name);
      if (!file.Open().ok() || !file.file()->Write("half", 4).ok() ||
          !file.file()->Flush().ok()) {
        _exit(1);
      }
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(Exists(name));
    if (round == 0) {
      EXPECT_TRUE(TemporaryFile::RemoveLeftover(name));
      EXPECT_FALSE(Exists(name));
    } else {
      TemporaryFile next(name);  // takes it over, truncated
      ASSERT_TRUE(next.Open().ok());
      struct stat st;
      ASSERT_EQ(0, stat(name.c_str(), &st));
      EXPECT_EQ(0, st.st_size);
      next.Abandon();
    }
  }
  EXPECT_TRUE(TemporaryFile::RemoveLeftover(name));  // none left: true
}

// A process holding a copy of the writer's descriptor (a child forked by
// another thread of the host, before its exec) keeps the lock taken
// through it. The rename happens under the writer's own hold, so that copy
// cannot make a finished file fail to publish; a name that no longer names
// the written file is refused.
TEST(TemporaryFileTest, PublishesWhileHeldWhateverCopiesOfItsDescriptor) {
  ScratchDir dir;
  const std::string path = dir.path() + "/t.sst";
  const std::string name = TemporaryFile::NameBeside(path);
  TemporaryFile file(name);
  ASSERT_TRUE(file.Open().ok());
  ASSERT_TRUE(file.file()->Write("table", 5).ok());
  ASSERT_TRUE(file.file()->Flush().ok());
  testing_util::DescriptorCopies copies;
  ASSERT_TRUE(copies.ok());
  const Status published = file.Publish(path);
  copies.Release();
  ASSERT_TRUE(published.ok()) << published.message();
  EXPECT_FALSE(Exists(name));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(nullptr, file.file());

  TemporaryFile replaced(name);
  ASSERT_TRUE(replaced.Open().ok());
  ASSERT_EQ(0, rename(path.c_str(), name.c_str()));  // another file's name now
  const Status refused = replaced.Publish(dir.path() + "/u.sst");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.message().find("no longer names"))
      << refused.message();
  EXPECT_FALSE(Exists(dir.path() + "/u.sst"));
}

}  // namespace
}  // namespace file
