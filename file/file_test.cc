/*
 * Exercises the static File functions in groups: path arithmetic on plain strings, then
 * directories, whole-file contents, listings, temporary names and recursive deletion on a real
 * file system. The path tests are tables of inputs and expected results, while the others build a
 * small tree in a ScratchDir. Files are mostly prepared and inspected through the stdio and lstat
 * helpers, so reading and writing are not checked by the very functions under test. The
 * temporary-name tests depend on the name layout of base, underscore, 17 time digits and process
 * id.
 */
#include "file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "file/file_test_helper.h"

namespace file {
namespace {

using testing_util::GetFile;
using testing_util::LExists;
using testing_util::PutFile;
using testing_util::ScratchDir;

struct PathCase {
  const char* input;
  const char* expected;
};

// Trailing slashes are dropped before the last component is taken, so "/a/b//" gives "b". Inputs
// made only of slashes are special: exactly two stay "//", while one or three give "/".
TEST(FilePathTest, BaseName) {
  const PathCase cases[] = {
      {"a/b/c", "c"}, {"a/b/", "b"},   {"/", "/"},   {"//", "//"},
      {"///", "/"},   {"abc", "abc"},  {"", ""},     {"/a", "a"},
      {"a//", "a"},   {"/a/b//", "b"}, {"a/.", "."}, {"x/", "x"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(File::BaseName(c.input), c.expected) << c.input;
  }
}

// The result is whatever precedes the last slash, which is why "a/b/" gives "a/b" and not "a". A
// file directly under the root gives "", and JoinPath("", "a") turns that back into "/a".
TEST(FilePathTest, DirName) {
  const PathCase cases[] = {
      {"a/b/c", "a/b"}, {"a/b/", "a/b"}, {"/a", ""},  {"abc", ""},
      {"", ""},         {"/", ""},       {"//", "/"}, {"/a/b", "/a"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(File::DirName(c.input), c.expected) << c.input;
  }
}

// A compression suffix takes the extension before it along only when that one has one to four
// characters: "x.abcd.gz" gives ".abcd.gz", but "x.tiffs.gz" and "a..gz" give ".gz". Other endings
// such as ".zip" stand alone. The search covers the last component only, so the dot in
// "dir.d/file" does not count.
TEST(FilePathTest, GetExtension) {
  const PathCase cases[] = {
      {"a/b.tar.gz", ".tar.gz"},
      {"x.TAR.GZ", ".TAR.GZ"},
      {"x.abcd.gz", ".abcd.gz"},
      {"x.tiffs.gz", ".gz"},
      {"a..gz", ".gz"},
      {"file.txt", ".txt"},
      {".bashrc", ".bashrc"},
      {"noext", ""},
      {".", ""},
      {"..", ""},
      {"dir.d/file", ""},
      {"a.tar.bz2", ".tar.bz2"},
      {"a.b.Z", ".b.Z"},
      {"a.tar.zip", ".zip"},
      {"dir/x.gz/", ".gz"},
      {"a.x.gz", ".x.gz"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(File::GetExtension(c.input), c.expected) << c.input;
  }
}

// A slash is added only when dir does not already end in one, and existing slashes are not
// collapsed. An absolute second part replaces the first altogether.
TEST(FilePathTest, JoinPath) {
  struct Case {
    const char* dir;
    const char* base;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"},   {"a", "/b", "/b"},
      {"", "b", "/b"},   {"a//", "b", "a//b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File::JoinPath(c.dir, c.base), c.joined);
  }
}

TEST(FileDirTest, CreateAndRecursivelyCreate) {
  ScratchDir dir;
  EXPECT_TRUE(File::CreateDir(dir.Sub("a"), 0755));
  // An existing directory counts as a failure, and so does a missing parent on the next line.
  EXPECT_FALSE(File::CreateDir(dir.Sub("a"), 0755));
  EXPECT_FALSE(File::CreateDir(dir.Sub("x/y"), 0755));
  // The recursive form also fails when the target itself exists, although an existing parent is
  // fine, as the next call shows.
  EXPECT_FALSE(File::RecursivelyCreateDir(dir.Sub("a"), 0755));
  EXPECT_TRUE(File::RecursivelyCreateDir(dir.Sub("a/b/c"), 0755));
  EXPECT_TRUE(File::IsDir(dir.Sub("a/b")));
  EXPECT_TRUE(File::IsDir(dir.Sub("a/b/c")));
  PutFile(dir.Sub("file"), "");
  // A regular file in the middle of the path cannot serve as a parent.
  EXPECT_FALSE(File::RecursivelyCreateDir(dir.Sub("file/sub"), 0755));
}

TEST(FileDirTest, ExistsIsDirAndFileSize) {
  ScratchDir dir;
  PutFile(dir.Sub("f"), "12345");
  ASSERT_EQ(symlink(dir.path().c_str(), dir.Sub("link").c_str()), 0);
  EXPECT_TRUE(File::Exists(dir.Sub("f")));
  EXPECT_FALSE(File::IsDir(dir.Sub("f")));
  EXPECT_TRUE(File::IsDir(dir.path()));
  // IsDir judges the link itself and not the directory it points to.
  EXPECT_FALSE(File::IsDir(dir.Sub("link")));
  EXPECT_FALSE(File::Exists(dir.Sub("none")));
  size_t size = 99;
  EXPECT_TRUE(File::FileSize(dir.Sub("f"), &size));
  EXPECT_EQ(size, 5u);
  // The marker 99 shows that neither a missing path nor a directory makes FileSize touch its
  // output.
  size = 99;
  EXPECT_FALSE(File::FileSize(dir.Sub("none"), &size));
  EXPECT_FALSE(File::FileSize(dir.path(), &size));
  EXPECT_EQ(size, 99u);
}

TEST(FileContentTest, ReadAppendsWholeFile) {
  ScratchDir dir;
  std::string content;
  // A period of 251 does not divide 4096, so byte 4096 holds 80 and not 0; a block that was
  // repeated or swapped would change the content.
  for (int i = 0; i < 8192; ++i) content.push_back(static_cast<char>(i % 251));
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 10000};
  for (size_t n : sizes) {
    PutFile(dir.Sub("f"), content.substr(0, n));
    // Starting from a non-empty string proves that the read appends and does not replace.
    std::string output = "prefix";
    ASSERT_TRUE(File::ReadFileToString(dir.Sub("f"), &output)) << n;
    EXPECT_EQ(output, "prefix" + content.substr(0, n)) << n;
  }
}

TEST(FileContentTest, WriteAndAppend) {
  ScratchDir dir;
  const std::string path = dir.Sub("f");
  // The explicit length is needed because construction from a plain literal would stop at the
  // embedded NUL.
  EXPECT_TRUE(File::WriteStringToFile(std::string("a\0b", 3), path));
  EXPECT_EQ(GetFile(path), std::string("a\0b", 3));
  EXPECT_TRUE(File::AppendStringToFile("cd", path));
  EXPECT_EQ(GetFile(path), std::string("a\0bcd", 5));
  // Writing an empty string still truncates the file, and on a new path it still creates one.
  EXPECT_TRUE(File::WriteStringToFile("", path));
  EXPECT_EQ(GetFile(path), "");
  EXPECT_TRUE(File::WriteStringToFile("", dir.Sub("empty")));
  EXPECT_EQ(GetFile(dir.Sub("empty")), "");
  EXPECT_TRUE(File::AppendStringToFile("new", dir.Sub("appended")));
  EXPECT_EQ(GetFile(dir.Sub("appended")), "new");
  File::WriteStringToFileOrDie("x", path);
  File::AppendStringToFileOrDie("y", path);
  std::string out;
  File::ReadFileToStringOrDie(path, &out);
  EXPECT_EQ(out, "xy");
}

// Each failing call must return false, log exactly one line and, for reads, leave the output
// string as it was.
TEST(FileContentTest, FailuresLogOneErrorLine) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string path;
    std::string expected_line;
  } cases[] = {
      {"read", "/x/none",
       "FileBase::Open(\"/x/none\", \"FileBase::kRead\"): IO error : path "
       "/x/none with mode r"},
      {"write", dir.Sub("no/f"),
       "FileBase::Open(\"" + dir.Sub("no/f") +
           "\", \"FileBase::kWrite\"): IO error : path " + dir.Sub("no/f") +
           " with mode w+"},
      {"append", "hdfs://nn/f",
       "FileBase::Open(\"hdfs://nn/f\", \"FileBase::kAppend\"): Not "
       "supported : hdfs://nn/f"},
      {"write", "/dev/full",
       "FileBase::Write(\"/dev/full\"): IO error : write fail"},
  };
  // /dev/full can be opened but refuses data, so contents that overflow the buffer make the
  // failure surface in Write and not at a later flush.
  const std::string big(1 << 20, 'z');  // Larger than the stream buffer.
  for (const Case& c : cases) {
    std::string output = "kept";
    testing::internal::CaptureStderr();
    bool ok;
    if (std::string(c.what) == "read") {
      ok = File::ReadFileToString(c.path, &output);
    } else if (std::string(c.what) == "write") {
      ok = File::WriteStringToFile(big, c.path);
    } else {
      ok = File::AppendStringToFile(big, c.path);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.path;
    EXPECT_EQ(output, "kept");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(":ERROR:"), std::string::npos) << log;
    // The appended newline pins the message to the end of the log line, while the prefix before it
    // stays free.
    EXPECT_NE(log.find(c.expected_line + "\n"), std::string::npos) << log;
  }
}

TEST(FileContentDeathTest, OrDieForms) {
  ScratchDir dir;
  std::string out;
  // The statement runs in a child process and the text is a regular expression matched against its
  // stderr, hence the escaped parentheses.
  EXPECT_DEATH(File::ReadFileToStringOrDie("/x/none", &out),
               "Check failed: ReadFileToString\\(name, output\\). Could not "
               "read: /x/none");
  EXPECT_DEATH(File::WriteStringToFileOrDie("c", dir.Sub("no/f")),
               "Check failed: WriteStringToFile\\(contents, name\\). ");
  EXPECT_DEATH(File::AppendStringToFileOrDie("c", dir.Sub("no/f")),
               "Check failed: AppendStringToFile\\(contents, name\\). ");
  std::vector<std::string> files;
  EXPECT_DEATH(File::GetFilesInDirOrDie(dir.Sub("none"), &files),
               "Check failed: GetFilesInDir\\(dir, files\\). ");
  // This function has no OrDie in its name, yet it also ends the process when the directory is
  // missing.
  EXPECT_DEATH(File::GetFilesInDirRecursively(dir.Sub("none"), &files),
               "Check failed: File::Exists\\(dir\\). ");
}

TEST(FileListTest, ListingsAndRecursiveFiles) {
  ScratchDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(File::RecursivelyCreateDir(d + "/s/t", 0755));
  ASSERT_TRUE(File::CreateDir(d + "/u", 0755));
  PutFile(d + "/a", "");
  PutFile(d + "/s/b", "");
  PutFile(d + "/s/t/c", "");
  PutFile(d + "/u/e", "");
  // A link to a directory is listed as a file and never descended into.
  ASSERT_EQ(symlink((d + "/s").c_str(), (d + "/u/loop").c_str()), 0);
  std::vector<std::string> files;
  ASSERT_TRUE(File::GetFilesInDir(d, &files));
  EXPECT_EQ(files, std::vector<std::string>{d + "/a"});
  std::vector<std::string> dirs;
  ASSERT_TRUE(File::GetDirsInDir(d, &dirs));
  // Only the count is compared, because the order of directory entries depends on the file system.
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_FALSE(File::GetDirsInDir(d + "/none", &dirs));
  // The vector still holds "/a" from the earlier call; a size of 2, for e and loop, shows that a
  // listing replaces the old content.
  File::GetFilesInDirOrDie(d + "/u", &files);
  EXPECT_EQ(files.size(), 2u);

  // Expected order, built from the directory listings themselves: the
  // files of a directory, then each subdirectory depth first.
  std::vector<std::string> expected = {"old"};
  // A static member of a local struct can call itself by name, which a plain lambda cannot.
  struct Local {
    static void Visit(const std::string& p, std::vector<std::string>* out) {
      std::vector<std::string> f, s;
      File::GetFilesInDir(p, &f);
      out->insert(out->end(), f.begin(), f.end());
      File::GetDirsInDir(p, &s);
      for (const std::string& sub : s) Visit(sub, out);
    }
  };
  Local::Visit(d, &expected);
  // The "old" entry must survive, since the recursive listing appends, unlike GetFilesInDir.
  std::vector<std::string> paths = {"old"};
  File::GetFilesInDirRecursively(d, &paths);
  EXPECT_EQ(paths, expected);
  // Skips "old" and sorts, so the set of paths can be compared with a fixed list whatever the
  // directory order.
  std::vector<std::string> sorted(paths.begin() + 1, paths.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{d + "/a", d + "/s/b", d + "/s/t/c",
                                      d + "/u/e", d + "/u/loop"}));
  // Files of a directory come before those of its subdirectories.
  const auto pos = [&](const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) - paths.begin();
  };
  EXPECT_LT(pos(d + "/a"), pos(d + "/s/b"));
  EXPECT_LT(pos(d + "/s/b"), pos(d + "/s/t/c"));
}

TEST(FileTempTest, MakeTempFileNames) {
  ScratchDir dir;
  const std::string base = dir.Sub("build");
  const std::string name = File::MakeTempFile(base);
  // base + "_" + 17 time digits + at least 5 pid digits.
  ASSERT_GE(name.size(), base.size() + 1 + 17 + 5);
  EXPECT_EQ(name.compare(0, base.size() + 1, base + "_"), 0);
  const std::string digits = name.substr(base.size() + 1);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << digits;
  // The process id follows the 17 time digits, padded with zeros to five places: 42 appears as
  // 00042 and parses back to 42.
  EXPECT_EQ(std::stoi(digits.substr(17)), getpid());
  EXPECT_EQ(digits.substr(0, 2), "20");
  EXPECT_FALSE(LExists(name));  // Not created.
  // A taken name makes the next call wait for a fresh one.
  PutFile(name, "");
  // The time part goes down to milliseconds, so a fresh name becomes available as soon as the
  // clock moves on.
  const std::string next = File::MakeTempFile(base);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, name);
  EXPECT_FALSE(LExists(next));
}

// Reads the time out of a first name, creates a file for each millisecond of the four seconds from
// there, and expects the next call to return an empty name with one error line.
TEST(FileTempTest, GivesUpWhenEveryCandidateExists) {
  ScratchDir dir;
  const std::string base = dir.Sub("t");
  // Occupy every name of the next few seconds.
  const std::string first = File::MakeTempFile(base);
  ASSERT_FALSE(first.empty());
  struct tm when = {};
  const std::string stamp = first.substr(base.size() + 1);
  // struct tm counts years from 1900 and months from 0, so month "03" is stored as 2.
  when.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  when.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  when.tm_mday = std::stoi(stamp.substr(6, 2));
  when.tm_hour = std::stoi(stamp.substr(8, 2));
  when.tm_min = std::stoi(stamp.substr(10, 2));
  when.tm_sec = std::stoi(stamp.substr(12, 2));
  // timegm reads the fields as UTC, matching gmtime_r below; the 64-bit factor keeps the
  // milliseconds from overflowing.
  const int64 start_ms =
      int64{timegm(&when)} * 1000 + std::stoi(stamp.substr(14, 3));
  // MakeTempFile has to give up before the clock leaves this window, and creating the 4000 files
  // already uses up part of it.
  for (int64 ms = start_ms; ms < start_ms + 4000; ++ms) {
    const time_t secs = ms / 1000;
    struct tm utc;
    gmtime_r(&secs, &utc);
    char suffix[64];
    // This must match the format of MakeTempFile digit for digit, or the files would block
    // nothing.
    snprintf(suffix, sizeof(suffix), "_%04d%02d%02d%02d%02d%02d%03d%05d",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000),
             static_cast<int>(getpid()));
    PutFile(base + suffix, "");
  }
  testing::internal::CaptureStderr();
  const std::string name = File::MakeTempFile(base);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(name, "");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(":ERROR:"), std::string::npos) << log;
}

// Threads asking for names of one base in the same moment: every call
// creates its own new file (mode 0600), none is handed out twice, and a
// file already there is never reused.
TEST(FileTempTest, CreateTempFileTakesEachNameOnce) {
  ScratchDir dir;
  const std::string base = dir.Sub("build");
  const std::string taken = File::MakeTempFile(base);
  PutFile(taken, "taken");
  const int kThreads = 8, kEach = 20;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own element of a vector sized beforehand, so no lock is
    // needed. The index t is captured by value because the loop goes on changing it.
    threads.emplace_back([&base, &names, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name;
        const int fd = File::CreateTempFile(base, &name);
        // Leaving early makes the total fall short of 8 * 20 = 160, which the main thread checks
        // after joining.
        if (fd < 0) return;
        names[t].push_back(name);
        close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> all;
  for (const auto& n : names) all.insert(all.end(), n.begin(), n.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  // std::unique finds only neighbouring duplicates, so the names must be sorted first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  for (const std::string& name : all) {
    EXPECT_EQ(name.compare(0, base.size() + 1, base + "_"), 0) << name;
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(st.st_size, 0) << name;
  }
  EXPECT_EQ(GetFile(taken), "taken");
  std::string name;
  // A missing directory is reported as -1.
  EXPECT_EQ(File::CreateTempFile(dir.Sub("missing/t"), &name), -1);
}

// Long last components are cut with a fingerprint to leave room for the
// suffix; short ones and the directory part stay as they are.
TEST(FileTempTest, ShortenLastComponentKeepsNamesWithinTheLimit) {
  const std::string dir = "/" + std::string(300, 'd') + "/";
  const struct {
    std::string name;
    // Bytes to keep free after the last component for a suffix the caller adds.
    size_t reserve;
    bool shortened;
  } cases[] = {{dir + "short", 6, false},
               {dir + std::string(249, 'n'), 6, false},
               {dir + std::string(250, 'n'), 6, true},
               {dir + std::string(600, 'n'), 6, true},
               {std::string(250, 'n'), 6, true},
               {dir + std::string(200, 'n'), 56, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string out = File::ShortenLastComponent(c.name, c.reserve);
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole name is the last
    // component.
    const std::string last = out.substr(out.rfind('/') + 1);
    EXPECT_LE(last.size() + c.reserve, 255u);
    EXPECT_EQ(c.shortened, out != c.name);
    EXPECT_EQ(out.substr(0, out.rfind('/') + 1),
              c.name.substr(0, c.name.rfind('/') + 1));
    if (c.shortened) {
      // A shortened name uses all the room there is.
      EXPECT_EQ(last.size() + c.reserve, 255u);
      // Names that differ only past the cut stay different.
      EXPECT_NE(out, File::ShortenLastComponent(c.name + "x", c.reserve));
    }
  }
  // Temporary names of a long base name fit too, and can be created.
  ScratchDir dir2;
  // A component of 300 characters is beyond the usual limit of 255, so creation works only if the
  // base is shortened first.
  const std::string base = dir2.Sub(std::string(300, 'b'));
  const std::string made = File::MakeTempFile(base);
  EXPECT_LE(made.size() - made.rfind('/') - 1, 255u) << made;
  std::string name;
  const int fd = File::CreateTempFile(base, &name);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(LExists(name));
}

// The tree has files at two depths, so directories must be emptied before they can be removed.
TEST(FileDeleteTest, DeleteRecursivelyRemovesTree) {
  ScratchDir dir;
  ASSERT_TRUE(File::RecursivelyCreateDir(dir.Sub("a/b/c"), 0755));
  PutFile(dir.Sub("a/b/c/f"), "");
  PutFile(dir.Sub("a/g"), "");
  File::DeleteRecursively(dir.Sub("a"));
  EXPECT_FALSE(LExists(dir.Sub("a")));
  File::DeleteRecursively(dir.Sub("a"));  // Missing: no effect, no crash.
}

}  // namespace
}  // namespace file
