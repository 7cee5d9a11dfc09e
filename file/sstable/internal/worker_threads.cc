/*
 * Starts threads with signals blocked and turns the system's refusal into false, on which
 * ParallelFor runs the remaining indices itself.
 */
#include "file/sstable/internal/worker_threads.h"

#include <pthread.h>

#include <system_error>

namespace file {
namespace sstable {

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool StartWorker(const std::function<void()>& fn,
                 std::vector<std::thread>* threads) {
  SignalsBlockedForNewThreads blocked;
  // std::thread reports a thread the system cannot start by throwing.
  try {
    threads->emplace_back(fn);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ParallelFor(int count, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  int started = 1;
  // The lambda copies started, because the loop increments it while workers run.
  while (started < count &&
         StartWorker([&fn, started] { fn(started); }, &threads)) {
    ++started;
  }
  // Runs even when count is 0.
  fn(0);
  // With count 4 and the thread for 2 refused, started stays 2, so 2 and 3 run here.
  for (int i = started; i < count; ++i) fn(i);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace sstable
}  // namespace file
