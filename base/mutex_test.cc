/*
 * Checks that threads sharing a mutex lose no updates, for both constructors.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A read-modify-write that loses updates unless the mutex serialises it.
void AddUnderLock(base::Mutex* mu, long* value, int times) {
  for (int i = 0; i < times; ++i) {
    base::MutexLock lock(mu);
    long v = *value;
    // Yielding between read and write invites other threads in, so a broken lock would show.
    std::this_thread::yield();
    *value = v + 1;
  }
}

TEST(MutexTest, SerialisesThreads) {
  base::Mutex heap_mu;
  static base::Mutex static_mu(base::LINKER_INITIALIZED);
  for (base::Mutex* mu : {&heap_mu, &static_mu}) {
    long value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back(AddUnderLock, mu, &value, 500);
    }
    for (auto& t : threads) t.join();
    // 4 threads of 500 additions; a lost update would lower the total.
    EXPECT_EQ(2000, value);
  }
}

TEST(MutexTest, NestedTagSpelling) {
  base::Mutex mu(base::Mutex::LinkerInitialized::LINKER_INITIALIZED);
  mu.Lock();
  mu.Unlock();
}

}  // namespace
