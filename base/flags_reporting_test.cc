/*
 * Checks the flag dump from the text of a single flag up to a dump of the whole registry.
 * Hand-made flag records go through DumpOneFlag, FlagsForDump and FormatFlagDump, whose results
 * are compared exactly; the last test lets DumpFlagsToFile collect the flags registered in this
 * process and reads the file back. The tests share process-wide state, namely the building
 * environment and the flag variables, so the order of the death tests matters and a test puts the
 * flags it changed back.
 */
#include "base/flags_reporting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/logging.h"
#include "base/test_util.h"

namespace {

// Fills a record without registering a flag. The null flag_ptr does no harm because the dump
// functions read only the text fields.
base::CommandLineFlagInfo Flag(const std::string& name, const std::string& type,
                               const std::string& help,
                               const std::string& default_value,
                               const std::string& current_value,
                               const std::string& file) {
  base::CommandLineFlagInfo info;
  info.name = name;
  info.type = type;
  info.description = help;
  info.default_value = default_value;
  info.current_value = current_value;
  info.filename = file;
  info.has_validator_fn = false;
  info.is_default = default_value == current_value;
  info.flag_ptr = nullptr;
  return info;
}

using base::testing_util::ReadFile;

// The stem follows TempDir() directly, which ends in a slash; the process id keeps test processes
// running side by side from sharing a file.
std::string TempPath(const char* stem) {
  return testing::TempDir() + stem + std::to_string(getpid());
}

// Must stay equal to the separator FormatFlagDump builds for itself.
const std::string kSeparator(80, '#');

// Death tests run first, while the building environment has no "target".
TEST(FlagDumpDeathTest, MissingTargetIsFatal) {
  // googletest runs suites named *DeathTest before the others and keeps definition order within a
  // suite, so this test has to stay above UnwritableFileIsFatal, which sets "target". With the
  // entry present the expected CHECK would pass.
  std::string target;
  ASSERT_FALSE(base::GetBuildingEnv("target", &target));
  FLAGS_flag_dump_file = TempPath("no_target");
  EXPECT_DEATH(base::DumpFlagsToFile(),
               "Check failed: base::GetBuildingEnv\\(\"target\", &target\\)"
               "\\. ");
  // The death statement runs in a child process, so the clearing done by DumpFlagsToFile never
  // reaches this process.
  FLAGS_flag_dump_file.clear();
}

TEST(FlagDumpDeathTest, UnwritableFileIsFatal) {
  // Gets the child past the CHECK on "target", so that it is the failed open that ends it.
  base::SetBuildingEnv("target", "dump_test");
  // Opening with "w" creates a file but no directory, so a missing parent makes fopen return null.
  FLAGS_flag_dump_file = "/nonexistent-dir/flags.txt";
  EXPECT_DEATH(base::DumpFlagsToFile(),
               "Check failed: file\\. can not write flag dump file: "
               "/nonexistent-dir/flags.txt");
  FLAGS_flag_dump_file.clear();
}

TEST(DumpOneFlagTest, ExactText) {
  const std::string words100 =
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn "
      "oooo pppp qqqq rrrr ssss tttt";  // with "x" appended: 100 characters
  // 20 words of 4 letters and 19 spaces make 99. With the "x" the text exceeds the width of 78:
  // position 78 falls inside "pppp", LineEnd steps back to the space at 74, and the second line
  // starts at 75.
  ASSERT_EQ(99u, words100.size());
  // Has no white space to step back to, so LineEnd returns to the start and then runs forward to
  // the end of the word.
  const std::string word100(100, 'w');
  // The cases also cover empty fields: an empty help gives no "# " line at all, and an empty
  // default leaves "# default:" without a trailing space.
  struct Case {
    base::CommandLineFlagInfo flag;
    std::string text;
  } cases[] = {
      {Flag("v", "int32", "LOG verbose level.", "-1", "3", "f"),
       "\n# LOG verbose level.\n# type: int32\n# default: -1\n--v=3\n"},
      {Flag("dir", "string", "where", "", "/tmp", "f"),
       "\n# where\n# type: string\n# default:\n--dir=/tmp\n"},
      {Flag("quiet", "bool", "", "false", "false", "f"),
       "\n# type: bool\n# default: false\n--quiet=false\n"},
      // Words: the line ends at the last white space at or before 78.
      {Flag("w", "bool", words100 + "x", "true", "true", "f"),
       "\n# aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm "
       "nnnn oooo\n# pppp qqqq rrrr ssss ttttx\n# type: bool\n"
       "# default: true\n--w=true\n"},
      // One long word stays whole on one line.
      {Flag("l", "string", word100, "a", "b", "f"),
       "\n# " + word100 + "\n# type: string\n# default: a\n--l=b\n"},
      // A line feed ends a line; surrounding white space is trimmed.
      {Flag("n", "double", "  first line \n  second line  ", "0.5", "1", "f"),
       "\n# first line\n# second line\n# type: double\n# default: 0.5\n"
       "--n=1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, base::DumpOneFlag(c.flag)) << c.flag.name;
  }
}

TEST(DumpOneFlagTest, WrapsAtWhiteSpaceExactlyAtWidth) {
  // White space at position 78 ends the first line right there.
  std::string help = std::string(78, 'a') + " " + std::string(10, 'b');
  // The 78 counts help characters only, without the leading "# ". The space at index 78 is skipped
  // before the next line, which therefore starts with the first "b" at 79.
  EXPECT_EQ("\n# " + std::string(78, 'a') + "\n# " + std::string(10, 'b') +
                "\n# type: int32\n# default: 1\n--x=1\n",
            base::DumpOneFlag(Flag("x", "int32", help, "1", "1", "f")));
}

TEST(FlagDumpTest, GroupsByFileWithSeparators) {
  // Given out of order on purpose: FormatFlagDump sorts by file, then by name, which puts alpha
  // before zeta. The flagfile entry shares a file with beta and must vanish without disturbing
  // that group.
  std::vector<base::CommandLineFlagInfo> flags = {
      Flag("zeta", "int32", "z help", "1", "2", "b/two.cc"),
      Flag("flagfile", "string", "load flags from file", "", "", "a/one.cc"),
      Flag("beta", "bool", "b help", "false", "true", "a/one.cc"),
      Flag("alpha", "string", "a help", "", "", "b/two.cc"),
  };
  // A separator closes one group and, after two blank lines, another opens the next. The dump ends
  // with a separator that has no line feed.
  const std::string expected =
      "# binary:prog\n\n" + kSeparator +
      "\n"
      "# filename: a/one.cc\n"
      "\n# b help\n# type: bool\n# default: false\n--beta=true\n" +
      kSeparator + "\n\n\n" + kSeparator +
      "\n"
      "# filename: b/two.cc\n"
      "\n# a help\n# type: string\n# default:\n--alpha=\n"
      "\n# z help\n# type: int32\n# default: 1\n--zeta=2\n" +
      kSeparator;
  EXPECT_EQ(expected, base::FormatFlagDump("prog", flags));
  EXPECT_TRUE(base::IsInDumpFlagsBlacklist("flagfile"));
  EXPECT_FALSE(base::IsInDumpFlagsBlacklist("flag_dump_file"));
}

TEST(FlagDumpTest, ShowsTheLibrarysFileNamesAndNoBuildPaths) {
  // A name found in the library's table takes the file listed there whatever path it came with, so
  // "v" yields base/logging.cc and not just logging.cc. Other names are stripped:
  // "./../tools/host.cc" loses both leading steps, and an absolute path keeps only what follows
  // its last slash.
  const std::vector<base::CommandLineFlagInfo> dumped = base::FlagsForDump({
      Flag("fromenv", "string", "", "", "", "/build/gflags-x/src/gflags.cc"),
      Flag("helpxml", "bool", "", "false", "false",
           "/build/gflags-x/src/gflags_reporting.cc"),
      Flag("tab_completion_word", "string", "", "", "",
           "/build/gflags-x/src/gflags_completions.cc"),
      Flag("tab_completion_columns", "int32", "", "80", "80",
           "/build/gflags-x/src/gflags_completions.cc"),
      Flag("codec", "string", "", "lzo", "lzo",
           "../../../../file/sstable/internal/sstable_builder.cc"),
      Flag("v", "int32", "", "-1", "-1", "/home/me/src/base/logging.cc"),
      Flag("host_flag", "int32", "", "1", "1", "./../tools/host.cc"),
      Flag("abs_flag", "int32", "", "1", "1", "/home/me/src/main.cc"),
  });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : dumped) got.emplace_back(f.name, f.filename);
  // Eight flags go in and six come out, since both completion flags are dropped. The order is that
  // of the input, because sorting is left to FormatFlagDump.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"fromenv", "base/flags.cc"},
      {"helpxml", "base/flags_reporting.cc"},
      {"codec", "file/sstable/internal/sstable_builder.cc"},
      {"v", "base/logging.cc"},
      {"host_flag", "tools/host.cc"},
      {"abs_flag", "main.cc"},
  };
  EXPECT_EQ(expected, got);
}

TEST(FlagDumpTest, DumpsEveryRegisteredFlag) {
  base::SetBuildingEnv("target", "dump_test");
  // Kept in a local because DumpFlagsToFile clears the flag that holds the path.
  const std::string path = TempPath("flags_dump");
  FLAGS_flag_dump_file = path;
  // Makes the current value differ from the default of -1, so that swapping the two in the dump
  // would be noticed.
  FLAGS_v = 2;
  base::DumpFlagsToFile();
  FLAGS_v = -1;
  EXPECT_EQ("", FLAGS_flag_dump_file);
  const std::string dump = ReadFile(path);
  // Removed before the checks, so a failing ASSERT that leaves the test early does not leave the
  // file behind.
  unlink(path.c_str());

  EXPECT_EQ(0u, dump.find("# binary:dump_test\n\n" + kSeparator + "\n"));
  ASSERT_GE(dump.size(), kSeparator.size());
  EXPECT_EQ("\n" + kSeparator,
            dump.substr(dump.size() - kSeparator.size() - 1));
  EXPECT_NE(std::string::npos,
            dump.find("\n# LOG verbose level.\n# type: int32\n"
                      "# default: -1\n--v=2\n"));
  // The empty value shows that the flag was cleared before the registry was read.
  EXPECT_NE(std::string::npos,
            dump.find("\n# the file name to dump all flags currently used\n"
                      "# type: string\n# default:\n--flag_dump_file=\n"));
  EXPECT_NE(std::string::npos,
            dump.find("\n# type: bool\n# default: false\n--is_unit_test="));
  EXPECT_EQ(std::string::npos, dump.find("--flagfile="));
  // Group headers appear once per file, in byte order of the file names.
  std::vector<std::string> files;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    // 12 is the length of "# filename: ".
    if (line.compare(0, 12, "# filename: ") == 0) files.push_back(line);
  }
  ASSERT_GE(files.size(), 2u);
  // The strict comparison fails on a repeated header as well as on a wrong order.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1], files[i]);
  for (const std::string& file : files) {
    EXPECT_EQ(std::string::npos, file.find("/build/")) << file;
    EXPECT_EQ(std::string::npos, file.find("../")) << file;
  }
  EXPECT_NE(std::string::npos, dump.find("# filename: base/flags.cc\n"));
  EXPECT_NE(std::string::npos,
            dump.find("# filename: base/flags_reporting.cc\n"));
  EXPECT_NE(std::string::npos, dump.find("--undefok="));
  EXPECT_NE(std::string::npos, dump.find("--helpxml="));
  EXPECT_EQ(std::string::npos, dump.find("tab_completion"));
}

}  // namespace
