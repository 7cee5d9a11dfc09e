// Failure reporting and log routing of the extended C interface: sst_free,
// sst_set_log_handler and the CallScope that turns the log lines of a
// failed call into its reason.

#include <gflags/gflags.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/logging.h"
#include "file/sstable/internal/sstable_extern_internal.h"

namespace file {
namespace sstable {
namespace cext {
namespace {

// Where routed lines go; set by the host before other threads log.
struct LogRoute {
  sst_log_fn fn = nullptr;
  void* arg = nullptr;
  int min_severity = 0;
};
LogRoute g_route;

// The collection of the CallScope active on this thread, if any.
thread_local std::string* tls_lines = nullptr;

// The code of the last failure reported on this thread.
thread_local int tls_error_code = SST_OK;

// The text of a log line without its "[...] " header and its line end.
base::StringPiece LineText(const std::string& line) {
  size_t begin = 0;
  if (!line.empty() && line[0] == '[') {
    const size_t end = line.find("] ");
    if (end != std::string::npos) begin = end + 2;
  }
  size_t stop = line.size();
  while (stop > begin && line[stop - 1] == '\n') --stop;
  return base::StringPiece(line.data() + begin, stop - begin);
}

// The handler that was installed before the library's (the host's): every
// line is passed on to it, so installing the library's never silences it.
std::atomic<logging::LogMessageHandlerFunction> g_chained{nullptr};

bool HandleLogMessage(int severity, const std::string& line) {
  const base::StringPiece text = LineText(line);
  bool consumed = false;
  if (severity < logging::LOG_FATAL) {  // FATAL must end the process
    if (tls_lines != nullptr && severity >= logging::LOG_WARNING) {
      if (!tls_lines->empty()) tls_lines->append("; ");
      tls_lines->append(text.data(), text.size());
    }
    if (severity < g_route.min_severity) {
      consumed = true;  // dropped from the library's own log
    } else if (g_route.fn != nullptr) {
      g_route.fn(g_route.arg, severity, text.data(), text.size());
      consumed = true;
    }
  }
  const logging::LogMessageHandlerFunction chained = g_chained.load();
  if (chained != nullptr && chained(severity, line)) return true;
  return consumed;
}

std::mutex g_install_mu;

// Installs the library's handler unless it is the one installed; the one
// it replaces (the host's, set at any time) is chained.
void InstallHandler() {
  if (logging::GetLogMessageHandler() == &HandleLogMessage) return;
  std::lock_guard<std::mutex> lock(g_install_mu);
  const logging::LogMessageHandlerFunction current =
      logging::GetLogMessageHandler();
  if (current == &HandleLogMessage) return;
  g_chained.store(current);
  logging::SetLogMessageHandler(&HandleLogMessage);
}

}  // namespace

CallScope::CallScope() : saved_(tls_lines) {
  InstallHandler();
  if (saved_ == nullptr) tls_lines = &lines_;
}

CallScope::~CallScope() {
  if (saved_ == nullptr) tls_lines = nullptr;
}

bool CallScope::Fail(char** errptr, const std::string& what, int code) {
  std::string reason = what;
  const std::string& lines = saved_ == nullptr ? lines_ : *saved_;
  if (!lines.empty()) reason += (reason.empty() ? "" : ": ") + lines;
  SetErrorText(errptr, reason, code);
  return false;
}

void SetErrorText(char** errptr, const std::string& reason, int code) {
  tls_error_code = code;
  if (errptr == nullptr) return;
  free(*errptr);
  *errptr = MallocCopy(reason.c_str(), reason.size() + 1);
}

int CodeOf(const Status& status) {
  if (status.ok()) return SST_OK;
  if (status.IsNotFound()) return SST_NOT_FOUND;
  if (status.IsCorruption()) return SST_CORRUPTION;
  return SST_IO_ERROR;
}

char* MallocCopy(const char* data, size_t length) {
  char* copy = static_cast<char*>(malloc(length == 0 ? 1 : length));
  CHECK(copy != nullptr) << "out of memory copying " << length << " bytes";
  if (length > 0) memcpy(copy, data, length);
  return copy;
}

}  // namespace cext
}  // namespace sstable
}  // namespace file

extern "C" {

void sst_free(void* ptr) { free(ptr); }

int sst_last_error_code(void) { return file::sstable::cext::tls_error_code; }

void sst_set_log_handler(sst_log_fn fn, void* arg, int min_severity) {
  file::sstable::cext::InstallHandler();
  file::sstable::cext::g_route.fn = fn;
  file::sstable::cext::g_route.arg = arg;
  file::sstable::cext::g_route.min_severity = min_severity;
}

bool sst_set_flag(const char* name, const char* value, char** errptr) {
  if (name == nullptr || value == nullptr) {
    file::sstable::cext::SetErrorText(errptr, "null flag name or value");
    return false;
  }
  if (gflags::SetCommandLineOption(name, value).empty()) {
    file::sstable::cext::SetErrorText(
        errptr, std::string("cannot set flag ") + name + " to " + value);
    return false;
  }
  return true;
}

char* sst_get_flag(const char* name, char** errptr) {
  std::string value;
  if (name == nullptr || !gflags::GetCommandLineOption(name, &value)) {
    file::sstable::cext::SetErrorText(
        errptr, std::string("unknown flag ") + (name ? name : "(null)"));
    return nullptr;
  }
  return file::sstable::cext::MallocCopy(value.c_str(), value.size() + 1);
}

}  // extern "C"
