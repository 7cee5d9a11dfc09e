// Stack traces and debugger probes used by FATAL log messages.
//
// StackTrace captures up to MAX_TRACES return addresses of the calling
// thread when constructed and prints them with demangled symbol names where
// the loaded objects have symbols. DebugUtil detects an attached tracer
// (via "/proc/self/status") and executes the breakpoint trap.
// Thread-safety: a StackTrace belongs to one thread; DebugUtil's functions
// may be called from any thread.
#ifndef BASE_DEBUG_UTIL_H_
#define BASE_DEBUG_UTIL_H_

#include <cstddef>
#include <iosfwd>

class StackTrace {
 public:
  static const int MAX_TRACES = 62;

  // Captures the current call stack.
  StackTrace();

  // The captured return addresses; *count receives their number.
  const void* const* Addresses(size_t* count) const;
  // Writes the trace: a header line, then one "\t<frame>\n" per frame.
  void OutputToStream(std::ostream* os) const;
  // Writes the frames (without the header line) to standard error.
  void PrintBacktrace() const;

 private:
  void* trace_[MAX_TRACES];
  int count_;
};

class DebugUtil {
 public:
  // True when a tracer (debugger) is attached to this process.
  static bool BeingDebugged();
  // Executes a breakpoint trap; without a debugger SIGTRAP ends the process.
  static void BreakDebugger();
  // Probes for a debugger every 100 ms for up to wait_seconds; on success
  // breaks into it unless `silent` and returns true.
  static bool WaitForDebugger(int wait_seconds, bool silent);
  // Not supported on this platform: logs an ERROR line and returns false.
  static bool SpawnDebuggerOnProcess(unsigned int process_id);

  // Kept for callers that set it; nothing reads it.
  static bool suppress_dialogs_;
};

#endif  // BASE_DEBUG_UTIL_H_
