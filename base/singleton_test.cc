/*
 * Checks lazy creation, racing first calls, deletion at manager exit and creation anew.
 * CountingTraits records creations and non-null deletions in two process-wide counters, which the
 * tests that read them set to zero first. An AtExitManager has to be alive when get() creates an
 * instance, because creation registers the deletion with it.
 */
#include "base/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/at_exit.h"

namespace {

std::atomic<int> g_new_calls{0};
std::atomic<int> g_delete_calls{0};

struct Counted {
  int value = 42;
};

// Counts creations and deletions; creation yields to invite contention.
struct CountingTraits {
  static Counted* New() {
    g_new_calls.fetch_add(1);
    // Runs while the slot holds the being-created marker, so other threads get time to reach the
    // waiting loop in get().
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    return new Counted;
  }
  static void Delete(Counted* x) {
    // OnExit passes null when the slot is already 0, and that must not count as a deletion.
    if (x != nullptr) g_delete_calls.fetch_add(1);
    delete x;
  }
};

// Distinct instantiations so that each test starts from a fresh instance.
struct ThreadsTag {};
struct OnExitTag {};
struct DefaultTag {};
struct NoManagerTag {};

TEST(SingletonTest, ManyThreadsGetOneInstance) {
  base::AtExitManager manager;
  g_new_calls = 0;
  g_delete_calls = 0;
  const int kThreads = 8;
  // Holds the threads back until they have all been started, so that their first calls overlap.
  std::atomic<bool> go{false};
  // Each thread writes just its own element, and join() makes the writes visible before they are
  // compared.
  std::vector<Counted*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = Singleton<Counted, CountingTraits, ThreadsTag>::get();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, g_new_calls.load());
  ASSERT_NE(nullptr, seen[0]);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[0], seen[i]) << i;
  EXPECT_EQ(42, seen[0]->value);
  EXPECT_EQ(0, g_delete_calls.load());
}

TEST(SingletonTest, ManagerDeletesAndGetRecreates) {
  g_new_calls = 0;
  g_delete_calls = 0;
  typedef Singleton<Counted, CountingTraits, OnExitTag> S;
  {
    base::AtExitManager manager;
    Counted* first = S::get();
    EXPECT_EQ(first, S::get());
    EXPECT_EQ(1, g_new_calls.load());
  }
  EXPECT_EQ(1, g_delete_calls.load());
  base::AtExitManager manager;
  S::get();
  EXPECT_EQ(2, g_new_calls.load());
  // Empties the slot while the manager is still alive, so the next get() creates the third
  // instance.
  S::OnExit(nullptr);
  EXPECT_EQ(2, g_delete_calls.load());
  S::get();
  EXPECT_EQ(3, g_new_calls.load());
}

TEST(SingletonTest, DefaultTraitsAndOperators) {
  base::AtExitManager manager;
  Singleton<Counted, DefaultSingletonTraits<Counted>, DefaultTag> s;
  EXPECT_EQ(42, s->value);
  (*s).value = 7;
  EXPECT_EQ(7, s.get()->value);
  DefaultSingletonTraits<Counted>::Delete(nullptr);  // ignored
}

// get() registers the deletion last, so the child process dies after New() has run and the address
// is stored.
TEST(SingletonDeathTest, CreationWithoutManagerIsFatal) {
  EXPECT_DEATH((Singleton<Counted, DefaultSingletonTraits<Counted>,
                          NoManagerTag>::get()),
               "Check failed: false. Tried to RegisterCallback without an "
               "AtExitManager");
}

}  // namespace
