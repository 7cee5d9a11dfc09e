// Process-wide line-oriented log and fatal checks.
//
// LOG(severity) << ...   writes one line when the statement ends.
// VLOG(n) << ...         logs at INFO only when FLAGS_v >= n.
// CHECK(cond) << ...     logs at FATAL "Check failed: cond. " when cond fails.
// CHECK_EQ/LT/LE/GE(a,b) logs "Check failed: a == b (va vs. vb)".
// A FATAL message ends the process (see LogMessage::~LogMessage).
// Thread-safety: any thread may log at any time; configuration calls are
// made by the host before other threads log.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <sstream>
#include <string>

#include <gflags/gflags.h>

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
const LogSeverity LOG_DFATAL_LEVEL = LOG_FATAL;

// Result of a CHECK_xx comparison: null when the relation held, else the
// heap text of the failure. Converts to true when the check failed.
struct CheckOpString {
  explicit CheckOpString(std::string* str) : str_(str) {}
  operator bool() const { return str_ != nullptr; }  // NOLINT
  std::string* str_;
};

// Builds "exprtext (v1 vs. v2)" on the heap; the caller owns the result.
template <class T1, class T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(ss.str());
}

#define SST_DEFINE_CHECK_OP_IMPL(name, op)                                  \
  template <class T1, class T2>                                             \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2,         \
                                        const char* names) {                \
    if (v1 op v2) return nullptr;                                           \
    return MakeCheckOpString(v1, v2, names);                                \
  }
SST_DEFINE_CHECK_OP_IMPL(EQ, ==)
SST_DEFINE_CHECK_OP_IMPL(NE, !=)
SST_DEFINE_CHECK_OP_IMPL(LT, <)
SST_DEFINE_CHECK_OP_IMPL(LE, <=)
SST_DEFINE_CHECK_OP_IMPL(GT, >)
SST_DEFINE_CHECK_OP_IMPL(GE, >=)
#undef SST_DEFINE_CHECK_OP_IMPL

// One log statement: the constructor writes the line header into the
// stream, the destructor emits the line. Lives on the caller's stack.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const char* file, int line);
  LogMessage(const char* file, int line, LogSeverity severity, int ctr);
  LogMessage(const char* file, int line, const CheckOpString& result);
  LogMessage(const char* file, int line, LogSeverity severity,
             const CheckOpString& result);
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_;

  DISALLOW_COPY_AND_ASSIGN(LogMessage);
};

// Swallows the stream of a disabled log statement.
class LogMessageVoidify {
 public:
  LogMessageVoidify() {}
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define LOG(severity) \
  logging::LogMessage(__FILE__, __LINE__, logging::LOG_##severity).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : logging::LogMessageVoidify() & LOG(severity)

#define VLOG_IS_ON(n) (FLAGS_v >= (n))
#define VLOG(n) LOG_IF(INFO, VLOG_IS_ON(n))

#define CHECK(condition)                                        \
  (condition) ? (void)0                                         \
              : logging::LogMessageVoidify() &                  \
                    LOG(FATAL) << "Check failed: " #condition ". "

#define CHECK_OP(name, op, val1, val2)                                      \
  if (logging::CheckOpString _result = logging::CheckOpString(             \
          logging::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2))) \
  logging::LogMessage(__FILE__, __LINE__, _result).stream()

#define CHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)

#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#else
#define DCHECK(condition) CHECK(condition)
#endif

#endif  // BASE_LOGGING_H_
