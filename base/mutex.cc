/*
 * Initialises the pthread mutex and records whether the destructor should destroy it.
 */
#include "base/mutex.h"

#include "base/logging.h"

namespace base {

Mutex::Mutex() : destroy_(true) { CHECK(0 == pthread_mutex_init(&mu_, NULL)); }

Mutex::Mutex(LinkerInitialized) : destroy_(false) {
  CHECK(0 == pthread_mutex_init(&mu_, NULL));
}

}  // namespace base
