/*
 * Checks the version text and the building environment behind it. The environment is shared by the
 * whole process and is not cleared between tests, so their order matters: the first needs it
 * empty, and the last expects the entries the second one added.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace {

// Runs first in this binary: the building environment starts empty.
TEST(VersionTest, EmptyEnvironmentGivesOnlyBuildLine) {
  EXPECT_EQ("Debug build (NDEBUG not #defined)\n", base::GetVersionInfo());
}

TEST(VersionTest, KeysArePaddedToCommonWidthInKeyOrder) {
  base::SetBuildingEnv("target", "sstable_tool");
  base::SetBuildingEnv("builder", "ci");
  EXPECT_EQ(
      "builder : ci\n"
      "target  : sstable_tool\n"
      "Debug build (NDEBUG not #defined)\n",
      base::GetVersionInfo());
  // Captured output keeps the printed text out of the test log and lets it be compared.
  testing::internal::CaptureStdout();
  base::ShowVersion();
  EXPECT_EQ(base::GetVersionInfo() + "\n",
            testing::internal::GetCapturedStdout());
}

TEST(BuildingEnvTest, SetGetListAndReplace) {
  base::SetBuildingEnv("zeta", "1");
  base::SetBuildingEnv("alpha", "2");
  base::SetBuildingEnv("zeta", "3");  // replaces
  std::string value = "untouched";
  EXPECT_FALSE(base::GetBuildingEnv("missing", &value));
  EXPECT_EQ("untouched", value);
  EXPECT_TRUE(base::GetBuildingEnv("zeta", &value));
  EXPECT_EQ("3", value);
  // The stale entry must be gone afterwards, which shows that listing replaces the vector's
  // contents.
  std::vector<std::pair<std::string, std::string> > envs = {{"stale", "x"}};
  base::ListBuildingEnvs(&envs);
  std::vector<std::pair<std::string, std::string> > expected = {
      {"alpha", "2"},
      {"builder", "ci"},
      {"target", "sstable_tool"},
      {"zeta", "3"}};
  EXPECT_EQ(expected, envs);
}

TEST(EnvTest, IsUnitTestFollowsFlag) {
  EXPECT_FALSE(base::is_unit_test());
  FLAGS_is_unit_test = true;
  EXPECT_TRUE(base::is_unit_test());
  // Puts the flag back, since it is global and would carry over into later tests.
  FLAGS_is_unit_test = false;
}

}  // namespace
