// Failure reporting and log routing of the extended C interface: sst_free,
// the failure reasons and codes, and sst_set_log_handler.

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

// Installs the routing handler unless it is the one installed; the one it
// takes the place of (the host's) is chained, so it keeps receiving every
// line. Only sst_set_log_handler installs it: no other call touches the
// host's handler.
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
  if (status.IsInvalidArgument()) return SST_INVALID_ARGUMENT;
  return SST_IO_ERROR;
}

bool Fail(char** errptr, const std::string& reason, int code) {
  SetErrorText(errptr, reason, code);
  return false;
}

bool Fail(char** errptr, const Status& status) {
  SetErrorText(errptr, status.message(), CodeOf(status));
  return false;
}

char* MallocCopy(const char* data, size_t length) {
  char* copy = static_cast<char*>(malloc(length == 0 ? 1 : length));
  CHECK(copy != nullptr) << "out of memory copying " << length << " bytes";
  if (length > 0) memcpy(copy, data, length);
  return copy;
}

char* PackItems(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  const size_t header = (items.size() + 1) * sizeof(uint64_t);
  size_t size = header;
  for (const std::string& item : items) size += item.size();
  char* out = static_cast<char*>(malloc(size));
  CHECK(out != nullptr) << "out of memory for " << size << " bytes";
  uint64_t offset = header;
  for (size_t i = 0; i < items.size(); ++i) {
    memcpy(out + i * sizeof(uint64_t), &offset, sizeof(offset));
    memcpy(out + offset, items[i].data(), items[i].size());
    offset += items[i].size();
  }
  memcpy(out + items.size() * sizeof(uint64_t), &offset, sizeof(offset));
  return out;
}

bool UnpackItems(const char* data, const uint64_t* offsets, size_t count,
                 std::vector<std::string>* items, std::string* reason) {
  items->clear();
  if (count == 0) return true;
  if (data == nullptr || offsets == nullptr) {
    *reason = "no data or offsets";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (offsets[i] > offsets[i + 1]) {
      *reason = "offsets out of order";
      return false;
    }
    items->emplace_back(data + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return true;
}

}  // namespace cext
}  // namespace sstable
}  // namespace file

extern "C" {

void sst_free(void* ptr) { free(ptr); }

int sst_last_error_code(void) { return file::sstable::cext::tls_error_code; }

void sst_set_log_handler(sst_log_fn fn, void* arg, int min_severity) {
  using file::sstable::cext::HandleLogMessage;
  // The default route needs no handler: none is installed for it.
  if (fn != nullptr || min_severity > 0) file::sstable::cext::InstallHandler();
  file::sstable::cext::g_route.fn = fn;
  file::sstable::cext::g_route.arg = arg;
  file::sstable::cext::g_route.min_severity = min_severity;
  if (logging::GetLogMessageHandler() != &HandleLogMessage) return;
  // Lines below the minimum go nowhere, unless a host handler is chained
  // (it sees every line): then the logging layer need not build them.
  const bool chained = file::sstable::cext::g_chained.load() != nullptr;
  logging::SetLogMessageHandler(&HandleLogMessage, chained ? 0 : min_severity);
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

char* sst_get_flag_type(const char* name, char** errptr) {
  gflags::CommandLineFlagInfo info;
  if (name == nullptr || !gflags::GetCommandLineFlagInfo(name, &info)) {
    file::sstable::cext::SetErrorText(
        errptr, std::string("unknown flag ") + (name ? name : "(null)"));
    return nullptr;
  }
  return file::sstable::cext::MallocCopy(info.type.c_str(),
                                         info.type.size() + 1);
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
