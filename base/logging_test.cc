/*
 * Checks the log statements through their visible results. Most tests install RecordMessage, which
 * stores each line in the fixture's messages_ and consumes it, so even FATAL lines return; others
 * capture standard error or read the log file back. Expected headers are rebuilt from the clock,
 * the thread id and __LINE__. Since the logging settings are global, the LoggingTest fixture
 * resets them after each test, while the death tests change them only inside child processes. One
 * object logs during static initialisation, and a later test inspects its line.
 */
#include "base/logging.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/debug_util.h"
#include "base/test_util.h"

namespace {

// Points at the running fixture's messages_ and is null between tests, so RecordMessage may be
// installed only while a LoggingTest runs. Access is not locked: tests that record must not log
// from two threads at once.
std::vector<std::pair<int, std::string> >* g_messages = nullptr;

// Records every message and consumes it.
bool RecordMessage(int severity, const std::string& str) {
  g_messages->emplace_back(severity, str);
  return true;
}

using base::testing_util::ReadFile;

// The local time as the header prints it, with strftime.
std::string Stamp(const char* format) {
  // Has a resolution of one second, so callers take the stamp again after logging and retry when
  // it has changed.
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof(buf), format, &local);
  return buf;
}

// Uses the same system call as the header, so both show the kernel's thread number.
std::string Tid() { return std::to_string(syscall(SYS_gettid)); }

// The end of the header for a statement on the given line. Callers pass __LINE__ - 1, so that line
// must stay directly below the log statement.
std::string Where(int line) {
  return std::string(__FILE__) + "(" + std::to_string(line) + ")] ";
}

// Logs from a static initialiser that runs before ordinary ones, as the
// object registry's registrations do; the message is recorded for a test.
std::string* EarlyMessage() {
  // Being local to the function, the string is constructed on first use, which here comes before
  // the file's ordinary globals are set up.
  static std::string message;
  return &message;
}

bool RecordEarly(int, const std::string& str) {
  *EarlyMessage() = str;
  return true;
}

// Its constructor logs while static initialisation is still going on. The handler is set first so
// that the INFO line lands in EarlyMessage, and removed last so that later lines take the normal
// route. The VLOG statement is skipped because FLAGS_v is -1.
struct EarlyLogger {
  EarlyLogger() {
    logging::SetLogMessageHandler(RecordEarly);
    VLOG(1) << "verbose";
    LOG(INFO) << "early v=" << FLAGS_v;
    logging::SetLogMessageHandler(nullptr);
  }
};
// 101 is the earliest priority open to programs, as lower ones are reserved for the
// implementation.
EarlyLogger early_logger __attribute__((init_priority(101)));

// Restores the start values of every logging setting after each test.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override { g_messages = &messages_; }
  void TearDown() override {
    logging::SetLogItems(false, true, true, true, false);
    logging::SetMinLogLevel(0);
    logging::SetLogFilterPrefix(nullptr);
    // The one-argument form also puts the severity floor back to 0, which DroppedLinesAreNotBuilt
    // raises.
    logging::SetLogMessageHandler(nullptr);
    logging::SetLogAssertHandler(nullptr);
    logging::SetLogReportHandler(nullptr);
    // Closes a log file that the test left open.
    logging::InitLogging(nullptr, logging::LOG_ONLY_TO_SYSTEM_DEBUG_LOG,
                         logging::LOCK_LOG_FILE,
                         logging::APPEND_TO_OLD_LOG_FILE);
    // Clears only the calling thread's id, which is enough because no test sets one on another
    // thread.
    logging::LogAdditionInfo::GetInstance()->RemoveBusinessIDByThread();
    FLAGS_enable_addition_info_business_id = true;
    FLAGS_v = -1;
    // Comes after the handler is removed, so no line can reach RecordMessage with a null pointer.
    g_messages = nullptr;
  }

  // Text of the only recorded message.
  std::string Only() {
    // A wrong count fails the test without stopping it, so the empty case below must not index the
    // vector.
    EXPECT_EQ(1u, messages_.size());
    return messages_.empty() ? "" : messages_[0].second;
  }

  std::vector<std::pair<int, std::string> > messages_;
};

// Compares the complete line, which pins the default items, their order and the separators.
TEST_F(LoggingTest, DefaultHeaderOnStandardError) {
  // Retried when the second changes between the log call and the stamp.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string before = Stamp("%m%d/%H%M%S");
    testing::internal::CaptureStderr();
    LOG(WARNING) << "x";
    const int line = __LINE__ - 1;
    const std::string err = testing::internal::GetCapturedStderr();
    // The line may carry either second, so this attempt proves nothing and is repeated.
    if (Stamp("%m%d/%H%M%S") != before) continue;
    EXPECT_EQ("[" + Tid() + ":" + before + ":WARNING:" + Where(line) + "x\n",
              err);
    return;
  }
  FAIL() << "clock kept changing";
}

// Each case turns on another set of items and expects the start of the line up to the severity.
// The file, line and text are the same for all cases.
TEST_F(LoggingTest, HeaderItemsFollowSwitches) {
  logging::SetLogMessageHandler(RecordMessage);
  struct Case {
    bool pid, tid, date, time, tick;
    std::string prefix;  // expected start; tick count checked separately
  };
  const std::string pid = std::to_string(getpid());
  for (int attempt = 0; attempt < 3; ++attempt) {
    messages_.clear();
    const std::string date = Stamp("%m%d"), hms = Stamp("%H%M%S");
    const Case cases[] = {
        {false, false, true, false, false, "[" + date + "INFO:"},
        {false, false, false, true, false, "[" + hms + ":INFO:"},
        {true, true, false, false, false, "[" + pid + ":" + Tid() + ":INFO:"},
        {false, false, false, false, false, "[INFO:"},
        {true, false, true, true, false,
         "[" + pid + ":" + date + "/" + hms + ":INFO:"},
    };
    int line = 0;
    for (const Case& c : cases) {
      logging::SetLogItems(c.pid, c.tid, c.date, c.time, c.tick);
      LOG(INFO) << "m";
      // One statement serves all the cases, so a single line number holds for every recorded
      // message.
      line = __LINE__ - 1;
    }
    if (Stamp("%m%d%H%M%S") != date + hms) continue;
    // Stops here on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(arraysize(cases), messages_.size());
    for (size_t i = 0; i < arraysize(cases); ++i) {
      EXPECT_EQ(cases[i].prefix + Where(line) + "m\n", messages_[i].second);
    }
    return;
  }
  FAIL() << "clock kept changing";
}

// The digits vary, so only their count is checked: '[' is at 0, the six digits at 1 to 6, and the
// fixed part starts at 7.
TEST_F(LoggingTest, TickCountIsSixDigitsAndFillStaysZero) {
  logging::SetLogMessageHandler(RecordMessage);
  logging::SetLogItems(false, false, false, false, true);
  // Prints 0007 rather than spaces and 7, because a header with a date, time or tick count sets
  // the stream's fill to '0'.
  LOG(INFO) << std::setw(4) << 7;
  const int line = __LINE__ - 1;
  const std::string msg = Only();
  ASSERT_GT(msg.size(), 7u);
  EXPECT_EQ('[', msg[0]);
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(isdigit(msg[i])) << msg;
  EXPECT_EQ(":INFO:" + Where(line) + "0007\n", msg.substr(7));
}

TEST_F(LoggingTest, FilterPrefixAppliesToInfoAndWarningOnly) {
  logging::SetLogFilterPrefix("abc");
  testing::internal::CaptureStderr();
  LOG(INFO) << "abcd";
  // Shorter than the filter, so it cannot start with it.
  LOG(INFO) << "ab";
  // Contains the filter, but not at the start of the text.
  LOG(WARNING) << "xabc";
  LOG(ERROR) << "zz";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("] abcd\n"));
  // The line end matters: "] ab" alone would also match the "abcd" line that must be present.
  EXPECT_EQ(std::string::npos, err.find("] ab\n"));
  EXPECT_EQ(std::string::npos, err.find("xabc"));
  EXPECT_NE(std::string::npos, err.find(":ERROR:"));
  EXPECT_NE(std::string::npos, err.find("] zz\n"));
}

TEST_F(LoggingTest, MinLogLevelDropsLowerSeverities) {
  logging::SetLogMessageHandler(RecordMessage);
  logging::SetMinLogLevel(logging::LOG_ERROR);
  EXPECT_EQ(logging::LOG_ERROR, logging::GetMinLogLevel());
  LOG(INFO) << "i";
  LOG(WARNING) << "w";
  LOG(ERROR) << "e";
  ASSERT_EQ(1u, messages_.size());
  EXPECT_EQ(logging::LOG_ERROR, messages_[0].first);
  // Above FATAL: a FATAL statement returns like any other.
  logging::SetMinLogLevel(5);
  // The macro tests the level before building a message, so no destructor runs and nothing traps.
  LOG(FATAL) << "f";
  EXPECT_EQ(1u, messages_.size());
}

// A line that no destination takes is not built: its streamed operands are
// not even evaluated, below the minimum level or below the floor declared
// with the message handler (FATAL excepted); the lines that are taken are
// built and delivered as before.
TEST_F(LoggingTest, DroppedLinesAreNotBuilt) {
  int built = 0;
  auto operand = [&built]() {
    ++built;
    return "x";
  };
  logging::SetLogMessageHandler(RecordMessage);
  logging::SetMinLogLevel(logging::LOG_ERROR);
  LOG(INFO) << operand();
  LOG(WARNING) << operand();
  LOG_IF(WARNING, true) << operand();
  PLOG(WARNING) << operand();
  // All four statements are below ERROR, so the macros skip them before operand() is called.
  EXPECT_EQ(0, built);
  LOG(ERROR) << operand();
  EXPECT_EQ(1, built);
  EXPECT_EQ(1u, messages_.size());

  logging::SetMinLogLevel(0);
  logging::SetLogMessageHandler(RecordMessage, logging::LOG_ERROR);
  LOG(WARNING) << operand();
  PLOG(INFO) << operand();
  // -1 >= -5 lets this pass the verbose test, so only the handler's floor of ERROR stops it.
  VLOG(-5) << operand();
  EXPECT_EQ(1, built);
  LOG(ERROR) << operand();
  LOG(FATAL) << operand();  // consumed by the handler: no trap
  // One call from the first part plus the ERROR and FATAL lines here.
  EXPECT_EQ(3, built);
  ASSERT_EQ(3u, messages_.size());
  EXPECT_EQ(logging::LOG_FATAL, messages_[2].first);
  // A handler installed without a floor takes every line again.
  logging::SetLogMessageHandler(RecordMessage);
  LOG(INFO) << operand();
  EXPECT_EQ(4, built);
  EXPECT_EQ(4u, messages_.size());
}

TEST_F(LoggingTest, FileDestinations) {
  const std::string path =
      testing::TempDir() + "logging_test_" + std::to_string(getpid()) + ".log";
  // Gives the file content whose disappearance shows that DELETE_OLD_LOG_FILE removed it.
  FILE* old = fopen(path.c_str(), "w");
  fputs("old\n", old);
  fclose(old);
  logging::InitLogging(path.c_str(), logging::LOG_ONLY_TO_FILE,
                       logging::LOCK_LOG_FILE, logging::DELETE_OLD_LOG_FILE);
  testing::internal::CaptureStderr();
  LOG(INFO) << "to-file";
  LOG(ERROR) << "to-both";
  std::string err = testing::internal::GetCapturedStderr();
  // The file is still open for logging, but each line is flushed as it is written, so it can be
  // read now.
  std::string file = ReadFile(path);
  EXPECT_EQ(std::string::npos, file.find("old"));
  EXPECT_NE(std::string::npos, file.find("] to-file\n"));
  EXPECT_NE(std::string::npos, file.find("] to-both\n"));
  EXPECT_EQ(std::string::npos, err.find("to-file"));
  EXPECT_NE(std::string::npos, err.find("] to-both\n"));

  // Both destinations, the heap lock, appending, reopening after close.
  logging::InitLogging(
      path.c_str(), logging::LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG,
      logging::DONT_LOCK_LOG_FILE, logging::APPEND_TO_OLD_LOG_FILE);
  // InitLogging has just opened the file, so the next line must reopen it. Append mode keeps
  // "to-file", which is checked below.
  logging::CloseLogFile();
  testing::internal::CaptureStderr();
  LOG(INFO) << "everywhere";
  err = testing::internal::GetCapturedStderr();
  file = ReadFile(path);
  EXPECT_NE(std::string::npos, file.find("] to-file\n"));
  EXPECT_NE(std::string::npos, file.find("] everywhere\n"));
  EXPECT_NE(std::string::npos, err.find("] everywhere\n"));

  // No destination: only ERROR and higher reach standard error.
  logging::InitLogging(path.c_str(), logging::LOG_NONE, logging::LOCK_LOG_FILE,
                       logging::APPEND_TO_OLD_LOG_FILE);
  testing::internal::CaptureStderr();
  LOG(WARNING) << "nowhere";
  LOG(ERROR) << "still";
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("nowhere"));
  EXPECT_NE(std::string::npos, err.find("] still\n"));
  EXPECT_EQ(std::string::npos, ReadFile(path).find("nowhere"));
  // The switch to LOG_NONE has already closed the handle on this file.
  unlink(path.c_str());
}

// Runs four threads of 200 lines under each of the two locks and expects 800 whole lines each
// time. A torn or merged line would fail the checks on its start and text or change the count.
TEST_F(LoggingTest, ConcurrentFileWritesKeepLinesWhole) {
  const std::string path = testing::TempDir() + "logging_threads_" +
                           std::to_string(getpid()) + ".log";
  const int kThreads = 4, kLines = 200;
  for (logging::LogLockingState lock :
       {logging::LOCK_LOG_FILE, logging::DONT_LOCK_LOG_FILE}) {
    // Both rounds use the same path, so the old file is deleted; otherwise the second round would
    // count 1600 lines.
    logging::InitLogging(path.c_str(), logging::LOG_ONLY_TO_FILE, lock,
                         logging::DELETE_OLD_LOG_FILE);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LOG(INFO) << "t" << t << " i" << i;
      });
    }
    for (auto& t : threads) t.join();
    // Done after the joins, because CloseLogFile takes no lock and must not run beside a writer.
    logging::CloseLogFile();
    std::istringstream lines(ReadFile(path));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      ASSERT_EQ('[', line[0]) << line;
      ASSERT_NE(std::string::npos, line.find(")] t")) << line;
    }
    EXPECT_EQ(kThreads * kLines, count);
  }
  unlink(path.c_str());
}

// Reads what early_logger stored before main. The exact ending shows that FLAGS_v already had its
// default value at that time.
TEST_F(LoggingTest, LogsBeforeOrdinaryStaticInitialisers) {
  const std::string& msg = *EarlyMessage();
  EXPECT_EQ('[', msg[0]) << msg;
  EXPECT_NE(std::string::npos, msg.find(":INFO:")) << msg;
  EXPECT_EQ(")] early v=-1\n", msg.substr(msg.find(")] "))) << msg;
}

// The directory does not exist, so fopen fails and the file part is skipped for each line. ERROR
// still reaches standard error, which does not depend on the file.
TEST_F(LoggingTest, UnopenableLogFileSkipsFileWrites) {
  logging::InitLogging("/nonexistent-dir/x.log", logging::LOG_ONLY_TO_FILE,
                       logging::LOCK_LOG_FILE, logging::APPEND_TO_OLD_LOG_FILE);
  testing::internal::CaptureStderr();
  LOG(INFO) << "lost";
  LOG(ERROR) << "kept";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("lost"));
  EXPECT_NE(std::string::npos, err.find("] kept\n"));
}

TEST_F(LoggingTest, UnnamedLogFileIsDebugLog) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  base::testing_util::ScratchDir dir;
  // The default name is relative, so the test moves to a scratch directory to keep debug.log out
  // of the starting one.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  logging::InitLogging(nullptr, logging::LOG_ONLY_TO_FILE,
                       logging::LOCK_LOG_FILE, logging::DELETE_OLD_LOG_FILE);
  LOG(INFO) << "unnamed";
  logging::CloseLogFile();
  EXPECT_NE(std::string::npos, ReadFile("debug.log").find("] unnamed\n"));
  // The working directory belongs to the whole process, so later tests need it put back.
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(LoggingTest, HandlersSeeCompleteMessages) {
  // The hooks are plain function pointers, so the lambdas cannot capture; these statics lead them
  // to the local vectors.
  static std::vector<std::string>* reports;
  static std::vector<std::string>* asserts;
  std::vector<std::string> report_texts, assert_texts;
  reports = &report_texts;
  asserts = &assert_texts;
  logging::SetLogReportHandler(
      [](const std::string& s) { reports->push_back(s); });
  logging::SetLogAssertHandler(
      [](const std::string& s) { asserts->push_back(s); });
  testing::internal::CaptureStderr();
  LOG(ERROR) << "plain error";
  LOG(ERROR_REPORT) << "reported";
  // Returns because the assert handler replaces the trap. Under a debugger the destructor breaks
  // before it looks at the handler.
  LOG(FATAL) << "asserted";
  const std::string err = testing::internal::GetCapturedStderr();
  // The count of one also shows that a plain ERROR line does not call the report handler.
  ASSERT_EQ(1u, report_texts.size());
  EXPECT_NE(std::string::npos, report_texts[0].find(":ERROR_REPORT:"));
  EXPECT_EQ("] reported\n",
            report_texts[0].substr(report_texts[0].size() - 11));
  ASSERT_EQ(1u, assert_texts.size());
  EXPECT_NE(std::string::npos,
            assert_texts[0].find("] asserted\nBacktrace:\n\t"));
  // The trace ends with a line end of its own and the destructor adds another.
  EXPECT_EQ("\n\n", assert_texts[0].substr(assert_texts[0].size() - 2));
  // What the handler saw is what was written.
  EXPECT_NE(std::string::npos, err.find(assert_texts[0]));
}

// The handler consumes the FATAL lines, so execution goes on past each failed check. Every failure
// is paired with its expected text in the same order, and the checks that hold must add nothing.
TEST_F(LoggingTest, CheckOpMessagesAndMixedSignComparisons) {
  logging::SetLogMessageHandler(RecordMessage);
  int x = 3, y = 4;
  uint64 big = 5;
  uint32 small = 6;
  std::vector<std::string> expected;
  CHECK_EQ(x, y);
  expected.push_back("Check failed: x == y (3 vs. 4)\n");
  // Text streamed by the caller follows the comparison text, as both go into the same stream.
  CHECK_NE(x, 3) << " more";
  expected.push_back("Check failed: x != 3 (3 vs. 3) more\n");
  CHECK_LT(y, x);
  expected.push_back("Check failed: y < x (4 vs. 3)\n");
  CHECK_LE(y, x);
  expected.push_back("Check failed: y <= x (4 vs. 3)\n");
  CHECK_GT(x, y);
  expected.push_back("Check failed: x > y (3 vs. 4)\n");
  CHECK_GE(big, small);
  expected.push_back("Check failed: big >= small (5 vs. 6)\n");
  // The operands differ in signedness, so both are widened to __int128 and compared as 5 and -5.
  CHECK_EQ(big, -5);
  expected.push_back("Check failed: big == -5 (5 vs. -5)\n");
  CHECK(x == y) << "why";
  expected.push_back("Check failed: x == y. why\n");
  // These hold: compared by value whatever the signedness.
  CHECK_LT(-1, 1u);
  // With the usual conversions -1 would become 4294967295 and the CHECK_LT above would fail.
  CHECK_EQ(big, 5);
  CHECK_GE(small, x);
  CHECK(x == 3);
  ASSERT_EQ(expected.size(), messages_.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(logging::LOG_FATAL, messages_[i].first);
    const std::string& msg = messages_[i].second;
    // Cuts out the text between the header and the trace; the + 1 below keeps the line end that
    // expected also has.
    const size_t start = msg.find("] ") + 2;
    const size_t end = msg.find("\nBacktrace:");
    ASSERT_NE(std::string::npos, end) << msg;
    EXPECT_EQ(expected[i], msg.substr(start, end + 1 - start));
  }
}

// If the macro expanded to an if, the else would belong to it and would not run when the outer
// condition is false. The for loop leaves the else to the outer if.
TEST_F(LoggingTest, CheckOpBindsNoElse) {
  bool took_else = false;
  if (false)
    CHECK_EQ(1, 2);
  else
    took_else = true;
  EXPECT_TRUE(took_else);
}

TEST_F(LoggingTest, VerboseLevels) {
  logging::SetLogMessageHandler(RecordMessage);
  int evaluated = 0;
  // Returns the count after adding one, so the printed number also shows how often it has run.
  auto touch = [&evaluated] { return ++evaluated; };
  VLOG(2) << touch();
  EXPECT_EQ(0, evaluated);
  EXPECT_TRUE(messages_.empty());
  FLAGS_v = 2;
  VLOG(2) << "on " << touch();
  VLOG(3) << "off " << touch();
  // VLOG(2) passes with 2 >= 2 and VLOG(3) does not, so only one operand was evaluated.
  EXPECT_EQ(1, evaluated);
  EXPECT_NE(std::string::npos, Only().find(":INFO:"));
  EXPECT_NE(std::string::npos, Only().find("] on 1\n"));
}

TEST_F(LoggingTest, BusinessIdPerThread) {
  logging::SetLogMessageHandler(RecordMessage);
  logging::LogAdditionInfo* info = logging::LogAdditionInfo::GetInstance();
  // The largest uint64 shows that all 64 bits survive the pointer-sized slot and are printed
  // unsigned.
  info->AddBusinessIDByThread(18446744073709551615ull);
  LOG(INFO) << "a";
  // A new thread starts with an empty slot, so "b" carries no id. It is joined before the next
  // line, so the recorded list is used by one thread at a time.
  std::thread other([] { LOG(INFO) << "b"; });
  other.join();
  FLAGS_enable_addition_info_business_id = false;
  LOG(INFO) << "c";
  FLAGS_enable_addition_info_business_id = true;
  // Storing 0 is the same as having no id, so "d" has no bid item.
  info->AddBusinessIDByThread(0);
  LOG(INFO) << "d";
  info->AddBusinessIDByThread(7);
  info->RemoveBusinessIDByThread();
  LOG(INFO) << "e";
  ASSERT_EQ(5u, messages_.size());
  EXPECT_NE(std::string::npos,
            messages_[0].second.find(")] [bid:18446744073709551615] a\n"));
  // The four lines lack the id for different reasons: another thread, the flag turned off, an id
  // of 0 and a removed id.
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(std::string::npos, messages_[i].second.find("[bid:"));
  }
}

TEST_F(LoggingTest, WideTextIsWrittenAsUtf8) {
  logging::SetLogMessageHandler(RecordMessage);
  // The characters need one, two, three and four bytes. U+1F600 becomes F0 9F 98 80, from the bit
  // groups 0, 0x1F, 0x18 and 0.
  const wchar_t* wide = L"h\u00e9\u20ac\U0001F600";
  // Uses both wide overloads, the pointer and the std::wstring one.
  LOG(INFO) << wide << "|" << std::wstring(L"\u00e9");
  EXPECT_NE(std::string::npos,
            Only().find("] h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80|\xC3\xA9\n"));
}

TEST_F(LoggingTest, ErrnoMessagesAndStrerror) {
  logging::SetLogMessageHandler(RecordMessage);
  // PLOG reads errno when the statement starts, so it must still hold this value there.
  errno = ENOENT;
  EXPECT_EQ(ENOENT, logging::GetLastSystemErrorCode());
  PLOG(ERROR) << "open x";
  EXPECT_NE(std::string::npos,
            Only().find("] open x: No such file or directory\n"));
  EXPECT_EQ("No such file or directory", logging::safe_strerror(ENOENT));
  EXPECT_EQ("Unknown error 123456", logging::safe_strerror(123456));
  // Room for four characters and the terminator.
  char small[5] = "zzzz";
  logging::safe_strerror_r(ENOENT, small, sizeof(small));
  EXPECT_STREQ("No s", small);
  logging::safe_strerror_r(ENOENT, nullptr, 10);  // ignored
  logging::safe_strerror_r(ENOENT, small, 0);     // ignored
  // The buffer is unchanged, so a length of 0 did not even write a terminator.
  EXPECT_STREQ("No s", small);
}

// Compares the exact bytes: RawLog adds no header, a line end is added only after the last
// character and only when missing, and empty text writes nothing.
TEST_F(LoggingTest, RawLogWritesBytesAndAddsMissingLineEnd) {
  struct Case {
    int level;
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {logging::LOG_INFO, "", ""},
      {logging::LOG_INFO, "a\n", "a\n"},
      {logging::LOG_WARNING, "b", "b\n"},
      {logging::LOG_INFO, "line1\nline2", "line1\nline2\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    logging::RawLog(c.level, c.message);
    EXPECT_EQ(c.written, testing::internal::GetCapturedStderr());
  }
  logging::SetMinLogLevel(logging::LOG_ERROR);
  testing::internal::CaptureStderr();
  logging::RawLog(logging::LOG_WARNING, "dropped");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Kept out of line so that it has its own frame, whose name the next test looks for in the trace.
__attribute__((noinline)) std::string TraceFromHere() {
  StackTrace trace;
  std::ostringstream out;
  trace.OutputToStream(&out);
  return out.str();
}

// Checks both ways of printing a trace: OutputToStream begins with a "Backtrace:" heading, while
// PrintBacktrace starts directly with a tab and writes one line for each address.
TEST_F(LoggingTest, StackTraceHasDemangledNames) {
  const std::string text = TraceFromHere();
  EXPECT_EQ(0u, text.find("Backtrace:\n\t")) << text;
  EXPECT_NE(std::string::npos,
            text.find("\t(anonymous namespace)::TraceFromHere() [0x"))
      << text;
  StackTrace trace;
  size_t count = 0;
  const void* const* addresses = trace.Addresses(&count);
  EXPECT_GT(count, 2u);
  EXPECT_LE(count, static_cast<size_t>(StackTrace::MAX_TRACES));
  EXPECT_NE(nullptr, addresses[0]);
  testing::internal::CaptureStderr();
  trace.PrintBacktrace();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("\t")) << err;
  EXPECT_EQ(static_cast<std::ptrdiff_t>(count),
            std::count(err.begin(), err.end(), '\n'));
}

// Expects that no debugger is attached, so it fails when the test itself is run under one.
TEST_F(LoggingTest, DebuggerProbes) {
  EXPECT_FALSE(DebugUtil::BeingDebugged());
  EXPECT_FALSE(DebugUtil::WaitForDebugger(0, true));
  // Records the ERROR line that the SpawnDebuggerOnProcess call below logs besides returning
  // false.
  logging::SetLogMessageHandler(RecordMessage);
  EXPECT_FALSE(DebugUtil::SpawnDebuggerOnProcess(1));
  EXPECT_NE(std::string::npos, Only().find(":ERROR:"));
  EXPECT_NE(std::string::npos,
            Only().find("] Not implemented reached in static bool "
                        "DebugUtil::SpawnDebuggerOnProcess(unsigned int)\n"));
}

// A failed check writes header, condition text and trace, then ends the
// process through the breakpoint trap.
TEST(LoggingDeathTest, FailedCheckTrapsWithTrace) {
  // The child process must die from SIGTRAP. The pattern follows the default header, and the trace
  // names ~LogMessage because it is taken inside that destructor.
  EXPECT_EXIT(
      { CHECK(1 == 2) << "boom"; }, testing::KilledBySignal(SIGTRAP),
      "^\\[[0-9]+:[0-9]{4}/[0-9]{6}:FATAL:[^\n]*logging_test\\.cc\\([0-9]+\\)"
      "\\] Check failed: 1 == 2\\. boom\nBacktrace:\n\t.*"
      "logging::LogMessage::~LogMessage\\(\\) \\[0x");
  int x = 3, y = 4;
  EXPECT_EXIT({ CHECK_EQ(x, y); }, testing::KilledBySignal(SIGTRAP),
              "\\] Check failed: x == y \\(3 vs\\. 4\\)\nBacktrace:\n\t");
  // Anchored at both ends, since RawLog writes neither a header nor a trace.
  EXPECT_EXIT(logging::RawLog(logging::LOG_FATAL, "raw fatal"),
              testing::KilledBySignal(SIGTRAP), "^raw fatal\n$");
}

// Returning true makes the LogMessage destructor stop before it reaches the trap.
bool ConsumeAll(int, const std::string&) { return true; }
// Simply returning is enough, because the destructor does not trap after an assert handler has
// run.
void IgnoreAssert(const std::string&) {}

// Each of these prevents the termination: the statement after runs.
TEST(LoggingDeathTest, FatalCanBeSurvived) {
  // Exit code 7 can only come from the _exit after the failed check. The line is still written, as
  // an assert handler replaces only the trap.
  EXPECT_EXIT(
      {
        logging::SetLogAssertHandler(IgnoreAssert);
        CHECK(false) << "survived";
        _exit(7);
      },
      testing::ExitedWithCode(7), "Check failed: false\\. survived\n");
  // Standard error must stay empty, because a consumed line goes to no destination.
  EXPECT_EXIT(
      {
        logging::SetLogMessageHandler(ConsumeAll);
        LOG(FATAL) << "consumed";
        _exit(7);
      },
      testing::ExitedWithCode(7), "^$");
  // Level 5 is above FATAL, so the statement is skipped and writes nothing.
  EXPECT_EXIT(
      {
        logging::SetMinLogLevel(5);
        LOG(FATAL) << "dropped";
        _exit(7);
      },
      testing::ExitedWithCode(7), "^$");
}

}  // namespace
