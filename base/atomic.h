// Locked add and subtract on an int, used for reference counts.
// Each returns the value after the change; the operations are sequentially
// consistent read-modify-writes. Thread-safety: atomic on the int.
#ifndef BASE_ATOMIC_H_
#define BASE_ATOMIC_H_

namespace base {

// Adds `increment` to *ptr; returns the new value.
inline int AtomicIncrement(volatile int* ptr, int increment) {
  return __atomic_add_fetch(ptr, increment, __ATOMIC_SEQ_CST);
}

inline int AtomicIncrement(volatile int* ptr) {
  return AtomicIncrement(ptr, 1);
}

// Subtracts `decrement` from *ptr; returns the new value.
inline int AtomicDecrement(volatile int* ptr, int decrement) {
  return __atomic_sub_fetch(ptr, decrement, __ATOMIC_SEQ_CST);
}

inline int AtomicDecrement(volatile int* ptr) {
  return AtomicDecrement(ptr, 1);
}

}  // namespace base

#endif  // BASE_ATOMIC_H_
