/*
 * Runs the flag entry points end to end, including the help, version and dump flags that end the
 * process. Such calls run in EXPECT_EXIT child processes, and their results come back through the
 * exit status and through files the parent reads afterwards. Parses that are expected to return
 * run in the test process itself under a FlagSaver, so changed values do not leak into later
 * tests.
 */
#include "base/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/flags_reporting.h"
#include "base/logging.h"
#include "base/test_util.h"
#include "base/version.h"

// The name, the default 7 and the help text are matched literally in the expected dump below.
DEFINE_int32(flags_test_number, 7, "a number used by the flags test");

namespace {

using base::testing_util::ReadFile;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Parses the given arguments with base::ParseCommandLineFlags, writing
// standard output to stdout_path.
void ParseWithStdout(std::vector<std::string> args,
                     const std::string& stdout_path) {
  // Status 3 keeps a failed redirection apart from the status 0 the callers expect.
  if (freopen(stdout_path.c_str(), "w", stdout) == nullptr) _exit(3);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay alive and unchanged in number while
  // argv is in use.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  int argc = static_cast<int>(argv.size());
  char** argvp = argv.data();
  base::ParseCommandLineFlags(&argc, &argvp, true);
  // Reached only when no flag has ended the process during the parse.
  fflush(stdout);
}

// Supplies the "target" and "builder" entries and two file names of its own. The files are removed
// before each test as well as after it, so leftovers of an aborted run cannot pass for new output.
class HelpFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    base::SetBuildingEnv("target", "flags_test");
    base::SetBuildingEnv("builder", "ci");
    // Built before EXPECT_EXIT forks, so parent and child agree on the name although their process
    // ids differ.
    out_ = testing::TempDir() + "flags_test_out" + std::to_string(getpid());
    dump_ = testing::TempDir() + "flags_test_dump" + std::to_string(getpid());
    unlink(out_.c_str());
    unlink(dump_.c_str());
  }
  void TearDown() override {
    unlink(out_.c_str());
    unlink(dump_.c_str());
  }
  std::string out_, dump_;
};

TEST_F(HelpFlagsTest, VersionWinsOverFlagDump) {
  EXPECT_EXIT(
      ParseWithStdout({"prog", "--version", "--flag_dump_file=" + dump_}, out_),
      testing::ExitedWithCode(0), "");
  // The build line expected here is that of a build without NDEBUG.
  EXPECT_EQ(
      "builder : ci\n"
      "target  : flags_test\n"
      "Debug build (NDEBUG not #defined)\n\n",
      ReadFile(out_));
  // The dump is the else branch of the version check, so it is not reached.
  EXPECT_FALSE(Exists(dump_));
}

TEST_F(HelpFlagsTest, FlagDumpWritesFileAndExits) {
  EXPECT_EXIT(
      ParseWithStdout(
          {"prog", "--flag_dump_file=" + dump_, "--flags_test_number=9"}, out_),
      testing::ExitedWithCode(0), "");
  const std::string dump = ReadFile(dump_);
  EXPECT_EQ(0u, dump.find("# binary:flags_test\n\n"));
  // The number flag comes after the dump flag in the arguments, yet its new value 9 appears: the
  // dump is written once all arguments are parsed.
  EXPECT_NE(std::string::npos,
            dump.find("\n# a number used by the flags test\n# type: int32\n"
                      "# default: 7\n--flags_test_number=9\n"));
  EXPECT_NE(std::string::npos, dump.find("--flag_dump_file=\n"));
  EXPECT_EQ("", ReadFile(out_));
}

TEST_F(HelpFlagsTest, GflagsHelpExitsWithSuccess) {
  // gflags itself passes 1 after a help output; status 0 shows that the replaced exit function was
  // in use.
  EXPECT_EXIT(ParseWithStdout({"prog", "--helpmatch=flags_test"}, out_),
              testing::ExitedWithCode(0), "");
  EXPECT_NE(std::string::npos, ReadFile(out_).find("flags_test_number"));
}

TEST_F(HelpFlagsTest, NoHelpFlagParsesAndReturns) {
  std::vector<std::string> args = {"prog", "--flags_test_number=11", "rest"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  int argc = 3;
  char** argvp = argv.data();
  base::FlagSaver saver;
  base::ParseCommandLineFlags(&argc, &argvp, true);
  EXPECT_EQ(11, FLAGS_flags_test_number);
  // Only the program name and "rest" remain. They are read through argvp, since the parser is
  // handed its address and may move it.
  ASSERT_EQ(2, argc);
  EXPECT_STREQ("rest", argvp[1]);
}

TEST_F(HelpFlagsTest, ReadFlagsFromStringRunsTheDump) {
  EXPECT_EXIT(base::ReadFlagsFromString("--flag_dump_file=" + dump_ + "\n",
                                        "prog", true),
              testing::ExitedWithCode(0), "");
  EXPECT_EQ(0u, ReadFile(dump_).find("# binary:flags_test\n\n"));
  base::FlagSaver saver;
  EXPECT_TRUE(
      base::ReadFlagsFromString("--flags_test_number=5\n", "prog", false));
  EXPECT_EQ(5, FLAGS_flags_test_number);
}

TEST_F(HelpFlagsTest, ReadFlagsFromStringHelpExitsWithSuccess) {
  // Help ends the process even though the last argument asks for errors not to be fatal.
  for (const char* text :
       {"--helpshort\n", "--help\n", "--helpmatch=flags_test\n"}) {
    EXPECT_EXIT(
        {
          if (freopen(out_.c_str(), "w", stdout) == nullptr) _exit(3);
          base::ReadFlagsFromString(text, "prog", false);
        },
        testing::ExitedWithCode(0), "")
        << text;
  }
  // A fatal parse error still ends with status 1.
  EXPECT_EXIT(
      base::ReadFlagsFromString("--flags_test_number=abc\n", "prog", true),
      testing::ExitedWithCode(1), "flags_test_number");
}

TEST(FlagsForwardingTest, SetGetAndSaver) {
  {
    // The inner block exists for this object: its destructor restores the flags, which the check
    // of FLAGS_v after the block relies on.
    base::FlagSaver saver;
    EXPECT_FALSE(base::SetCommandLineOption("v", "4").empty());
    EXPECT_EQ(4, FLAGS_v);
    std::string value;
    ASSERT_TRUE(base::GetCommandLineOption("v", &value));
    EXPECT_EQ("4", value);
    // An empty result means that nothing was set, here because the name is unknown.
    EXPECT_TRUE(base::SetCommandLineOption("no_such_flag", "1").empty());
  }
  EXPECT_EQ(-1, FLAGS_v);
  base::CommandLineFlagInfo info =
      base::GetCommandLineFlagInfoOrDie("enable_addition_info_business_id");
  EXPECT_EQ("bool", info.type);
  EXPECT_EQ("true", info.default_value);
  EXPECT_EQ("whether enable add business id in log", info.description);
}

}  // namespace
