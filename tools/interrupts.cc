#include "tools/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "file/file_base.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/temporary_file.h"

namespace sstable_tool {

namespace {

// The signal that interrupted the command, 0 while none did.
volatile sig_atomic_t interrupted = 0;

// First SIGINT/SIGTERM: stop and clean up; a second one while the final
// write runs ends the process at once.
void OnInterrupt(int sig) {
  if (interrupted != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  interrupted = sig;
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Interrupted() { return interrupted; }

void RemoveOwnTemporary(const std::string& out) {
  file::TemporaryFile::RemoveLeftover(file::SSTableBuilder::TemporaryPath(out));
}

void DieBySignal(const std::string& out, int sig) {
  RemoveOwnTemporary(out);
  fflush(stdout);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace sstable_tool
