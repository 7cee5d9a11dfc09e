/*
 * Turns raw return addresses into readable stack frames and asks the kernel whether a tracer is
 * attached. The StackTrace constructor only records addresses; looking up and demangling names
 * waits until the trace is printed. Both printing methods go through FormatFrame, which falls back
 * to the bare address when no symbol is found. WaitForDebugger polls BeingDebugged and, unless
 * silent, traps once it reports a tracer.
 */
#include "base/debug_util.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "base/logging.h"
#include "base/symbolize.h"
#include "base/time.h"

bool DebugUtil::suppress_dialogs_ = false;

namespace {

const size_t kSymbolBufferSize = 1024;

// Writes the demangled name of the function holding `pc` into buf; false
// when no loaded object has a symbol for it.
bool SymbolizeAddress(const void* pc, char* buf, size_t len) {
  char mangled[kSymbolBufferSize];
  if (!base::internal::Symbolize(pc, mangled, sizeof(mangled))) return false;
  int status = 0;
  // Fails for names that are not mangled C++, such as main; the symbol is then used as it stands.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const char* name =
      (status == 0 && demangled != nullptr) ? demangled : mangled;
  snprintf(buf, len, "%s", name);
  // __cxa_demangle allocates the result with malloc; freeing null after a failure does nothing.
  free(demangled);
  return true;
}

// Formats one frame: "name [addr]" when symbolised, else "addr".
bool FormatFrame(void* addr, char* out, size_t len) {
  char symbol[kSymbolBufferSize];
  // The return address points past the call; look up the call itself.
  const void* pc = static_cast<const char*>(addr) - 1;
  if (SymbolizeAddress(pc, symbol, sizeof(symbol))) {
    snprintf(out, len, "%s [%p]", symbol, addr);
    return true;
  }
  snprintf(out, len, "%p", addr);
  return false;
}

}  // namespace

StackTrace::StackTrace() {
  int count = backtrace(trace_, MAX_TRACES);
  count_ = count < 0 ? 0 : count;
}

const void* const* StackTrace::Addresses(size_t* count) const {
  *count = count_;
  return trace_;
}

void StackTrace::OutputToStream(std::ostream* os) const {
  // Frames are collected first because the header depends on whether at least one of them had a
  // symbol.
  std::string frames;
  bool any_symbol = false;
  // Twice the symbol size, leaving room for a full-length name plus its address.
  char line[2 * kSymbolBufferSize];
  for (int i = 0; i < count_; ++i) {
    any_symbol |= FormatFrame(trace_[i], line, sizeof(line));
    frames.append("\t").append(line).append("\n");
  }
  if (any_symbol) {
    *os << "Backtrace:\n";
  } else {
    *os << "Unable get symbols for backtrace (" << logging::safe_strerror(errno)
        << "). Dumping raw addresses in trace:\n";
  }
  *os << frames;
}

void StackTrace::PrintBacktrace() const {
  fflush(stderr);
  char line[2 * kSymbolBufferSize];
  for (int i = 0; i < count_; ++i) {
    FormatFrame(trace_[i], line, sizeof(line));
    fprintf(stderr, "\t%s\n", line);
  }
  fflush(stderr);
}

bool DebugUtil::BeingDebugged() {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t num_read;
  // A signal can interrupt the read before data arrives, so EINTR means try again.
  do {
    num_read = read(fd, buf, sizeof(buf));
  } while (num_read < 0 && errno == EINTR);
  int closed;
  do {
    closed = close(fd);
  } while (closed < 0 && errno == EINTR);
  if (closed < 0 || num_read <= 0) return false;
  static const char kTracer[] = "TracerPid:\t";
  const size_t tracer_len = sizeof(kTracer) - 1;
  // The buffer is not null-terminated, so the search is bounded by the number of bytes read.
  const void* found = memmem(buf, num_read, kTracer, tracer_len);
  if (found == nullptr) return false;
  const char* pid = static_cast<const char*>(found) + tracer_len;
  // The bounds test comes first in case the data ends right after the label. A tracer id of 0
  // means none, and other ids do not start with 0.
  return pid < buf + num_read && *pid != '0';
}

void DebugUtil::BreakDebugger() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#else
  __builtin_trap();
#endif
}

bool DebugUtil::WaitForDebugger(int wait_seconds, bool silent) {
  // Ten probes per second of waiting: 2 seconds gives 20 probes. With zero or a negative wait
  // there is no probe and the result is false.
  for (int i = 0; i < wait_seconds * 10; ++i) {
    if (BeingDebugged()) {
      if (!silent) BreakDebugger();
      return true;
    }
    base::MilliSleep(100);
  }
  return false;
}

bool DebugUtil::SpawnDebuggerOnProcess(unsigned int /*process_id*/) {
  LOG(ERROR) << "Not implemented reached in " << __PRETTY_FUNCTION__;
  return false;
}
