// Singleton<Type>: one lazily created, process-wide instance of Type per
// (Type, Traits, DifferentiatingType), deleted by the host's
// base::AtExitManager when it is destroyed.
//
//   Foo* foo = Singleton<Foo>::get();
//
// The first get() makes the instance with Traits::New() and registers its
// deletion with the current AtExitManager (none is a FATAL error). After
// that get() is one load and one comparison. A get() after deletion makes a
// new instance. The objects of Singleton itself are empty; operator* and
// operator-> forward to get().
// Thread-safety: get() may be called from many threads at once; exactly one
// creates the instance and the others wait until it is published.
#ifndef BASE_SINGLETON_H_
#define BASE_SINGLETON_H_

#include <sched.h>

#include "base/at_exit.h"
#include "base/atomicops.h"

// Default creation and deletion: the default constructor and delete.
template <typename Type>
struct DefaultSingletonTraits {
  static Type* New() { return new Type(); }
  // Deletes x; null is ignored.
  static void Delete(Type* x) { delete x; }
};

template <typename Type, typename Traits = DefaultSingletonTraits<Type>,
          typename DifferentiatingType = Type>
class Singleton {
 public:
  // Returns the instance, creating it on first use.
  static Type* get() {
    base::subtle::Atomic64 value = base::subtle::Acquire_Load(&instance_);
    if (value != 0 && value != kBeingCreatedMarker) {
      return reinterpret_cast<Type*>(value);
    }
    if (base::subtle::Acquire_CompareAndSwap(&instance_, 0,
                                             kBeingCreatedMarker) == 0) {
      Type* new_instance = Traits::New();
      base::subtle::Release_Store(
          &instance_, reinterpret_cast<base::subtle::Atomic64>(new_instance));
      if (new_instance != nullptr) {
        base::AtExitManager::RegisterCallback(OnExit, nullptr);
      }
      return new_instance;
    }
    // Another thread is creating it: wait for the address to appear.
    while ((value = base::subtle::Acquire_Load(&instance_)) ==
           kBeingCreatedMarker) {
      sched_yield();
    }
    return reinterpret_cast<Type*>(value);
  }

  Type& operator*() { return *get(); }
  Type* operator->() { return get(); }

  // Deletes the instance; the argument is ignored. The next get() creates
  // a new one.
  static void OnExit(void* /*unused*/) {
    Traits::Delete(reinterpret_cast<Type*>(
        base::subtle::NoBarrier_AtomicExchange(&instance_, 0)));
  }

 private:
  static const base::subtle::Atomic64 kBeingCreatedMarker = 1;
  // 0: not created; 1: being created; else the instance's address.
  static base::subtle::Atomic64 instance_;
};

template <typename Type, typename Traits, typename DifferentiatingType>
base::subtle::Atomic64 Singleton<Type, Traits, DifferentiatingType>::instance_ =
    0;

#endif  // BASE_SINGLETON_H_
