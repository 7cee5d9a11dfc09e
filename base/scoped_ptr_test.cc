/*
 * Checks the single-object and array owners, counting destructor runs in an int that outlives the
 * holders, so that reset, swap, release and scope exit show up as steps in that count.
 */
#include "base/scoped_ptr.h"

#include <gtest/gtest.h>

namespace {

struct Tracked {
  explicit Tracked(int* deletions) : deletions_(deletions) {}
  ~Tracked() { ++*deletions_; }
  int* deletions_;
  int value = 9;
};

TEST(ScopedPtrTest, OwnsResetsReleasesAndSwaps) {
  int deletions = 0;
  {
    scoped_ptr<Tracked> p(new Tracked(&deletions));
    EXPECT_TRUE(p);
    EXPECT_EQ(9, p->value);
    p.reset(new Tracked(&deletions));
    EXPECT_EQ(1, deletions);
    scoped_ptr<Tracked> q;
    EXPECT_TRUE(q == nullptr);
    swap(p, q);
    EXPECT_FALSE(p);
    EXPECT_TRUE(q != nullptr);
    Tracked* raw = q.release();
    EXPECT_EQ(nullptr, q.get());
    delete raw;
    EXPECT_EQ(2, deletions);
    // q is empty after release(), so this reset deletes nothing; the new object goes at the
    // closing brace and takes the count from 2 to 3.
    q.reset(new Tracked(&deletions));
  }
  EXPECT_EQ(3, deletions);
}

TEST(ScopedArrayTest, OwnsAndIndexes) {
  scoped_array<int> a(new int[3]);
  a[0] = 1;
  a[2] = 3;
  EXPECT_EQ(3, a.get()[2]);
  int* raw = a.release();
  EXPECT_FALSE(a);
  delete[] raw;
}

TEST(ScopedPtrDeathTest, EmptyHolderIsFatal) {
  scoped_ptr<Tracked> p;
  scoped_array<int> a;
  EXPECT_DEATH(p->value++, "Check failed: ptr_ != nullptr\\. dereferencing");
  EXPECT_DEATH(a[0]++, "Check failed: ptr_ != nullptr\\. indexing");
}

}  // namespace
