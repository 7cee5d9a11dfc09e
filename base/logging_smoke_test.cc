/*
 * Death tests that failed checks end the process and print condition and operands.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

TEST(LoggingSmoke, CheckFailureEndsProcess) {
  EXPECT_DEATH({ CHECK(1 == 2) << "boom"; }, "Check failed: 1 == 2. boom");
  int x = 3, y = 4;
  EXPECT_DEATH({ CHECK_EQ(x, y); }, "Check failed: x == y \\(3 vs. 4\\)");
}
