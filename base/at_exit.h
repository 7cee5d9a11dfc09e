// base::AtExitManager: a stack of exit callbacks run, newest first, when
// the manager is destroyed (or when ProcessCallbacksNow is called).
//
// The host creates one manager at the start of main and destroys it at the
// end; singletons register their deletion with it. At most one manager is
// current; a shadow manager (constructed with true) hides the current one
// until it is destroyed, collecting and running only its own callbacks.
// Misuse (a second non-shadow manager, destroying a manager that is not
// current, registering or processing without a manager, a null callback)
// is reported at FATAL. Not copyable.
//
// Thread-safety: RegisterCallback may be called from any thread. Managers
// are created and destroyed by the main thread while no other thread uses
// the library. A callback runs under the manager's lock and must not call
// RegisterCallback.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <stack>

#include "base/basictypes.h"
#include "base/mutex.h"

namespace base {

class AtExitManager {
 public:
  typedef void (*AtExitCallbackType)(void*);

  // Becomes the current manager; there must be none yet.
  AtExitManager();
  // With shadow true, hides the current manager (if any) until destroyed.
  explicit AtExitManager(bool shadow);
  // Runs the callbacks and restores the manager this one hid.
  ~AtExitManager();

  // Pushes func(param) onto the current manager's stack.
  static void RegisterCallback(AtExitCallbackType func, void* param);
  // Runs and removes the current manager's callbacks, newest first.
  static void ProcessCallbacksNow();

 private:
  struct CallbackAndParam {
    CallbackAndParam(AtExitCallbackType func, void* param)
        : func_(func), param_(param) {}
    AtExitCallbackType func_;
    void* param_;
  };

  Mutex mu_;
  std::stack<CallbackAndParam> stack_;
  AtExitManager* next_manager_;

  DISALLOW_COPY_AND_ASSIGN(AtExitManager);
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
