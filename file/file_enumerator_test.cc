/*
 * Runs the enumerator and the two pattern expanders against real files in scratch directories and
 * compares the returned path lists element by element, so order and duplicates count as much as
 * membership. Enumerator tests share a small tree that is built afresh for each test, and drain
 * their walks through one helper. Tests of roots, of very large directories and of pattern lists
 * build their own directories instead. Because links, the current directory and captured stderr
 * are involved, the order of steps inside a test often matters.
 */
#include "file/file_enumerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/file_test_helper.h"

namespace file {
namespace {

using testing_util::PutFile;
using testing_util::ScratchDir;
typedef std::vector<std::string> Paths;

// Drains the enumerator up to the empty string that marks the end, then asks once more, so a walk
// that restarted after finishing would fail here. The enumerator is left exhausted.
Paths Walk(FileEnumerator* walk) {
  Paths out;
  for (std::string p = walk->Next(); !p.empty(); p = walk->Next()) {
    out.push_back(p);
  }
  EXPECT_EQ(walk->Next(), "");  // Stays over.
  return out;
}

// root: b.txt a.txt s/ s/x s/d/ s/d/y t/ .hidden B (links added per test)
class FileEnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ASSERT_TRUE(File::RecursivelyCreateDir(root_ + "/s/d", 0755));
    ASSERT_TRUE(File::CreateDir(root_ + "/t", 0755));
    // Each file holds its own relative name, which makes sizes predictable: a.txt holds 5 bytes,
    // the st_size that FindInfoDescribesLastEntry expects. The directories above must exist before
    // s/x and s/d/y can be put into them.
    for (const char* f : {"b.txt", "a.txt", "s/x", "s/d/y", ".hidden", "B"}) {
      PutFile(root_ + "/" + f, f);
    }
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  ScratchDir dir_;
  std::string root_;
};

TEST_F(FileEnumeratorTest, OrderRecursionAndTypes) {
  struct Case {
    bool recursive;
    // An int, because FILES | DIRECTORIES is 3 and has no enumerator of its own; the loop casts it
    // back to FILE_TYPE.
    int types;
    // Listed in exact walk order. In s, directory d precedes file x, so s/d/y comes before s/x; at
    // the top, .hidden (0x2E), B (0x42) and a.txt (0x61) follow in byte order after the
    // directories.
    Paths expected;
  } cases[] = {
      {true,
       FileEnumerator::FILES,
       {P("s/d/y"), P("s/x"), P(".hidden"), P("B"), P("a.txt"), P("b.txt")}},
      {false,
       FileEnumerator::FILES,
       {P(".hidden"), P("B"), P("a.txt"), P("b.txt")}},
      {false, FileEnumerator::DIRECTORIES, {P("s"), P("t")}},
      {true, FileEnumerator::DIRECTORIES, {P("s"), P("s/d"), P("t")}},
      {true,
       FileEnumerator::FILES | FileEnumerator::DIRECTORIES,
       {P("s"), P("s/d"), P("s/d/y"), P("s/x"), P("t"), P(".hidden"), P("B"),
        P("a.txt"), P("b.txt")}},
  };
  for (const Case& c : cases) {
    // A trailing slash on the root must not change the result, so no path may come back with a
    // doubled slash.
    for (const std::string& root : {root_, root_ + "/"}) {
      FileEnumerator walk(root, c.recursive,
                          static_cast<FileEnumerator::FILE_TYPE>(c.types));
      EXPECT_EQ(Walk(&walk), c.expected) << c.recursive << c.types << root;
    }
  }
}

TEST_F(FileEnumeratorTest, SymbolicLinksAreFollowedSafely) {
  ASSERT_EQ(symlink(P("s").c_str(), P("ln_dir").c_str()), 0);
  ASSERT_EQ(symlink(P("a.txt").c_str(), P("ln_file").c_str()), 0);
  ASSERT_EQ(symlink(P("none").c_str(), P("ln_dangling").c_str()), 0);
  // This link is reachable twice, through s/d and through ln_dir/d, and must be recognised as a
  // cycle on both routes.
  ASSERT_EQ(symlink(root_.c_str(), P("s/d/cycle").c_str()), 0);
  FileEnumerator files(root_, true, FileEnumerator::FILES);
  const Paths got = Walk(&files);
  // Links to directories are walked like directories; the link back to the
  // root is a cycle and the dangling link is skipped.
  const Paths expected = {P("ln_dir/d/y"), P("ln_dir/x"), P("s/d/y"),
                          P("s/x"),        P(".hidden"),  P("B"),
                          P("a.txt"),      P("b.txt"),    P("ln_file")};
  EXPECT_EQ(got, expected);
  // Without recursion a link to a directory is still reported as a directory, under the link's own
  // name.
  FileEnumerator dirs(root_, false, FileEnumerator::DIRECTORIES);
  EXPECT_EQ(Walk(&dirs), (Paths{P("ln_dir"), P("s"), P("t")}));
}

// Pattern and type filter both apply: "?" matches s, t and B, but only B is a regular file. "*"
// returns .hidden too, since without fnmatch flags a leading dot is not special.
TEST_F(FileEnumeratorTest, PatternFiltersDirectChildren) {
  struct Case {
    bool recursive;
    int types;
    const char* pattern;
    Paths expected;
  } cases[] = {
      {false, FileEnumerator::FILES, "*.txt", {P("a.txt"), P("b.txt")}},
      {false,
       FileEnumerator::FILES,
       "*",
       {P(".hidden"), P("B"), P("a.txt"), P("b.txt")}},
      {false, FileEnumerator::FILES, "[ab].txt", {P("a.txt"), P("b.txt")}},
      {false, FileEnumerator::FILES, "?", {P("B")}},
      {false, FileEnumerator::FILES, "nomatch*", {}},
      // Children of a matching directory are not filtered; children of a
      // non-matching one are never reached.
      {true, FileEnumerator::FILES, "s", {P("s/d/y"), P("s/x")}},
      {true,
       FileEnumerator::FILES | FileEnumerator::DIRECTORIES,
       "s*",
       {P("s"), P("s/d"), P("s/d/y"), P("s/x")}},
      {true, FileEnumerator::FILES, "*.txt", {P("a.txt"), P("b.txt")}},
  };
  for (const Case& c : cases) {
    FileEnumerator walk(root_, c.recursive,
                        static_cast<FileEnumerator::FILE_TYPE>(c.types),
                        c.pattern);
    EXPECT_EQ(Walk(&walk), c.expected) << c.pattern;
  }
}

// The root's own name must be taken literally. Read as a pattern, run[1]* would match names
// starting with run1 and not this directory, so part-0 would be lost.
TEST_F(FileEnumeratorTest, DirectoryNamesWithPatternCharacters) {
  const std::string odd = P("run[1]*");
  ASSERT_TRUE(File::CreateDir(odd, 0755));
  PutFile(odd + "/part-0", "");
  PutFile(odd + "/other", "");
  FileEnumerator walk(odd, false, FileEnumerator::FILES, "part-*");
  EXPECT_EQ(Walk(&walk), Paths{odd + "/part-0"});
}

TEST_F(FileEnumeratorTest, FindInfoDescribesLastEntry) {
  FileEnumerator walk(root_, false, FileEnumerator::FILES, "a.txt");
  FileEnumerator::FindInfo info;
  // A marker value: GetFindInfo must leave the struct alone both before the first Next() and after
  // the walk has ended.
  info.filename = "untouched";
  walk.GetFindInfo(&info);  // No walk open yet.
  EXPECT_EQ(info.filename, "untouched");
  EXPECT_EQ(walk.Next(), P("a.txt"));
  walk.GetFindInfo(&info);
  EXPECT_EQ(info.filename, "a.txt");
  EXPECT_EQ(info.stat.st_size, 5);
  EXPECT_TRUE(S_ISREG(info.stat.st_mode));
  EXPECT_EQ(walk.Next(), "");
  info.filename = "after";
  walk.GetFindInfo(&info);
  EXPECT_EQ(info.filename, "after");
}

// No walk has been opened here, so the null check has to come before the early return for a closed
// walk.
TEST(FileEnumeratorDeathTest, FindInfoNeedsTarget) {
  FileEnumerator walk("/", false, FileEnumerator::FILES);
  EXPECT_DEATH(walk.GetFindInfo(nullptr), "Check failed: info. ");
}

TEST(FileEnumeratorRootTest, UnusableRoots) {
  ScratchDir dir;
  PutFile(dir.Sub("file"), "");
  for (const std::string& root :
       {std::string(), dir.Sub("missing"), dir.Sub("file")}) {
    FileEnumerator walk(root, true, FileEnumerator::FILES);
    EXPECT_EQ(Walk(&walk), Paths{}) << root;
  }
  // A root that does not fit the walk's path buffer is refused with one
  // WARNING line, even when it names an existing directory.
  std::string long_root = dir.path();
  while (long_root.size() < 4096) long_root += "/.";
  // Appending "/." keeps naming the same directory while the path grows. The first root is exactly
  // 4096 bytes, the shortest length refused; the second is 4096 or 4097, depending on the parity
  // of the scratch path's length.
  for (const std::string& root : {long_root.substr(0, 4096), long_root}) {
    // Capture starts before construction and ends after the walk, so a warning from either stage
    // is counted.
    testing::internal::CaptureStderr();
    FileEnumerator walk(root, false, FileEnumerator::FILES);
    const Paths got = Walk(&walk);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, Paths{});
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(":WARNING:"), std::string::npos) << log;
  }
  // 4095 bytes are accepted (no WARNING); a root with room for its
  // children's names is walked.
  for (size_t size : {size_t{4095}, size_t{4000}}) {
    // The cut may fall after a "/" or after a "."; the added slash makes both name the directory.
    // At 4095 bytes only the missing warning is checked, as there is no room left for a child's
    // name.
    std::string root = long_root.substr(0, size - 1) + "/";
    testing::internal::CaptureStderr();
    FileEnumerator walk(root, false, FileEnumerator::FILES);
    const Paths got = Walk(&walk);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(":WARNING:"), std::string::npos) << log;
    if (size == 4000) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].substr(got[0].size() - 5), "/file");
    }
  }
}

TEST(FileEnumeratorRootTest, ManySkippedEntriesUseNoStack) {
  ScratchDir dir;
  const int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  char name[32];
  for (int i = 0; i < 30000; ++i) {
    // Zero padding makes byte order equal numeric order, so e29999 is returned last and the second
    // walk must skip 29999 entries before reaching it. A walk that called itself per skipped entry
    // would nest that deep.
    snprintf(name, sizeof(name), "e%05d", i);
    const int fd = openat(dfd, name, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(dfd);
  FileEnumerator walk(dir.path(), true, FileEnumerator::FILES, "zzz*");
  EXPECT_EQ(walk.Next(), "");
  FileEnumerator last(dir.path(), false, FileEnumerator::FILES, "e29999");
  EXPECT_EQ(Walk(&last), Paths{dir.Sub("e29999")});
}

TEST(MatchFileTest, PatternLists) {
  ScratchDir dir;
  const std::string d = dir.path();
  for (const char* f : {"part-1", "part-0", "x.sst", ".hidden"}) {
    PutFile(d + "/" + f, "");
  }
  ASSERT_TRUE(File::CreateDir(d + "/part-dir", 0755));
  PutFile(d + "/part-dir/part-9", "");
  struct Case {
    std::string patterns;
    Paths expected;
  } cases[] = {
      {" " + d + "/part-*, " + d + "/x.sst ",
       {d + "/part-0", d + "/part-1", d + "/x.sst"}},
      {d + "/*", {d + "/.hidden", d + "/part-0", d + "/part-1", d + "/x.sst"}},
      {"part-*", {}},
      {d + "/x.sst,\t" + d + "/x.sst", {d + "/x.sst", d + "/x.sst"}},
      {",, ," + d + "/none", {}},
      {d + "/part-dir", {}},
      {d + "/part-?", {d + "/part-0", d + "/part-1"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The stale entry shows that the output is replaced, not appended to, even when the pattern
    // list is empty or matches nothing.
    Paths files = {"stale"};
    MatchFile(c.patterns, &files);
    EXPECT_EQ(files, c.expected) << c.patterns;
  }
  // The current directory must be written as "./".
  char cwd[4096];
  // The current directory belongs to the whole process, so it is saved and restored for later
  // tests. The comparison in between uses EXPECT, which lets the restoring chdir run even if it
  // fails.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(d.c_str()), 0);
  Paths files;
  MatchFile("./part-*", &files);
  EXPECT_EQ(files, (Paths{"./part-0", "./part-1"}));
  ASSERT_EQ(chdir(cwd), 0);
}

// Only the end of the name decides: x.sstmp.done is kept, while s-2* and .s* find nothing but
// unfinished tables and so add no path.
TEST(MatchTableFilesTest, UnfinishedTablesNeverMatch) {
  ScratchDir dir;
  const std::string d = dir.path();
  for (const char* f : {"s-0", "s-1", "s-1.sstmp", ".s-0.sstmp", ".hidden",
                        "x.sstmp.done", ".part.", "s-2.sstmp"}) {
    PutFile(d + "/" + f, "");
  }
  struct Case {
    std::string patterns;
    Paths expected;
  } cases[] = {
      {d + "/s-*", {d + "/s-0", d + "/s-1"}},
      {d + "/*",
       {d + "/.hidden", d + "/.part.", d + "/s-0", d + "/s-1",
        d + "/x.sstmp.done"}},
      {d + "/.s*", {}},
      {d + "/s-1*, " + d + "/s-2*", {d + "/s-1"}},
      // A name without wildcards is matched as MatchFile matches it.
      {d + "/s-1.sstmp", {d + "/s-1.sstmp"}},
  };
  for (const Case& c : cases) {
    Paths files = {"stale"};
    MatchTableFiles(c.patterns, &files);
    EXPECT_EQ(files, c.expected) << c.patterns;
  }
  EXPECT_TRUE(IsUnfinishedTableName(d + "/s-1.sstmp"));
  EXPECT_TRUE(IsUnfinishedTableName(".s-0.sstmp"));
  // The one scheme is TemporaryFile's: other names are finished tables.
  EXPECT_FALSE(IsUnfinishedTableName(".s-0.part.0123456789abcdef"));
  EXPECT_FALSE(IsUnfinishedTableName(d + "/s-0"));
  EXPECT_FALSE(IsUnfinishedTableName("a.part.b"));  // not hidden
  // The suffix here is on the directory; the last component is x, so the table counts as finished.
  EXPECT_FALSE(IsUnfinishedTableName(d + ".sstmp/x"));
}

}  // namespace
}  // namespace file
