// Minimal emitter; the full header items, destinations and hooks follow.
#include "base/logging.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>

DEFINE_int32(v, -1, "LOG verbose level.");
DEFINE_bool(enable_addition_info_business_id, true,
            "whether enable add business id in log");

namespace logging {

const char* const log_severity_names[LOG_NUM_SEVERITIES] = {
    "INFO", "WARNING", "ERROR", "ERROR_REPORT", "FATAL"};

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line) : severity_(LOG_INFO) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, int)
    : severity_(severity) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const CheckOpString& result)
    : severity_(LOG_FATAL) {
  Init(file, line);
  stream_ << "Check failed: " << *result.str_;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity,
                       const CheckOpString& result)
    : severity_(severity) {
  Init(file, line);
  stream_ << "Check failed: " << *result.str_;
}

void LogMessage::Init(const char* file, int line) {
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  stream_ << '[' << static_cast<int>(syscall(SYS_gettid)) << ':'
          << std::setfill('0') << std::setw(2) << 1 + local.tm_mon
          << std::setw(2) << local.tm_mday << '/' << std::setw(2)
          << local.tm_hour << std::setw(2) << local.tm_min << std::setw(2)
          << local.tm_sec << ':' << log_severity_names[severity_] << ':'
          << file << '(' << line << ")] ";
  message_start_ = stream_.str().size();
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  const std::string message = stream_.str();
  fwrite(message.data(), 1, message.size(), stderr);
  fflush(stderr);
  if (severity_ == LOG_FATAL) raise(SIGTRAP);
}

}  // namespace logging
