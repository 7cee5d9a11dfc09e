// base::Mutex wraps a non-recursive pthread mutex with default attributes;
// base::MutexLock holds one for the length of a scope.
//
// A thread that locks a mutex it already holds waits forever. Lock and
// unlock failures abort the process; a failed initialisation is a fatal
// check. Mutex(LINKER_INITIALIZED) is for mutexes with static storage that
// must stay usable while other static objects are destroyed at exit: its
// destructor leaves the pthread mutex alone. Not copyable.
// Thread-safety: Lock/Unlock may be called from any thread.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include <pthread.h>

#include <cstdlib>

#include "base/basictypes.h"

namespace base {

// Tag selecting the constructor of statically stored mutexes.
enum LinkerInitialized { LINKER_INITIALIZED };

class Mutex {
 public:
  typedef base::LinkerInitialized LinkerInitialized;

  Mutex();
  // For static storage: the destructor does not destroy the mutex.
  explicit Mutex(LinkerInitialized);
  ~Mutex() {
    if (destroy_ && pthread_mutex_destroy(&mu_) != 0) abort();
  }

  // Blocks until the mutex is held by the caller.
  void Lock() {
    if (pthread_mutex_lock(&mu_) != 0) abort();
  }
  // Releases the mutex; the caller must hold it.
  void Unlock() {
    if (pthread_mutex_unlock(&mu_) != 0) abort();
  }

 private:
  pthread_mutex_t mu_;
  bool destroy_;

  DISALLOW_COPY_AND_ASSIGN(Mutex);
};

// Holds *mu from construction to destruction.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }

 private:
  Mutex* const mu_;

  DISALLOW_COPY_AND_ASSIGN(MutexLock);
};

}  // namespace base

#endif  // BASE_MUTEX_H_
