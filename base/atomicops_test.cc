/*
 * Checks the 64-bit word operations, the detection of the AMD erratum and the int counters.
 * Single-threaded tests pin down return values, which differ by family: compare-and-swap and
 * exchange return the old word, the counters the new one. The erratum rule is tested with made-up
 * cpuid values, so the result does not depend on the processor running the test. The last test has
 * threads compete for shared words and compares exact totals.
 */
#include "base/atomicops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/atomic.h"

namespace {

using base::subtle::Atomic64;

TEST(AtomicOpsTest, CompareAndSwapReturnsFoundValue) {
  struct Case {
    Atomic64 start, expected_old, new_value, returned, after;
  };
  // A swap happened exactly when returned equals expected_old. In the second row the word is 5 and
  // 4 was expected, so 5 comes back and the word stays 5.
  const Case cases[] = {
      {0, 0, 1, 0, 1},
      {5, 4, 9, 5, 5},
      {-1, -1, INT64_MAX, -1, INT64_MAX},
      {INT64_MIN, 0, 3, INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    Atomic64 word = c.start;
    EXPECT_EQ(c.returned, base::subtle::NoBarrier_CompareAndSwap(
                              &word, c.expected_old, c.new_value));
    EXPECT_EQ(c.after, word);
    // Reset because the first swap may have changed the word.
    word = c.start;
    EXPECT_EQ(c.returned, base::subtle::Acquire_CompareAndSwap(
                              &word, c.expected_old, c.new_value));
    EXPECT_EQ(c.after, word);
  }
}

TEST(AtomicOpsTest, ExchangeStoreLoad) {
  Atomic64 word = 7;
  EXPECT_EQ(7, base::subtle::NoBarrier_AtomicExchange(&word, 1LL << 40));
  EXPECT_EQ(1LL << 40, base::subtle::NoBarrier_Load(&word));
  base::subtle::Release_Store(&word, -3);
  EXPECT_EQ(-3, base::subtle::Acquire_Load(&word));
  base::subtle::NoBarrier_Store(&word, 11);
  EXPECT_EQ(11, word);
}

// EAX of cpuid leaf 1 for a family-15 processor with the given model.
uint32_t Family15Eax(uint32_t model) {
  // Splits the model into its low four bits at bit 4 and the rest at bit 16. Model 47 is 0x2F,
  // which gives 0x20FF0.
  return (0xfu << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16);
}

TEST(AtomicOpsTest, AmdLockBarrierErratumDetection) {
  struct Case {
    const char* vendor;
    uint32_t eax;
    bool bug;
  };
  // The affected models are 32 to 63 inclusive, so 31 and 64 test just outside each end.
  const Case cases[] = {
      {"AuthenticAMD", Family15Eax(32), true},
      {"AuthenticAMD", Family15Eax(47), true},
      {"AuthenticAMD", Family15Eax(63), true},
      {"AuthenticAMD", Family15Eax(31), false},
      {"AuthenticAMD", Family15Eax(64), false},
      // Extended family 1 makes family 16.
      {"AuthenticAMD", Family15Eax(32) | (1u << 20), false},
      // Family 6: the extended model is not added.
      {"AuthenticAMD", (6u << 8) | (2u << 16), false},
      {"GenuineIntel", Family15Eax(32), false},
  };
  for (const Case& c : cases) {
    AtomicOps_x86CPUFeatureStruct f =
        base::subtle::internal::ComputeX86CPUFeatures(c.vendor, c.eax, 0);
    EXPECT_EQ(c.bug, f.has_amd_lock_mb_bug) << c.vendor << " " << c.eax;
    EXPECT_FALSE(f.has_sse2);
  }
  // SSE2 is bit 26 of EDX; vendor and family play no part in it.
  EXPECT_TRUE(
      base::subtle::internal::ComputeX86CPUFeatures("GenuineIntel", 0, 1u << 26)
          .has_sse2);
}

TEST(AtomicOpsTest, ProbeRanAtLoad) {
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2.
  EXPECT_TRUE(AtomicOps_Internalx86CPUFeatures.has_sse2);
#endif
}

TEST(AtomicCounterTest, IncrementAndDecrementReturnNewValue) {
  volatile int x = 5;
  EXPECT_EQ(6, base::AtomicIncrement(&x));
  EXPECT_EQ(4, base::AtomicDecrement(&x, 2));
  EXPECT_EQ(14, base::AtomicIncrement(&x, 10));
  EXPECT_EQ(13, base::AtomicDecrement(&x));
  EXPECT_EQ(13, x);
}

TEST(AtomicCounterTest, ConcurrentUpdatesAreNotLost) {
  volatile int counter = 0;
  volatile Atomic64 cas_counter = 0;
  std::vector<std::thread> threads;
  const int kThreads = 4, kIterations = 20000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        base::AtomicIncrement(&counter, 3);
        base::AtomicDecrement(&counter);
        Atomic64 old;
        // Retries when the value found differs from old, which means another thread changed the
        // word between the load and the swap.
        do {
          old = base::subtle::NoBarrier_Load(&cas_counter);
        } while (base::subtle::Acquire_CompareAndSwap(&cas_counter, old,
                                                      old + 1) != old);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each pass adds 3 and takes away 1, a net 2, so the total is 2 * 4 * 20000 = 160000; the swap
  // loop adds one per pass, giving 80000.
  EXPECT_EQ(2 * kThreads * kIterations, counter);
  EXPECT_EQ(kThreads * kIterations, cas_counter);
}

}  // namespace
