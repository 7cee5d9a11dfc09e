// base::Mutex: a non-recursive pthread mutex; base::MutexLock holds one for
// a scope. Lock failures abort the process. Not copyable.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include <pthread.h>

#include <cstdlib>

#include "base/basictypes.h"

namespace base {

class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mu_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mu_); }
  void Lock() {
    if (pthread_mutex_lock(&mu_) != 0) abort();
  }
  void Unlock() {
    if (pthread_mutex_unlock(&mu_) != 0) abort();
  }

 private:
  pthread_mutex_t mu_;
  DISALLOW_COPY_AND_ASSIGN(Mutex);
};

class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }

 private:
  Mutex* mu_;
  DISALLOW_COPY_AND_ASSIGN(MutexLock);
};

}  // namespace base

#endif  // BASE_MUTEX_H_
