/*
 * Checks callback order, shadowing, registration from several threads and the reports for misuse.
 * In the AtExitTest cases the callbacks append one character each to a string, so the order in
 * which they ran can be compared as text. Managers sit in inner blocks where a test needs to see
 * the effect of their destructor. The current manager is process-wide, so a test must leave none
 * behind; misuse runs in a death test's child process or under an assert handler that lets
 * execution go on.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace {

// A callback is a plain function pointer with no link to the fixture, so Append reaches the
// running test's trace_ through this global.
std::string* g_trace = nullptr;

void Append(void* param) { g_trace->append(static_cast<const char*>(param)); }

class AtExitTest : public testing::Test {
 protected:
  void SetUp() override { g_trace = &trace_; }
  void TearDown() override { g_trace = nullptr; }
  std::string trace_;
};

TEST_F(AtExitTest, CallbacksRunNewestFirstAndOnce) {
  base::AtExitManager manager;
  base::AtExitManager::RegisterCallback(Append, const_cast<char*>("a"));
  base::AtExitManager::RegisterCallback(Append, const_cast<char*>("b"));
  base::AtExitManager::RegisterCallback(Append, const_cast<char*>("c"));
  base::AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ("cba", trace_);
  // Adds nothing to the trace, since the first call popped each callback before running it.
  base::AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ("cba", trace_);
}

TEST_F(AtExitTest, DestructorRunsCallbacks) {
  {
    base::AtExitManager manager;
    base::AtExitManager::RegisterCallback(Append, const_cast<char*>("x"));
    base::AtExitManager::RegisterCallback(Append, const_cast<char*>("y"));
    EXPECT_EQ("", trace_);
  }
  EXPECT_EQ("yx", trace_);
}

TEST_F(AtExitTest, ShadowManagerCollectsOnlyItsOwn) {
  base::AtExitManager outer;
  base::AtExitManager::RegisterCallback(Append, const_cast<char*>("1"));
  {
    base::AtExitManager shadow(true);
    base::AtExitManager::RegisterCallback(Append, const_cast<char*>("2"));
    base::AtExitManager::RegisterCallback(Append, const_cast<char*>("3"));
  }
  // The shadow's destructor ran 3 and then 2, and left callback 1 on the outer manager's stack.
  EXPECT_EQ("32", trace_);
  // The outer manager is current again and still holds its callback.
  base::AtExitManager::RegisterCallback(Append, const_cast<char*>("4"));
  base::AtExitManager::ProcessCallbacksNow();
  // 4 was pushed above 1, so the outer stack adds "41" to the "32" already there.
  EXPECT_EQ("3241", trace_);
}

TEST_F(AtExitTest, ShadowWithoutCurrentManagerIsAllowed) {
  {
    base::AtExitManager shadow(true);
    base::AtExitManager::RegisterCallback(Append, const_cast<char*>("s"));
  }
  EXPECT_EQ("s", trace_);
  // This constructor checks that no manager is current, so it passes only if the shadow's
  // destructor put back null.
  base::AtExitManager fresh;  // none is current any more
}

TEST(AtExitThreadsTest, RegisterFromManyThreads) {
  // Static storage lets the lambda below use the counter without a capture; only a captureless
  // lambda converts to AtExitCallbackType.
  static std::atomic<int> calls;
  calls = 0;
  {
    base::AtExitManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) {
          base::AtExitManager::RegisterCallback([](void*) { ++calls; },
                                                nullptr);
        }
      });
    }
    // The threads must finish before the block ends, because the manager they register with is
    // destroyed there.
    for (auto& t : threads) t.join();
  }
  // 4 threads times 100 registrations, all run by the manager's destructor on this thread.
  EXPECT_EQ(400, calls.load());
}

TEST(AtExitDeathTest, MisuseIsFatal) {
  struct Case {
    void (*misuse)();
    // Used as a regular expression, hence the escaped bars in the shadow case.
    const char* text;
  };
  const Case cases[] = {
      {[] {
         base::AtExitManager a;
         base::AtExitManager b;
       },
       "Check failed: !g_top_manager. "},
      {[] {
         base::AtExitManager a;
         base::AtExitManager b(false);
       },
       "Check failed: shadow \\|\\| !g_top_manager. "},
      {[] { base::AtExitManager::RegisterCallback(Append, nullptr); },
       "Check failed: false. Tried to RegisterCallback without an "
       "AtExitManager"},
      {[] { base::AtExitManager::ProcessCallbacksNow(); },
       "Check failed: false. Tried to ProcessCallbacksNow without an "
       "AtExitManager"},
      {[] {
         base::AtExitManager a;
         base::AtExitManager::RegisterCallback(nullptr, nullptr);
       },
       "Check failed: func. "},
      {[] {
         // Allocated on the heap so that it can be deleted while the shadow still hides it, an
         // order that block scope would not give.
         base::AtExitManager* a = new base::AtExitManager;
         base::AtExitManager shadow(true);
         delete a;
       },
       "Check failed: g_top_manager == this. "},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.misuse(), c.text);
  }
}

// Destroying a manager out of order leaves no current manager; the next
// destruction reports it (assert handler set so the process goes on).
TEST(AtExitDeathTest, DestructionWithoutCurrentManager) {
  // Exit code 7 shows that both deletions returned, and "(.|\n)*" spans whatever is logged between
  // the two reports.
  EXPECT_EXIT(
      {
        logging::SetLogAssertHandler([](const std::string&) {});
        base::AtExitManager* first = new base::AtExitManager(true);
        base::AtExitManager* second = new base::AtExitManager(true);
        delete first;   // not current: reported, then restores null
        delete second;  // no current manager any more
        _exit(7);
      },
      testing::ExitedWithCode(7),
      "Check failed: g_top_manager == this\\. (.|\n)*"
      "Check failed: false\\. Tried to ~AtExitManager without an "
      "AtExitManager");
}

// With an assert handler the FATAL misuse returns and nothing is changed.
TEST(AtExitAssertTest, MisuseWithAssertHandlerReturns) {
  static int asserts;
  asserts = 0;
  logging::SetLogAssertHandler([](const std::string&) { ++asserts; });
  testing::internal::CaptureStderr();
  base::AtExitManager::RegisterCallback(Append, nullptr);
  base::AtExitManager::ProcessCallbacksNow();
  {
    base::AtExitManager a;
    base::AtExitManager::RegisterCallback(nullptr, nullptr);
  }
  std::string err = testing::internal::GetCapturedStderr();
  logging::SetLogAssertHandler(nullptr);
  // One assert each for registering without a manager, processing without one and the null
  // callback; destroying the manager adds none.
  EXPECT_EQ(3, asserts) << err;
  EXPECT_NE(std::string::npos, err.find("Tried to ProcessCallbacksNow"));
}

}  // namespace
