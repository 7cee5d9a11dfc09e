// Process-wide line-oriented log and fatal checks.
//
//   LOG(severity) << ...   writes one line when the statement ends.
//   VLOG(n) << ...         logs at INFO only when FLAGS_v >= n; otherwise
//                          nothing is built.
//   CHECK(cond) << ...     when cond is false logs at FATAL
//                          "Check failed: cond. " and the streamed text.
//   CHECK_EQ/NE/LT/LE/GT/GE(a, b) log "Check failed: a == b (va vs. vb)".
//   PLOG(severity) << ...  appends ": " and the text of errno.
//
// Every line starts with a header "[tid:MMDD/HHMMSS:SEVERITY:file(line)] "
// whose items are chosen with SetLogItems. Lines go to standard error, a log
// file or both (InitLogging); ERROR and higher always reach standard error.
// A FATAL line carries a stack trace and ends the process through the
// breakpoint trap unless a debugger is attached, an assert handler is set,
// a message handler consumed it, or the minimum level is above FATAL.
//
// Logging works from any static initialiser: the emission path uses only
// constant-initialised globals and function-local statics.
//
// Thread-safety: any thread may log at any time; the configuration calls
// are made by the host before other threads log.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <gflags/gflags.h>
#include <pthread.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/basictypes.h"

DECLARE_int32(v);
DECLARE_bool(enable_addition_info_business_id);

namespace logging {

typedef int LogSeverity;
const LogSeverity LOG_INFO = 0;
const LogSeverity LOG_WARNING = 1;
const LogSeverity LOG_ERROR = 2;
const LogSeverity LOG_ERROR_REPORT = 3;
const LogSeverity LOG_FATAL = 4;
const LogSeverity LOG_NUM_SEVERITIES = 5;
// Severity of messages that are fatal in debug builds.
const LogSeverity LOG_DFATAL_LEVEL = LOG_FATAL;
const LogSeverity LOG_DFATAL = LOG_DFATAL_LEVEL;

// Names printed in the line header, indexed by severity.
extern const char* const log_severity_names[LOG_NUM_SEVERITIES];

// Highest severity to which the filter prefix applies.
const LogSeverity kMaxFilteredLogLevel = LOG_WARNING;
// From this severity up a line always goes to standard error.
const LogSeverity kAlwaysPrintErrorLevel = LOG_ERROR;

typedef char PathChar;

// Where lines go. The system debug log is standard error.
enum LoggingDestination {
  LOG_NONE = 0,
  LOG_ONLY_TO_FILE = 1,
  LOG_ONLY_TO_SYSTEM_DEBUG_LOG = 2,
  LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG = 3,
};

// Which in-process lock guards log file writes: the static log_mutex
// (LOCK_LOG_FILE) or the heap base::Mutex log_lock (DONT_LOCK_LOG_FILE).
enum LogLockingState { LOCK_LOG_FILE = 0, DONT_LOCK_LOG_FILE = 1 };

enum OldFileDeletionState {
  DELETE_OLD_LOG_FILE = 0,
  APPEND_TO_OLD_LOG_FILE = 1,
};

// Called with the complete message text for FATAL instead of ending the
// process.
typedef void (*LogAssertHandlerFunction)(const std::string& str);
// Called with the complete message text for ERROR_REPORT messages.
typedef void (*LogReportHandlerFunction)(const std::string& str);
// Sees every emitted message first; returns true when it consumed it.
typedef bool (*LogMessageHandlerFunction)(int severity, const std::string& str);

// Set to true by InitLogging; nothing in the library reads it.
extern bool g_enable_dcheck;

// Configures the destination and, for the file destinations, the log file
// (null: "debug.log"), its lock and whether an old file is deleted first.
void InitLogging(const PathChar* new_log_file, LoggingDestination logging_dest,
                 LogLockingState lock_log, OldFileDeletionState delete_old);

// Messages below `level` are dropped (also FATAL ones).
void SetMinLogLevel(int level);
int GetMinLogLevel();

// The minimum level and the message handler's floor (SetMinLogLevel,
// SetLogMessageHandler), read by every log statement.
extern int min_log_level;
extern int log_message_handler_min_severity;

// True when a line of `severity` would reach a destination: at or above the
// minimum level and, unless FATAL, at or above the message handler's floor.
// LOG, LOG_IF, VLOG and PLOG decide with it before building anything, so a
// line nobody takes costs two comparisons.
inline bool ShouldCreateLogMessage(int severity) {
  return severity >= min_log_level &&
         (severity >= log_message_handler_min_severity ||
          severity >= LOG_FATAL);
}

// INFO and WARNING lines whose text does not start with `filter` are
// dropped. Null clears the filter.
void SetLogFilterPrefix(const char* filter);

// Chooses the header items: process id, thread id, date (MMDD), time stamp
// (HHMMSS) and tick count (microseconds within the monotonic second).
void SetLogItems(bool enable_process_id, bool enable_thread_id,
                 bool enable_date, bool enable_timestamp,
                 bool enable_tickcount);

// Replace a hook; null removes it.
void SetLogAssertHandler(LogAssertHandlerFunction handler);
void SetLogReportHandler(LogReportHandlerFunction handler);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
// SetLogMessageHandler that also declares that no destination takes a line
// below `min_severity`: such a line (FATAL excepted) is dropped before it
// is built, as one below the minimum level is. The one-argument form
// declares 0, so that a handler installed later sees every line again.
void SetLogMessageHandler(LogMessageHandlerFunction handler, int min_severity);
// The message handler installed now (null when there is none), so that a
// component installing its own can pass every line on to it.
LogMessageHandlerFunction GetLogMessageHandler();

// Closes the log file if it is open; the next file write reopens it.
void CloseLogFile();

// Does nothing on this platform.
void DisplayDebugMessageInDialog(const std::string& str);

typedef int SystemErrorCode;
// The calling thread's errno.
SystemErrorCode GetLastSystemErrorCode();

// Unformatted write of `message` to file descriptor 2 (plus a line end when
// missing) when level >= the minimum level; FATAL then breaks into the
// debugger. Allocates nothing and takes no lock.
void RawLog(int level, const char* message);

// Thread-safe text of an errno value.
std::string safe_strerror(int err);
// Fills buf (of len bytes, NUL-terminated, truncated) with the text of err.
void safe_strerror_r(int err, char* buf, size_t len);

// The per-thread business id printed as "[bid:N] " in the line header.
// One instance per process, created on first use and never destroyed.
class LogAdditionInfo {
 public:
  static LogAdditionInfo* GetInstance();

  // Sets the calling thread's business id; 0 prints nothing.
  void AddBusinessIDByThread(uint64 bid);
  // Clears the calling thread's business id.
  void RemoveBusinessIDByThread();
  // The calling thread's business id, 0 when none is set.
  uint64 GetBusinessIDByThread() const;

 private:
  LogAdditionInfo();
  pthread_key_t business_id_key_;
  DISALLOW_COPY_AND_ASSIGN(LogAdditionInfo);
};

// Result of a CHECK_xx comparison: null when the relation held, else the
// heap text of the failure. Converts to true when the check failed.
struct CheckOpString {
  CheckOpString(std::string* str) : str_(str) {}     // NOLINT
  operator bool() const { return str_ != nullptr; }  // NOLINT
  std::string* str_;
};

// Builds "names (v1 vs. v2)" on the heap; the caller owns the result.
template <class T1, class T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(ss.str());
}

namespace internal {

// Integers of different signedness compare by value (a negative number is
// less than any unsigned one) instead of by the usual conversions.
template <class T1, class T2, class Op>
inline bool CheckCompare(const T1& v1, const T2& v2, Op op) {
  if constexpr (std::is_integral<T1>::value && std::is_integral<T2>::value &&
                std::is_signed<T1>::value != std::is_signed<T2>::value) {
    return op(static_cast<__int128>(v1), static_cast<__int128>(v2));
  } else {
    return op(v1, v2);
  }
}

}  // namespace internal

#define SST_DEFINE_CHECK_OP_IMPL(name, functor)                      \
  template <class T1, class T2>                                      \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2,  \
                                        const char* names) {         \
    if (internal::CheckCompare(v1, v2, functor<>())) return nullptr; \
    return MakeCheckOpString(v1, v2, names);                         \
  }
SST_DEFINE_CHECK_OP_IMPL(EQ, std::equal_to)
SST_DEFINE_CHECK_OP_IMPL(NE, std::not_equal_to)
SST_DEFINE_CHECK_OP_IMPL(LT, std::less)
SST_DEFINE_CHECK_OP_IMPL(LE, std::less_equal)
SST_DEFINE_CHECK_OP_IMPL(GT, std::greater)
SST_DEFINE_CHECK_OP_IMPL(GE, std::greater_equal)
#undef SST_DEFINE_CHECK_OP_IMPL

// One log statement: the constructor writes the line header into the
// stream, the destructor emits the line. Lives on the caller's stack.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // Severity INFO.
  LogMessage(const char* file, int line);
  // The counter is ignored.
  LogMessage(const char* file, int line, LogSeverity severity, int ctr);
  // A failed CHECK_xx: severity FATAL, text "Check failed: " and the
  // result's text. Frees the result's text.
  LogMessage(const char* file, int line, const CheckOpString& result);
  LogMessage(const char* file, int line, LogSeverity severity,
             const CheckOpString& result);
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);
  void AppendCheckText(const CheckOpString& result);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_;  // length of the header in stream_

  DISALLOW_COPY_AND_ASSIGN(LogMessage);
};

// A LogMessage whose destructor appends ": " and the text of an errno value.
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity,
                  SystemErrorCode err);
  ~ErrnoLogMessage();

  std::ostream& stream() { return log_message_.stream(); }

 private:
  SystemErrorCode err_;
  LogMessage log_message_;

  DISALLOW_COPY_AND_ASSIGN(ErrnoLogMessage);
};

// Swallows the stream of a disabled log statement.
class LogMessageVoidify {
 public:
  LogMessageVoidify() {}
  // Lower precedence than << and higher than ?:.
  void operator&(std::ostream&) {}
};

}  // namespace logging

// Wide text is written converted to UTF-8.
std::ostream& operator<<(std::ostream& out, const wchar_t* wstr);
std::ostream& operator<<(std::ostream& out, const std::wstring& wstr);

// The stream of a new message; LOG and friends build one only when
// LOG_IS_ON, so the operands streamed into a dropped line are not
// evaluated.
#define LOG_STREAM(severity) \
  logging::LogMessage(__FILE__, __LINE__, logging::LOG_##severity).stream()
#define PLOG_STREAM(severity)                                           \
  logging::ErrnoLogMessage(__FILE__, __LINE__, logging::LOG_##severity, \
                           logging::GetLastSystemErrorCode())           \
      .stream()
#define LOG_IS_ON(severity) \
  logging::ShouldCreateLogMessage(logging::LOG_##severity)
#define SST_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : logging::LogMessageVoidify() & (stream)

#define LOG(severity) SST_LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))

#define LOG_IF(severity, condition) \
  SST_LAZY_STREAM(LOG_STREAM(severity), (condition) && LOG_IS_ON(severity))

#define PLOG(severity) \
  SST_LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity))

#define VLOG_IS_ON(n) (FLAGS_v >= (n))
#define VLOG(n) LOG_IF(INFO, VLOG_IS_ON(n))

#define CHECK(condition)                       \
  (condition) ? (void)0                        \
              : logging::LogMessageVoidify() & \
                    LOG_STREAM(FATAL) << "Check failed: " #condition ". "

// Runs the body once when the comparison failed; a loop rather than an if so
// that a following else cannot bind to it.
#define CHECK_OP(name, op, val1, val2)                                       \
  for (logging::CheckOpString _check_op_result = logging::Check##name##Impl( \
           (val1), (val2), #val1 " " #op " " #val2);                         \
       _check_op_result; _check_op_result.str_ = nullptr)                    \
  logging::LogMessage(__FILE__, __LINE__, _check_op_result).stream()

#define CHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)

#define NOTREACHED() LOG(ERROR) << "NOTREACHED() hit. "

#ifdef NDEBUG
#define DLOG(severity) \
  while (false) LOG(severity)
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) \
  while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
  while (false) CHECK_NE(val1, val2)
#define DCHECK_LT(val1, val2) \
  while (false) CHECK_LT(val1, val2)
#define DCHECK_LE(val1, val2) \
  while (false) CHECK_LE(val1, val2)
#define DCHECK_GT(val1, val2) \
  while (false) CHECK_GT(val1, val2)
#define DCHECK_GE(val1, val2) \
  while (false) CHECK_GE(val1, val2)
#else
#define DLOG(severity) LOG(severity)
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#endif

#endif  // BASE_LOGGING_H_
