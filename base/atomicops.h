// Atomic word operations of base::subtle on 64-bit words, with the ordering
// each name states ("NoBarrier": atomic only; "Acquire": later accesses
// stay after it; "Release": earlier accesses stay before it).
//
// On x86-64 a compare-and-swap is a locked compare-exchange and the plain
// stores and loads compile to ordinary moves. Acquire_CompareAndSwap adds a
// load fence on AMD processors with the locked-instruction barrier erratum,
// detected by a probe that runs when the library is loaded.
// Thread-safety: every operation is atomic on its word.
#ifndef BASE_ATOMICOPS_H_
#define BASE_ATOMICOPS_H_

#include <cstdint>

// Processor features that change how the atomic operations are issued.
struct AtomicOps_x86CPUFeatureStruct {
  bool has_amd_lock_mb_bug;  // needs a load fence after locked operations
  bool has_sse2;             // recorded only
};
// Filled by the processor probe at load time.
extern AtomicOps_x86CPUFeatureStruct AtomicOps_Internalx86CPUFeatures;

namespace base {
namespace subtle {

typedef int64_t Atomic64;
typedef intptr_t AtomicWord;

// If *ptr equals old_value, stores new_value. Returns the value found.
inline Atomic64 NoBarrier_CompareAndSwap(volatile Atomic64* ptr,
                                         Atomic64 old_value,
                                         Atomic64 new_value) {
  __atomic_compare_exchange_n(ptr, &old_value, new_value, false,
                              __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return old_value;
}

// As NoBarrier_CompareAndSwap, with acquire ordering.
inline Atomic64 Acquire_CompareAndSwap(volatile Atomic64* ptr,
                                       Atomic64 old_value, Atomic64 new_value) {
  __atomic_compare_exchange_n(ptr, &old_value, new_value, false,
                              __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
#if defined(__x86_64__) || defined(__i386__)
  if (AtomicOps_Internalx86CPUFeatures.has_amd_lock_mb_bug) {
    __asm__ __volatile__("lfence" : : : "memory");
  }
#endif
  return old_value;
}

// Stores new_value; returns the previous value.
inline Atomic64 NoBarrier_AtomicExchange(volatile Atomic64* ptr,
                                         Atomic64 new_value) {
  return __atomic_exchange_n(ptr, new_value, __ATOMIC_RELAXED);
}

inline void NoBarrier_Store(volatile Atomic64* ptr, Atomic64 value) {
  __atomic_store_n(ptr, value, __ATOMIC_RELAXED);
}

// Publishes value after every earlier write of this thread.
inline void Release_Store(volatile Atomic64* ptr, Atomic64 value) {
  __atomic_store_n(ptr, value, __ATOMIC_RELEASE);
}

inline Atomic64 NoBarrier_Load(const volatile Atomic64* ptr) {
  return __atomic_load_n(ptr, __ATOMIC_RELAXED);
}

// Loads the value; later reads see what the publishing thread wrote before
// its Release_Store.
inline Atomic64 Acquire_Load(const volatile Atomic64* ptr) {
  return __atomic_load_n(ptr, __ATOMIC_ACQUIRE);
}

namespace internal {

// Computes the processor features from the cpuid results: the 12-byte
// vendor text (EBX, EDX, ECX of leaf 0) and EAX and EDX of leaf 1.
AtomicOps_x86CPUFeatureStruct ComputeX86CPUFeatures(const char* vendor,
                                                    uint32_t leaf1_eax,
                                                    uint32_t leaf1_edx);

}  // namespace internal
}  // namespace subtle
}  // namespace base

#endif  // BASE_ATOMICOPS_H_
