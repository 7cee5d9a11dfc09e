/*
 * Checks reference counting from two sides: use_count() for the owners, and a live-object counter
 * that Tracked raises and lowers for creation and deletion.
 */
#include "base/shared_ptr.h"

#include "gtest/gtest.h"

namespace base {
namespace {

struct Tracked {
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  ~Tracked() { --*live_; }
  int* live_;
};

TEST(SharedPtrTest, NullHasNoOwners) {
  shared_ptr<int> p;
  EXPECT_EQ(nullptr, p.get());
  EXPECT_EQ(0, p.use_count());
  shared_ptr<int> q(p);
  EXPECT_EQ(nullptr, q.get());
}

TEST(SharedPtrTest, LastCopyDeletes) {
  int live = 0;
  shared_ptr<Tracked> a(new Tracked(&live));
  {
    shared_ptr<Tracked> b(a);
    shared_ptr<Tracked> c;
    c = b;
    EXPECT_EQ(3, a.use_count());
    EXPECT_EQ(a.get(), c.get());
  }
  EXPECT_TRUE(a.unique());
  EXPECT_EQ(1, live);
  a.reset();
  EXPECT_EQ(0, live);
}

TEST(SharedPtrTest, AssignAndResetReleaseOldObject) {
  int live = 0;
  shared_ptr<Tracked> a(new Tracked(&live));
  shared_ptr<Tracked> b(new Tracked(&live));
  // The first object loses its sole owner here, so live drops from 2 to 1.
  a = b;
  EXPECT_EQ(1, live);
  EXPECT_EQ(2, b.use_count());
  const shared_ptr<Tracked>& same = a;
  a = same;  // same object: nothing happens
  EXPECT_EQ(2, b.use_count());
  Tracked* raw = b.get();
  // Without the same-pointer test in reset(), raw would get a second control block and be deleted
  // twice.
  b.reset(raw);  // same pointer: nothing happens
  EXPECT_EQ(2, b.use_count());
  // b leaves the shared object to a, so both objects are live with one owner each.
  b.reset(new Tracked(&live));
  EXPECT_EQ(2, live);
  EXPECT_TRUE(a.unique());
}

TEST(SharedPtrTest, SwapExchanges) {
  shared_ptr<int> a(new int(1));
  shared_ptr<int> b(new int(2));
  a.swap(b);
  EXPECT_EQ(2, *a);
  EXPECT_EQ(1, *b);
}

}  // namespace
}  // namespace base
