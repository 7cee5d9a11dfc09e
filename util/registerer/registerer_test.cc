/*
 * Exercises the registry through the same macros that real interfaces use, then directly through
 * RegisterFactory and Any. Shape has two implementations and Solo has one, which separates the
 * lookups that need a unique implementation from those that take a name. The table and the
 * counters last for the whole process, so the tests compare counts before and after a step instead
 * of expecting absolute values.
 */
#include "util/registerer/registerer.h"

#include <string>

#include "base/at_exit.h"
#include "gtest/gtest.h"

namespace regtest {

// A small interface with two implementations, registered at load time.
class Shape {
 public:
  virtual ~Shape() {}
  virtual std::string Name() const = 0;
};

class Square : public Shape {
 public:
  std::string Name() const override { return "square"; }
};

// Second base at a non-zero offset: the registry must hand back the Shape
// part, not the start of the object.
class Padding {
 public:
  virtual ~Padding() {}
  int pad = 7;
};
// Raised by each Circle destructor, which lets a test see a deletion that it does not perform
// itself.
int g_circles_deleted = 0;
class Circle : public Padding, public Shape {
 public:
  ~Circle() override { ++g_circles_deleted; }
  std::string Name() const override { return "circle"; }
};

// An interface with a single implementation.
class Solo {
 public:
  // Must be virtual, since OnlyOne objects are deleted through a Solo pointer.
  virtual ~Solo() {}
};
class OnlyOne : public Solo {};

REGISTER_REGISTERER(Shape);
REGISTER_REGISTERER(Solo);
// Having a priority, Square is registered before Circle and OnlyOne, although all three are
// entered before main() starts.
REGISTER_CLASS_WITH_PRIORITY(Shape, Square, 200);
REGISTER_CLASS(Shape, Circle);
REGISTER_CLASS(Solo, OnlyOne);

int g_factories_made = 0;
// The leading :: is needed: the registration macros above opened a nested regtest::registerer,
// which a plain `registerer::` would find first.
class CountingFactory : public ::registerer::ObjectFactory {
 public:
  CountingFactory() { ++g_factories_made; }
};
::registerer::ObjectFactory* MakeCountingFactory() {
  return new CountingFactory();
}

TEST(RegistererTest, CreatesNewObjectsByName) {
  Shape* a = ShapeRegisterer::GetInstanceByName("Square");
  Shape* b = ShapeRegisterer::GetInstanceByName("Square");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ("square", a->Name());
  delete a;
  delete b;
  // Circle's factory casts to Shape* before filling the Any, so the pointer already includes the
  // offset past Padding. any_cast does no conversion, so storing a Circle* there would give a
  // wrong address here.
  Shape* c = ShapeRegisterer::GetInstanceByName("Circle");
  ASSERT_NE(nullptr, c);
  EXPECT_EQ("circle", c->Name());
  delete c;
}

TEST(RegistererTest, UnknownNameLogsAndReturnsNull) {
  // Names must match exactly: case and trailing spaces count, and the empty string is just another
  // missing key. "OnlyOne" is registered, but under Solo, so a Shape lookup must not find it.
  const struct {
    std::string name;
  } cases[] = {{"NoSuchShape"}, {"square"}, {"Square "}, {""}, {"OnlyOne"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, ShapeRegisterer::GetInstanceByName(c.name)) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(":ERROR:")) << err;
    EXPECT_NE(std::string::npos,
              err.find("Get instance " + c.name + " failed."))
        << err;
  }
}

TEST(RegistererTest, LookupsDoNotCreateBaseEntries) {
  EXPECT_EQ(nullptr, ::registerer::AnyToPointer<Shape>(
                         ::registerer::NewInstanceByName("NoBase", "Square")));
  // Fails if the lookup ever uses operator[] on the outer map, which would insert "NoBase" and
  // turn a read into a write.
  EXPECT_EQ(0U, ::registerer::global_factory_map().count("NoBase"));
}

TEST(RegistererTest, SecondRegistrationFailsAndFirstStays) {
  const int made_before = g_factories_made;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      ::registerer::RegisterFactory("Shape", "Square", &MakeCountingFactory));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(":ERROR:"));
  EXPECT_NE(std::string::npos, err.find("register instance Square fail."));
  EXPECT_EQ(made_before, g_factories_made);  // the new factory is never made
  Shape* s = ShapeRegisterer::GetInstanceByName("Square");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ("square", s->Name());
  delete s;
}

TEST(RegistererTest, NewRegistrationLogsSuccess) {
  // A fresh name on every run, so that the test can be repeated.
  static int run = 0;
  // The table outlives a repeated run within one process, so a fixed name would be rejected as a
  // duplicate the second time. The runs use "Counter0", "Counter1" and so on.
  const std::string name = "Counter" + std::to_string(run++);
  const int made_before = g_factories_made;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(
      ::registerer::RegisterFactory("Counting", name, &MakeCountingFactory));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(":INFO:"));
  EXPECT_NE(std::string::npos, err.find("register instance " + name + " suc."));
  EXPECT_EQ(made_before + 1, g_factories_made);
  // The base factory hands out empty values.
  EXPECT_TRUE(::registerer::NewInstanceByName("Counting", name).empty());
  EXPECT_TRUE(::registerer::SingletonInstanceByName("Counting", name).empty());
}

TEST(RegistererTest, SingletonInstanceIsSharedUntilExit) {
  int deleted_before;
  {
    // Must exist before the first singleton request and outlive `a` and `b`; leaving this block
    // destroys it and the shared Circle with it.
    base::AtExitManager exit_manager;
    Shape* a = ShapeRegisterer::GetSingletonInstanceByName("Circle");
    Shape* b = ShapeRegisterer::GetSingletonInstanceByName("Circle");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ("circle", a->Name());
    Shape* fresh = ShapeRegisterer::GetInstanceByName("Circle");
    EXPECT_NE(a, fresh);
    delete fresh;
    // Read after `fresh` is gone, so that only the shared instance can account for the next
    // increase. If one Circle was deleted by an earlier test, this reads 2 and the count after the
    // block is 3.
    deleted_before = g_circles_deleted;
  }
  // The exit manager deleted the shared instance.
  EXPECT_EQ(deleted_before + 1, g_circles_deleted);
  EXPECT_EQ(nullptr, ShapeRegisterer::GetSingletonInstanceByName("NoShape"));
}

TEST(RegistererTest, OptionalQueries) {
  EXPECT_TRUE(ShapeRegisterer::IsValid("Square"));
  EXPECT_TRUE(ShapeRegisterer::IsValid("Circle"));
  EXPECT_FALSE(ShapeRegisterer::IsValid("OnlyOne"));
  // Two Shape implementations make the choice ambiguous, so the name is empty and GetUniqInstance
  // returns null without attempting a lookup.
  EXPECT_EQ("", ShapeRegisterer::GetUniqInstanceName());
  EXPECT_EQ(nullptr, ShapeRegisterer::GetUniqInstance());
  EXPECT_EQ("OnlyOne", SoloRegisterer::GetUniqInstanceName());
  Solo* solo = SoloRegisterer::GetUniqInstance();
  EXPECT_NE(nullptr, solo);
  delete solo;
}

TEST(AnyTest, HoldsCopiesAndNeverDeletesThePointee) {
  ::registerer::Any empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(nullptr, empty.any_cast<int*>());

  int value = 5;
  ::registerer::Any a(&value);
  ::registerer::Any b = a;  // copies the holder, not the pointee
  ASSERT_NE(nullptr, b.any_cast<int*>());
  EXPECT_EQ(&value, *b.any_cast<int*>());
  // Different addresses show that each Any has its own holder, even though both holders contain
  // the same pointer.
  EXPECT_NE(a.any_cast<int*>(), b.any_cast<int*>());
  ::registerer::Any c(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(&value, *c.any_cast<int*>());
  // Assignment swaps with its by-value argument, so the old holder of &value is destroyed along
  // with that argument. From here on `b` must be read as std::string, because any_cast does not
  // check the type.
  b = ::registerer::Any(std::string("text"));
  EXPECT_EQ("text", *b.any_cast<std::string>());
  // Destroying holders of &value must leave it alone (checked by ASan).
}

}  // namespace regtest
