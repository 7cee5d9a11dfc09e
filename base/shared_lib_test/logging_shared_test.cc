// Logging through the shared library libsstable.so (not the objects linked
// into the program): the default line header and the FATAL trace.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "base/logging.h"

namespace {

TEST(SharedLibraryLoggingTest, SymbolsComeFromTheSharedLibrary) {
  Dl_info info;
  // dladdr returns 0 when the address lies in no loaded object, so info is read only once this has
  // passed.
  ASSERT_NE(0,
            dladdr(reinterpret_cast<void*>(&logging::SetMinLogLevel), &info));
  EXPECT_NE(nullptr, strstr(info.dli_fname, "libsstable.so")) << info.dli_fname;
}

TEST(SharedLibraryLoggingTest, WarningHasDefaultHeader) {
  testing::internal::CaptureStderr();
  LOG(WARNING) << "text";
  // Names the line of the LOG statement directly above; a line put between the two breaks the
  // expected header.
  const int line = __LINE__ - 1;
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string tid = std::to_string(syscall(SYS_gettid));
  std::regex header("\\[" + tid + ":[0-9]{4}/[0-9]{6}:WARNING:(.*)\\(" +
                    std::to_string(line) + "\\)\\] text\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(err, match, header)) << err;
  // The path is captured and compared as plain text, since its dots would act as wildcards inside
  // the pattern.
  EXPECT_EQ(__FILE__, match[1].str());
}

TEST(SharedLibraryLoggingDeathTest, FatalTraceNamesLibraryFunctions) {
  // The statement runs in a child process that must die by SIGTRAP; the pattern is searched for
  // within its stderr.
  EXPECT_EXIT(
      { LOG(FATAL) << "bye"; }, testing::KilledBySignal(SIGTRAP),
      "\\] bye\nBacktrace:\n\t.*logging::LogMessage::~LogMessage\\(\\)");
}

}  // namespace
