// Interrupts of the tool's writing commands (`build`, `merge`): the first
// SIGINT or SIGTERM only records the signal, so that the command stops
// between entries, removes its unfinished OUT.sstmp and then ends by that
// signal; a second one while the final write runs ends the process at once.
// Thread-safety: single-threaded command-line code (the handler only sets a
// flag).
#ifndef TOOLS_INTERRUPTS_H_
#define TOOLS_INTERRUPTS_H_

#include <string>

namespace sstable_tool {

// Catches SIGINT and SIGTERM without restarting reads, so that a read of
// the input returns as soon as a signal arrives.
void CatchInterrupts();

// The signal that interrupted the command, 0 while none did.
int Interrupted();

// Removes the temporary file of a failed or interrupted write of `out`,
// unless another live writer holds it or it is not a regular file.
void RemoveOwnTemporary(const std::string& out);

// Ends the process by the signal `sig`, after removing the temporary file
// of `out`.
[[noreturn]] void DieBySignal(const std::string& out, int sig);

}  // namespace sstable_tool

#endif  // TOOLS_INTERRUPTS_H_
