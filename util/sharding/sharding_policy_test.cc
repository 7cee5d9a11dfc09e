/*
 * Pins the shard routing formulas to literal results, so a change that would send existing keys to
 * other shards fails here. Policies are created by name through the registry, given a shard count
 * and then asked for text or numeric keys. Range policy cases lean on the default mask of 2^64 - 1
 * unless a test sets its own. Error paths are checked through captured stderr, and fatal ones
 * through death tests.
 */
#include "util/sharding/sharding_policy.h"

#include <limits>
#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace util {
namespace {

const uint64 kMax64 = std::numeric_limits<uint64>::max();

// Returns null for an unregistered name instead of failing, so a test can assert on the pointer.
// The mask keeps its constructor default.
std::unique_ptr<ShardingPolicy> NewPolicy(const std::string& name,
                                          uint64 number) {
  std::unique_ptr<ShardingPolicy> policy(
      ShardingPolicyRegisterer::GetInstanceByName(name));
  if (policy) policy->SetShardingNumber(number);
  return policy;
}

TEST(ShardingPolicyTest, RegistryCreatesEachPolicyFresh) {
  const char* names[] = {"DocIDSharding", "DocIDRangeSharding",
                         "FingerprintSharding", "TavrinWordIDSharding"};
  for (const char* name : names) {
    std::unique_ptr<ShardingPolicy> a(
        ShardingPolicyRegisterer::GetInstanceByName(name));
    std::unique_ptr<ShardingPolicy> b(
        ShardingPolicyRegisterer::GetInstanceByName(name));
    // Both instances are alive at once, so differing addresses prove separate objects; had the
    // first been freed, its address could be reused.
    ASSERT_TRUE(a && b) << name;
    EXPECT_NE(a.get(), b.get()) << name;
    EXPECT_EQ(kMax64, a->sharding_number()) << name;
    EXPECT_EQ(kMax64, a->sharding_mask()) << name;
  }
  std::unique_ptr<ShardingPolicy> p(
      ShardingPolicyRegisterer::GetInstanceByName("DocIDRangeSharding"));
  // The cast catches a name registered to the wrong class, which the null checks above would let
  // through.
  EXPECT_NE(nullptr, dynamic_cast<DocIDRangeSharding*>(p.get()));
  p.reset(ShardingPolicyRegisterer::GetInstanceByName("FingerprintSharding"));
  EXPECT_NE(nullptr, dynamic_cast<FingerprintSharding*>(p.get()));
}

TEST(ShardingPolicyTest, UnknownPolicyIsNull) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr,
            ShardingPolicyRegisterer::GetInstanceByName("NoSuchPolicy"));
  // Names match case-sensitively.
  EXPECT_EQ(nullptr,
            ShardingPolicyRegisterer::GetInstanceByName("docidsharding"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Get instance NoSuchPolicy failed."));
  EXPECT_NE(std::string::npos, err.find(":ERROR:"));
}

TEST(ShardingPolicyTest, TextKeys) {
  // Text keys for the DocID and TavrinWordID policies parse as hexadecimal up to the first bad
  // character: "100xyz" is 256, and 256 mod 3 = 1. "zz" has no digits and gives 0, while "-1"
  // wraps to 2^64 - 1, which mod 10 is 5. For ranges with n = 4, W is 0x3fffffffffffffff, so
  // 0xfffffffffffffffc is exactly 4W and must be pulled back from 4 to 3. The all-ones key equals
  // the mask, wraps to 0 and lands in shard 0.
  const struct {
    const char* policy;
    uint64 n;
    std::string key;
    uint64 shard;
  } cases[] = {
      {"DocIDSharding", 4, "1f", 3},
      {"DocIDSharding", 4, "0x10", 0},
      {"DocIDSharding", 4, "zz", 0},
      {"DocIDSharding", 4, " a", 2},
      {"DocIDSharding", 10, "123456789abcdef01", 5},  // saturates
      {"DocIDSharding", 10, "-1", 5},
      {"TavrinWordIDSharding", 3, "ff", 0},
      {"TavrinWordIDSharding", 3, "100", 1},
      {"TavrinWordIDSharding", 3, "100xyz", 1},
      {"DocIDRangeSharding", 4, "0", 0},
      {"DocIDRangeSharding", 4, "3ffffffffffffffe", 0},
      {"DocIDRangeSharding", 4, "3fffffffffffffff", 1},
      {"DocIDRangeSharding", 4, "7fffffffffffffff", 2},
      {"DocIDRangeSharding", 4, "c000000000000000", 3},
      {"DocIDRangeSharding", 4, "ffffffffffffffff", 0},
      // Past the last whole run: the last shard, never n.
      {"DocIDRangeSharding", 4, "fffffffffffffffc", 3},
      {"DocIDRangeSharding", 4, "fffffffffffffffe", 3},
      {"DocIDRangeSharding", 2, "7ffffffffffffffe", 0},
      {"DocIDRangeSharding", 2, "7fffffffffffffff", 1},
      {"DocIDRangeSharding", 2, "fffffffffffffffe", 1},
      {"DocIDRangeSharding", 1, "fffffffffffffffe", 0},
      {"FingerprintSharding", 1, "abc", 0},
      {"FingerprintSharding", 4, "a", 1},
      {"FingerprintSharding", 4, "abc", 3},
      {"FingerprintSharding", 4, "", 0},
      {"FingerprintSharding", 10, "abc", 5},
      {"FingerprintSharding", 4, std::string("a\0", 2), 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ShardingPolicy> p = NewPolicy(c.policy, c.n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.shard, p->Shard(c.key))
        << c.policy << " n=" << c.n << " key=" << c.key;
  }
}

TEST(ShardingPolicyTest, NumberKeys) {
  // With n = 10, W = 1844674407370955161, so the first two range keys straddle a boundary. kMax64
  // - 1 divides to 10 and is clamped to 9.
  const struct {
    const char* policy;
    uint64 n;
    uint64 key;
    uint64 shard;
  } cases[] = {
      {"DocIDSharding", 4, 10, 2},
      {"DocIDSharding", 10, kMax64, 5},
      {"TavrinWordIDSharding", 3, 256, 1},
      {"DocIDRangeSharding", 10, 1844674407370955160ULL, 0},
      {"DocIDRangeSharding", 10, 1844674407370955161ULL, 1},
      {"DocIDRangeSharding", 10, kMax64 - 1, 9},
      {"DocIDRangeSharding", 10, kMax64, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ShardingPolicy> p = NewPolicy(c.policy, c.n);
    EXPECT_EQ(c.shard, p->Shard(c.key))
        << c.policy << " n=" << c.n << " key=" << c.key;
  }
}

// Every result is a valid index, over a spread of keys and shard counts.
TEST(ShardingPolicyTest, ResultsStayBelowShardCount) {
  // FingerprintSharding is left out because its numeric form ends the process.
  const char* names[] = {"DocIDSharding", "DocIDRangeSharding",
                         "TavrinWordIDSharding"};
  for (const char* name : names) {
    for (uint64 n : {1ULL, 2ULL, 3ULL, 7ULL, 10ULL, 1000ULL}) {
      std::unique_ptr<ShardingPolicy> p = NewPolicy(name, n);
      // Counting down from the top covers the leftover positions: for n = 1000 there are 615 past
      // the last whole run. The multiplication wraps modulo 2^64 and scatters the other keys over
      // the whole range.
      for (uint64 back = 0; back < 2000; ++back) {
        ASSERT_LT(p->Shard(kMax64 - back), n) << name << " " << n;
        ASSERT_LT(p->Shard(back * 0x9e3779b97f4a7c15ULL), n) << name;
      }
    }
  }
}

TEST(ShardingPolicyTest, RangePoliciesAreIndependent) {
  std::unique_ptr<ShardingPolicy> four = NewPolicy("DocIDRangeSharding", 4);
  std::unique_ptr<ShardingPolicy> two = NewPolicy("DocIDRangeSharding", 2);
  EXPECT_EQ(2U, four->Shard("7fffffffffffffff"));
  EXPECT_EQ(1U, two->Shard("7fffffffffffffff"));
  // Asking the first policy again after using the second shows that its run width was not
  // disturbed.
  EXPECT_EQ(3U, four->Shard("c000000000000000"));
}

TEST(ShardingPolicyTest, ExplicitMaskNarrowsTheRange) {
  std::unique_ptr<ShardingPolicy> p = NewPolicy("DocIDRangeSharding", 4);
  p->SetShardingMask(100);  // W = 25
  EXPECT_EQ(0U, p->Shard(24ULL));
  EXPECT_EQ(1U, p->Shard(25ULL));
  EXPECT_EQ(3U, p->Shard(99ULL));
  EXPECT_EQ(0U, p->Shard(100ULL));  // 100 mod 100
  // W is still 103 div 4 = 25, so 102 div 25 = 4 is clamped to 3. The new mask applies from the
  // next call.
  p->SetShardingMask(103);          // 100..102 are past the last run
  EXPECT_EQ(3U, p->Shard(102ULL));
}

TEST(ShardingPolicyTest, UnusableCountsRouteToZeroWithAnError) {
  const char* names[] = {"DocIDSharding", "DocIDRangeSharding",
                         "FingerprintSharding", "TavrinWordIDSharding"};
  for (const char* name : names) {
    std::unique_ptr<ShardingPolicy> p = NewPolicy(name, 0);
    // Capture starts after creation, so the ERROR line must come from Shard(). It has to be
    // collected before the next pass starts another capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0U, p->Shard("abc")) << name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(":ERROR:")) << name << err;
  }
  std::unique_ptr<ShardingPolicy> p = NewPolicy("DocIDRangeSharding", 5);
  // A mask of 4 with 5 shards makes W = 0, which cannot serve as a divisor.
  p->SetShardingMask(4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0U, p->Shard(3ULL));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(":ERROR:")) << err;
}

TEST(ShardingPolicyDeathTest, UnimplementedFormsAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so the test continues after each fatal
  // call.
  ShardingPolicy base;
  EXPECT_DEATH(base.Shard("a"), "Check failed: false. not implemented.");
  EXPECT_DEATH(base.Shard(1ULL), "Check failed: false. not implemented.");
  // The count is valid here, so the failure comes from the inherited numeric overload alone.
  std::unique_ptr<ShardingPolicy> fp = NewPolicy("FingerprintSharding", 4);
  EXPECT_DEATH(fp->Shard(1ULL), "Check failed: false. not implemented.");
}

}  // namespace
}  // namespace util
