// What the threads a build starts share: they block every signal, so that
// the host's handlers run in the host's own threads (and interrupt its
// waits there), and a thread the system refuses to start leaves its work to
// the caller's thread instead of failing the build.
//
// Thread-safety: the functions and the guard touch only the calling
// thread's signal mask and the threads they start.
#ifndef FILE_SSTABLE_INTERNAL_WORKER_THREADS_H_
#define FILE_SSTABLE_INTERNAL_WORKER_THREADS_H_

#include <signal.h>

#include <functional>
#include <thread>
#include <vector>

namespace file {
namespace sstable {

// While it lives, the calling thread blocks every signal, so that threads
// it starts then inherit a mask that blocks them all; the destructor
// restores the mask.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads();
  ~SignalsBlockedForNewThreads();

 private:
  sigset_t saved_;

  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  void operator=(const SignalsBlockedForNewThreads&) = delete;
};

// Starts a thread running `fn` into *threads; false when the system
// refuses one.
bool StartWorker(const std::function<void()>& fn,
                 std::vector<std::thread>* threads);

// Runs fn(1) ... fn(count - 1) in new threads and fn(0) in the calling
// thread, and joins them before it returns; an index whose thread could not
// be started runs in the calling thread afterwards.
void ParallelFor(int count, const std::function<void(int)>& fn);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_WORKER_THREADS_H_
