// The extended C interface and a host's own log message handler: no call
// replaces the handler, which keeps receiving the library's lines after
// failed calls and while sst_set_log_handler routes them, and failed calls
// carry the library's reason for their failure.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable_c_ext.h"
#include "gtest/gtest.h"

namespace {

std::vector<std::string> g_host_lines;
std::vector<std::string> g_routed_lines;

bool HostHandler(int severity, const std::string& line) {
  if (severity >= logging::LOG_WARNING) g_host_lines.push_back(line);
  return true;  // consumed: nothing reaches standard error
}

bool OtherHostHandler(int severity, const std::string& line) {
  return HostHandler(severity, "other: " + line);
}

void RouteLine(void* /*arg*/, int /*severity*/, const char* text,
               size_t length) {
  g_routed_lines.emplace_back(text, length);
}

// Number of `lines` that contain `part`.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) ++n;
  }
  return n;
}

class ExternLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    junk_.reset(new file::sstable::testing::TempFile("not a table at all"));
    g_host_lines.clear();
    g_routed_lines.clear();
    logging::SetLogMessageHandler(&HostHandler);
  }
  void TearDown() override {
    sst_set_log_handler(nullptr, nullptr, 0);
    logging::SetLogMessageHandler(nullptr);
  }

  // Opens the junk file through the C interface: fails with a reason that
  // names the file and the damaged part.
  void FailedOpen() {
    char* err = nullptr;
    EXPECT_EQ(nullptr, sst_open(junk_->path().c_str(), false, &err));
    ASSERT_NE(nullptr, err);
    EXPECT_NE(std::string::npos,
              std::string(err).find(junk_->path() + ": trailer"))
        << err;
    EXPECT_EQ(SST_CORRUPTION, sst_last_error_code());
    sst_free(err);
  }

  std::unique_ptr<file::sstable::testing::TempFile> junk_;
};

// Calls that build, refuse, open and fail leave the host's handler in
// place, whenever the host set it.
TEST_F(ExternLogTest, CallsNeverReplaceTheHostHandler) {
  const std::string out = ::testing::TempDir() + "/extern_log_test.sst";
  const std::vector<std::function<void(char**)>> calls = {
      [&](char** err) {
        sst_builder_t* b = sst_builder_create(out.c_str(), nullptr, err);
        sst_builder_add(b, "k", 1, "v", 1, err);
        sst_builder_add_metadata(b, "sstable.foo", 11, "1", 1, err);
        sst_builder_finish(b, err);
        sst_builder_destroy(b);
      },
      [&](char** err) { sst_close(sst_open(out.c_str(), false, err)); },
      [&](char** err) { sst_open(junk_->path().c_str(), false, err); },
      [&](char** err) { sst_open("/nonexistent/x*", false, err); },
      [&](char** err) {
        sst_builder_t* b = sst_builder_create("/nonexistent/d/t", nullptr, err);
        sst_builder_add(b, "k", 1, "v", 1, err);
        sst_builder_finish(b, err);  // fails: no such directory
        sst_builder_destroy(b);
      },
  };
  for (const auto& handler : {&HostHandler, &OtherHostHandler}) {
    logging::SetLogMessageHandler(handler);
    for (size_t i = 0; i < calls.size(); ++i) {
      char* err = nullptr;
      calls[i](&err);
      sst_free(err);
      EXPECT_EQ(handler, logging::GetLogMessageHandler()) << "call " << i;
    }
  }
  remove(out.c_str());
}

TEST_F(ExternLogTest, HostHandlerSeesLinesOfFailedCallsAndAfter) {
  FailedOpen();
  EXPECT_EQ(1, Count(g_host_lines, "Read file trailer failed"));
  LOG(WARNING) << "after the call";
  EXPECT_EQ(1, Count(g_host_lines, "after the call"));
}

TEST_F(ExternLogTest, HostHandlerSeesLinesWhileRouted) {
  sst_set_log_handler(&RouteLine, nullptr, logging::LOG_WARNING);
  FailedOpen();
  EXPECT_EQ(1, Count(g_host_lines, "Read file trailer failed"));
  EXPECT_EQ(1, Count(g_routed_lines, "Read file trailer failed"));
  sst_set_log_handler(nullptr, nullptr, 0);
  LOG(WARNING) << "after the route";
  EXPECT_EQ(1, Count(g_host_lines, "after the route"));
  EXPECT_EQ(0, Count(g_routed_lines, "after the route"));
}

// A handler the host sets after the library's takes over; later calls still
// carry their reasons and pass their lines to it.
TEST_F(ExternLogTest, HandlerSetLaterIsKept) {
  FailedOpen();
  logging::SetLogMessageHandler(&OtherHostHandler);
  g_host_lines.clear();
  FailedOpen();
  LOG(WARNING) << "later";
  EXPECT_EQ(1, Count(g_host_lines, "Read file trailer failed"));
  EXPECT_EQ(1, Count(g_host_lines, "later"));
  EXPECT_EQ(static_cast<int>(g_host_lines.size()),
            Count(g_host_lines, "other: "));
}

// The minimum of sst_set_log_handler is the logging layer's too: with no
// host handler to pass lines on to, a line below it is not even built (its
// streamed operands are not evaluated); a host handler found when the
// routing is set takes every line, so then every line is built.
TEST(ExternLogFloorTest, LinesBelowTheMinimumAreNotBuilt) {
  logging::SetLogMessageHandler(nullptr);
  g_host_lines.clear();
  g_routed_lines.clear();
  int built = 0;
  auto operand = [&built]() {
    ++built;
    return "line";
  };
  sst_set_log_handler(nullptr, nullptr, logging::LOG_ERROR);
  LOG(INFO) << operand();
  LOG(WARNING) << operand();
  EXPECT_EQ(0, built);
  sst_set_log_handler(&RouteLine, nullptr, logging::LOG_WARNING);
  LOG(INFO) << operand();
  EXPECT_EQ(0, built);
  LOG(WARNING) << operand();
  EXPECT_EQ(1, built);
  EXPECT_EQ(1, Count(g_routed_lines, "line"));
  sst_set_log_handler(nullptr, nullptr, 0);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << operand();  // the default log takes it
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(2, built);

  logging::SetLogMessageHandler(nullptr);
  logging::SetLogMessageHandler(&HostHandler);
  sst_set_log_handler(nullptr, nullptr, logging::LOG_ERROR);
  LOG(WARNING) << operand();
  EXPECT_EQ(3, built);
  EXPECT_EQ(1, Count(g_host_lines, "line"));
  sst_set_log_handler(nullptr, nullptr, 0);
  logging::SetLogMessageHandler(nullptr);
}

}  // namespace
