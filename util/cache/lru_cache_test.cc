/*
 * Checks which entry the LRU cache drops, when it lets go of an object, and that the thread-safe
 * variant and base::shared_ptr keep their counts right under concurrent use. Most tests store
 * objects that count their live instances, so a leak or an early delete shows up as a wrong
 * number. The single-threaded tests use tiny capacities, so that one more Put forces a drop and
 * the survivors reveal the recency order. The threaded tests join their threads before they check
 * the final counts.
 */
#include "util/cache/lru_cache.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_ptr.h"
#include "gtest/gtest.h"
#include "util/cache/threadsafe_lru_cache.h"

namespace cache {
namespace {

// Counts live instances so tests can see when the cache lets go.
struct Tracked {
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() { --*live_; }
  // Not owned; the counter must outlive every instance.
  int* live_;
};

typedef base::shared_ptr<Tracked> Ptr;

TEST(LRUCacheTest, GetRefreshesSoOtherKeyIsDropped) {
  int live = 0;
  LRUCache<int, Tracked> c(2);
  c.Put(1, Ptr(new Tracked(&live)));
  c.Put(2, Ptr(new Tracked(&live)));
  // This hit changes the order from 2, 1 to 1, 2, so the Put of 3 drops key 2.
  EXPECT_NE(nullptr, c.Get(1).get());
  c.Put(3, Ptr(new Tracked(&live)));
  EXPECT_EQ(nullptr, c.Get(2).get());
  EXPECT_NE(nullptr, c.Get(1).get());
  EXPECT_NE(nullptr, c.Get(3).get());
  EXPECT_EQ(2, live);
}

TEST(LRUCacheTest, RepeatedPutOfSameObjectDoesNotRefresh) {
  int live = 0;
  LRUCache<int, Tracked> c(2);
  Ptr a(new Tracked(&live));
  c.Put(1, a);
  c.Put(2, Ptr(new Tracked(&live)));
  // Same pointer under the same key, so the order stays 2, 1 and the next Put drops key 1.
  c.Put(1, a);
  c.Put(3, Ptr(new Tracked(&live)));
  EXPECT_EQ(nullptr, c.Get(1).get());
  EXPECT_NE(nullptr, c.Get(2).get());
  EXPECT_NE(nullptr, c.Get(3).get());
  // Size is checked rather than `live`, which would be 3 here because `a` still holds the dropped
  // object.
  EXPECT_EQ(2, c.Size());
}

TEST(LRUCacheTest, PutOfOtherObjectReplacesAndMovesToFront) {
  int live = 0;
  // Room for three, so the first object can only go by replacement, not by eviction.
  LRUCache<int, Tracked> c(3);
  Tracked* b = new Tracked(&live);
  c.Put(1, Ptr(new Tracked(&live)));
  c.Put(2, Ptr(new Tracked(&live)));
  c.Put(1, Ptr(b));
  EXPECT_EQ(2, c.Size());
  EXPECT_EQ(2, live);  // the first object under key 1 is gone
  EXPECT_EQ(1, c.begin()->first);
  EXPECT_EQ(b, c.begin()->second.get());
}

TEST(LRUCacheTest, ZeroCapacityKeepsNothing) {
  int live = 0;
  LRUCache<int, Tracked> c(0);
  // The entry is inserted first and, as size 1 exceeds 0, removed again within the same Put.
  c.Put(1, Ptr(new Tracked(&live)));
  EXPECT_EQ(nullptr, c.Get(1).get());
  EXPECT_EQ(0, live);
}

TEST(LRUCacheTest, HeldCopySurvivesEvictionAndClear) {
  int live = 0;
  Ptr held;
  {
    LRUCache<int, Tracked> c(1);
    c.Put(1, Ptr(new Tracked(&live)));
    held = c.Get(1);
    c.Put(2, Ptr(new Tracked(&live)));
    EXPECT_EQ(nullptr, c.Get(1).get());
    // The held object, no longer cached, and the one under key 2.
    EXPECT_EQ(2, live);
  }
  // The cache's destructor released key 2; only `held` is left.
  EXPECT_EQ(1, live);
  held.reset();
  EXPECT_EQ(0, live);
}

TEST(LRUCacheTest, EvictsInLeastRecentOrder) {
  int live = 0;
  LRUCache<int, Tracked> c(3);
  // Leaves the order 2, 1, 0, most recent first.
  for (int k = 0; k < 3; ++k) c.Put(k, Ptr(new Tracked(&live)));
  c.Get(0);                           // order now 0, 2, 1
  c.Put(3, Ptr(new Tracked(&live)));  // drops 1
  c.Put(4, Ptr(new Tracked(&live)));  // drops 2
  std::vector<int> keys;
  for (LRUCache<int, Tracked>::iterator it = c.begin(); it != c.end(); ++it) {
    keys.push_back(it->first);
  }
  EXPECT_EQ((std::vector<int>{4, 3, 0}), keys);
  EXPECT_EQ(3, live);
}

TEST(ThreadSafeLRUCacheTest, MissAndHit) {
  ThreadSafeLRUCache<std::string, std::string> c(4);
  // Starts non-null, to show that a miss clears the output.
  base::shared_ptr<std::string> v(new std::string("x"));
  EXPECT_FALSE(c.Get("a", &v));
  EXPECT_EQ(nullptr, v.get());
  c.Put("a", base::shared_ptr<std::string>(new std::string("1")));
  ASSERT_TRUE(c.Get("a", &v));
  EXPECT_EQ("1", *v);
  EXPECT_EQ(1u, c.Size());
  c.Clear();
  EXPECT_FALSE(c.Get("a", &v));
}

TEST(ThreadSafeLRUCacheTest, ConcurrentGetPutKeepsObjectsAlive) {
  // Atomic, since objects are created and deleted on several threads at once.
  std::atomic<int> live(0);
  struct Counted {
    explicit Counted(std::atomic<int>* l, int v) : l_(l), v_(v) { ++*l_; }
    ~Counted() { --*l_; }
    std::atomic<int>* l_;
    int v_;
  };
  {
    ThreadSafeLRUCache<int, Counted> c(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&c, &live, t] {
        for (int i = 0; i < 2000; ++i) {
          // As 7 and 16 share no factor, each thread goes through all 16 keys every 16 steps. With
          // room for 4, entries are dropped constantly.
          int key = (i * 7 + t) % 16;
          base::shared_ptr<Counted> v;
          if (c.Get(key, &v)) {
            // Another thread may drop this entry right after Get; the copy in v keeps the object
            // readable.
            EXPECT_EQ(key, v->v_);
          } else {
            c.Put(key, base::shared_ptr<Counted>(new Counted(&live, key)));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(c.Size(), 4u);
  }
  EXPECT_EQ(0, live.load());
}

TEST(SharedPtrThreadsTest, ConcurrentCopiesDeleteOnce) {
  // A plain int will do: the object is created here, and root, the last owner, releases it here
  // after the joins.
  int live = 0;
  {
    base::shared_ptr<Tracked> root(new Tracked(&live));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      base::shared_ptr<Tracked> mine(root);
      // Captured by value, so each thread copies from its own pointer and only the reference count
      // is shared.
      threads.emplace_back([mine] {
        for (int i = 0; i < 10000; ++i) {
          base::shared_ptr<Tracked> c(mine);
          base::shared_ptr<Tracked> d;
          d = c;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, root.use_count());
  }
  EXPECT_EQ(0, live);
}

}  // namespace
}  // namespace cache
