/*
 * Turns each log statement into one line of text and delivers it. A LogMessage constructor puts
 * the header into its stream, the caller streams the text, and the destructor offers the whole
 * line to the message handler, then the filter prefix, standard error and the log file; a FATAL
 * line then goes to the assert handler or the breakpoint trap. The settings are plain globals
 * changed without a lock, so they must be in place before other threads log. Writes to the log
 * file are made under the lock that lock_log_file selects.
 */
#include "base/logging.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>

#include "base/debug_util.h"
#include "base/mutex.h"

// At the default of -1, VLOG(0) and higher stay off, because VLOG asks for FLAGS_v >= n.
DEFINE_int32(v, -1, "LOG verbose level.");
DEFINE_bool(enable_addition_info_business_id, true,
            "whether enable add business id in log");

namespace logging {

// Every setting below is constant-initialised, so that logging works from
// static initialisers that run before this file's own.
const char* const log_severity_names[LOG_NUM_SEVERITIES] = {
    "INFO", "WARNING", "ERROR", "ERROR_REPORT", "FATAL"};

LoggingDestination logging_destination = LOG_ONLY_TO_SYSTEM_DEBUG_LOG;
int min_log_level = 0;
int log_message_handler_min_severity = 0;
LogLockingState lock_log_file = LOCK_LOG_FILE;
// A raw pointer needs no constructor before the first line is logged, and no destructor removes
// the string while code running at exit still logs.
std::string* log_file_name = nullptr;
FILE* log_file = nullptr;
std::string* log_filter_prefix = nullptr;
bool log_process_id = false;
bool log_thread_id = true;
bool log_date = true;
bool log_timestamp = true;
bool log_tickcount = false;
LogAssertHandlerFunction log_assert_handler = nullptr;
LogReportHandlerFunction log_report_handler = nullptr;
LogMessageHandlerFunction log_message_handler = nullptr;
base::Mutex* log_lock = nullptr;
// Also guards the creation of log_lock.
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_enable_dcheck = false;

namespace {

bool IsFileDestination(LoggingDestination dest) {
  return dest == LOG_ONLY_TO_FILE ||
         dest == LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG;
}

// Takes the lock chosen by lock_log_file; creates log_lock when missing.
void LockLogging() {
  if (lock_log_file == LOCK_LOG_FILE) {
    pthread_mutex_lock(&log_mutex);
    return;
  }
  if (log_lock == nullptr) {
    pthread_mutex_lock(&log_mutex);
    if (log_lock == nullptr) log_lock = new base::Mutex;
    pthread_mutex_unlock(&log_mutex);
  }
  log_lock->Lock();
}

// Reads lock_log_file again, so the setting must not change between LockLogging and this call, or
// the wrong lock is released.
void UnlockLogging() {
  if (lock_log_file == LOCK_LOG_FILE) {
    pthread_mutex_unlock(&log_mutex);
  } else {
    log_lock->Unlock();
  }
}

// Opens the log file for the file destinations when it is not open yet.
// Returns whether it is ready for writing.
bool InitializeLogFileHandle() {
  if (log_file != nullptr) return true;
  if (log_file_name == nullptr) log_file_name = new std::string("debug.log");
  if (!IsFileDestination(logging_destination)) return false;
  // A failed open leaves log_file null, so the next line for the file tries again.
  log_file = fopen(log_file_name->c_str(), "a");
  return log_file != nullptr;
}

// Writes all of [data, data + len) to file descriptor 2.
void WriteToStderr(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, data, len);
    // write may be interrupted or take only part of the data, hence the loop; on other errors the
    // rest is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= n;
  }
}

// Appends the UTF-8 form of one code point; invalid ones become U+FFFD.
void AppendUTF8(uint32 c, std::string* out) {
  // Surrogates are not code points of their own and UTF-8 ends at 0x10FFFF, so both cases are
  // replaced before a length is chosen.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC takes this branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give the bytes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Takes each wchar_t as one whole code point, so surrogate pairs are not joined. The reserve is
// exact for ASCII; other text makes the string grow.
std::string WideToUTF8(const wchar_t* wstr, size_t len) {
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    AppendUTF8(static_cast<uint32>(wstr[i]), &out);
  }
  return out;
}

}  // namespace

void InitLogging(const PathChar* new_log_file, LoggingDestination logging_dest,
                 LogLockingState lock_log, OldFileDeletionState delete_old) {
  g_enable_dcheck = true;
  // An open handle would keep InitializeLogFileHandle from opening the new name, so it is closed
  // before anything else changes.
  CloseLogFile();
  lock_log_file = lock_log;
  logging_destination = logging_dest;
  if (logging_dest == LOG_NONE || logging_dest == LOG_ONLY_TO_SYSTEM_DEBUG_LOG)
    return;
  delete log_file_name;
  log_file_name = new_log_file ? new std::string(new_log_file) : nullptr;
  if (delete_old == DELETE_OLD_LOG_FILE && log_file_name != nullptr) {
    unlink(log_file_name->c_str());
  }
  if (lock_log == DONT_LOCK_LOG_FILE && log_lock == nullptr) {
    log_lock = new base::Mutex;
  }
  InitializeLogFileHandle();
}

void SetMinLogLevel(int level) { min_log_level = level; }

int GetMinLogLevel() { return min_log_level; }

void SetLogFilterPrefix(const char* filter) {
  delete log_filter_prefix;
  log_filter_prefix = filter ? new std::string(filter) : nullptr;
}

void SetLogItems(bool enable_process_id, bool enable_thread_id,
                 bool enable_date, bool enable_timestamp,
                 bool enable_tickcount) {
  log_process_id = enable_process_id;
  log_thread_id = enable_thread_id;
  log_date = enable_date;
  log_timestamp = enable_timestamp;
  log_tickcount = enable_tickcount;
}

void SetLogAssertHandler(LogAssertHandlerFunction handler) {
  log_assert_handler = handler;
}

void SetLogReportHandler(LogReportHandlerFunction handler) {
  log_report_handler = handler;
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) {
  SetLogMessageHandler(handler, 0);
}

// The floor counts even when handler is null, so remove a handler with the one-argument form,
// which resets the floor to 0.
void SetLogMessageHandler(LogMessageHandlerFunction handler, int min_severity) {
  log_message_handler = handler;
  log_message_handler_min_severity = min_severity;
}

LogMessageHandlerFunction GetLogMessageHandler() { return log_message_handler; }

void CloseLogFile() {
  if (log_file == nullptr) return;
  fclose(log_file);
  log_file = nullptr;
}

void DisplayDebugMessageInDialog(const std::string& /*str*/) {}

SystemErrorCode GetLastSystemErrorCode() { return errno; }

// Consults only the minimum level, not the handlers, the filter or the destination. The FATAL
// break lies outside the level test, so it happens even when the text is not written.
void RawLog(int level, const char* message) {
  if (level >= min_log_level) {
    const size_t len = strlen(message);
    WriteToStderr(message, len);
    if (len > 0 && message[len - 1] != '\n') WriteToStderr("\n", 1);
  }
  if (level == LOG_FATAL) DebugUtil::BreakDebugger();
}

void safe_strerror_r(int err, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return;
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, len);
  if (text != buf) {
    size_t n = strlen(text);
    // Keeps one byte for the terminator: with len 5, "No such file or directory" becomes "No s".
    if (n > len - 1) n = len - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
  }
}

std::string safe_strerror(int err) {
  char buf[256];
  safe_strerror_r(err, buf, sizeof(buf));
  return std::string(buf);
}

LogAdditionInfo::LogAdditionInfo() {
  // The slot holds a number, not memory, so no destructor is registered. A new key reads as null
  // in every thread, which GetBusinessIDByThread returns as 0.
  pthread_key_create(&business_id_key_, nullptr);
}

LogAdditionInfo* LogAdditionInfo::GetInstance() {
  // The first caller builds it, even from a static initialiser, and threads racing here wait for
  // that one construction.
  static LogAdditionInfo* const instance = new LogAdditionInfo;
  return instance;
}

void LogAdditionInfo::AddBusinessIDByThread(uint64 bid) {
  // The id is stored in the pointer-sized slot itself: no allocation.
  pthread_setspecific(business_id_key_,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(bid)));
}

void LogAdditionInfo::RemoveBusinessIDByThread() {
  pthread_setspecific(business_id_key_, nullptr);
}

uint64 LogAdditionInfo::GetBusinessIDByThread() const {
  return reinterpret_cast<uintptr_t>(pthread_getspecific(business_id_key_));
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line) : severity_(LOG_INFO) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity,
                       int /*ctr*/)
    : severity_(severity) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const CheckOpString& result)
    : severity_(LOG_FATAL) {
  Init(file, line);
  AppendCheckText(result);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity,
                       const CheckOpString& result)
    : severity_(severity) {
  Init(file, line);
  AppendCheckText(result);
}

// Runs after Init, so the text follows the header. It frees the text even when the line will be
// dropped, since CHECK_xx does not test the level first. The caller's str_ still holds the old
// address; the loop in CHECK_OP then clears it.
void LogMessage::AppendCheckText(const CheckOpString& result) {
  stream_ << "Check failed: ";
  if (result.str_ != nullptr) stream_ << *result.str_;
  delete result.str_;
}

void LogMessage::Init(const char* file, int line) {
  // A message built directly (not through LOG) that no destination takes
  // is dropped by the destructor: skip the header's system calls.
  message_start_ = 0;
  if (!ShouldCreateLogMessage(severity_)) return;
  char buf[64];
  std::string header("[");
  if (log_process_id) {
    snprintf(buf, sizeof(buf), "%d:", static_cast<int>(getpid()));
    header += buf;
  }
  if (log_thread_id) {
    snprintf(buf, sizeof(buf), "%d:", static_cast<int32>(syscall(SYS_gettid)));
    header += buf;
  }
  if (log_date || log_timestamp) {
    // Date and time come from one reading, so they cannot fall on different sides of midnight.
    time_t t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    if (log_date) {
      snprintf(buf, sizeof(buf), "%02d%02d", 1 + local.tm_mon, local.tm_mday);
      header += buf;
    }
    if (log_date && log_timestamp) header += '/';
    if (log_timestamp) {
      snprintf(buf, sizeof(buf), "%02d%02d%02d:", local.tm_hour, local.tm_min,
               local.tm_sec);
      header += buf;
    }
  }
  if (log_tickcount) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 123456789 ns gives 123456; the value stays below 1000000, so it always has six digits.
    snprintf(buf, sizeof(buf), "%06ld:", static_cast<long>(now.tv_nsec / 1000));
    header += buf;
  }
  // Stays in force for the caller's text: a number streamed with setw(4) is padded with zeros, 7
  // becoming 0007.
  if (log_date || log_timestamp || log_tickcount) stream_.fill('0');
  bool known = severity_ >= 0 && severity_ < LOG_NUM_SEVERITIES;
  header += known ? log_severity_names[severity_] : "UNKNOWN";
  header += ':';
  const char* last_slash = strrchr(file, '\\');
  header += last_slash ? last_slash + 1 : file;
  snprintf(buf, sizeof(buf), "(%d)] ", line);
  header += buf;
  if (FLAGS_enable_addition_info_business_id) {
    uint64 bid = LogAdditionInfo::GetInstance()->GetBusinessIDByThread();
    if (bid != 0) {
      snprintf(buf, sizeof(buf), "[bid:%llu] ",
               static_cast<unsigned long long>(bid));
      header += buf;
    }
  }
  stream_ << header;
  // The destructor compares the filter prefix from this offset, so nothing may enter the stream
  // before the header.
  message_start_ = header.size();
}

LogMessage::~LogMessage() {
  if (!ShouldCreateLogMessage(severity_)) return;
  if (severity_ == LOG_FATAL) {
    StackTrace trace;
    stream_ << "\n";
    trace.OutputToStream(&stream_);
  }
  stream_ << "\n";
  const std::string message = stream_.str();
  // Returning true ends delivery here, so a consumed FATAL line neither traps nor reaches the
  // assert handler.
  if (log_message_handler != nullptr &&
      log_message_handler(severity_, message)) {
    return;
  }
  // Only as many characters as the prefix has are compared: with "abc", "abcd" passes, while "ab"
  // and "xabc" are dropped.
  if (log_filter_prefix != nullptr && severity_ <= kMaxFilteredLogLevel &&
      message.compare(message_start_, log_filter_prefix->size(),
                      *log_filter_prefix) != 0) {
    return;
  }
  if (logging_destination == LOG_ONLY_TO_SYSTEM_DEBUG_LOG ||
      logging_destination == LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG ||
      severity_ >= kAlwaysPrintErrorLevel) {
    fwrite(message.data(), 1, message.size(), stderr);
    fflush(stderr);
  }
  if (IsFileDestination(logging_destination)) {
    LockLogging();
    if (InitializeLogFileHandle()) {
      fwrite(message.data(), 1, message.size(), log_file);
      // Flushed while the lock is held, so the line is in the file before a FATAL one ends the
      // process.
      fflush(log_file);
    }
    UnlockLogging();
  }
  // The log file lock is already released, so a hook may itself log without deadlocking on it.
  if (severity_ == LOG_FATAL) {
    if (DebugUtil::BeingDebugged()) {
      DebugUtil::BreakDebugger();
    } else if (log_assert_handler != nullptr) {
      log_assert_handler(message);
    } else {
      DisplayDebugMessageInDialog(message);
      DebugUtil::BreakDebugger();
    }
  } else if (severity_ == LOG_ERROR_REPORT && log_report_handler != nullptr) {
    log_report_handler(message);
  }
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line,
                                 LogSeverity severity, SystemErrorCode err)
    : err_(err), log_message_(file, line, severity) {}

// Runs before the log_message_ member is destroyed, so the errno text still gets into the line.
// err_ was taken before the header was built, so system calls made there cannot change it.
ErrnoLogMessage::~ErrnoLogMessage() { stream() << ": " << safe_strerror(err_); }

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const wchar_t* wstr) {
  if (wstr == nullptr) return out;
  return out << logging::WideToUTF8(wstr, wcslen(wstr));
}

std::ostream& operator<<(std::ostream& out, const std::wstring& wstr) {
  return out << logging::WideToUTF8(wstr.data(), wstr.size());
}
