// Linked against the static archive libsstable.a: including the policy
// header must be enough to link the policies' load-time registrations.
#include <memory>

#include "gtest/gtest.h"
#include "util/sharding/sharding_policy.h"

namespace {

TEST(StaticLinkTest, EveryPolicyIsRegistered) {
  for (const char* name : {"DocIDSharding", "DocIDRangeSharding",
                           "FingerprintSharding", "TavrinWordIDSharding"}) {
    std::unique_ptr<util::ShardingPolicy> p(
        util::ShardingPolicyRegisterer::GetInstanceByName(name));
    ASSERT_NE(nullptr, p) << name;
    p->SetShardingNumber(4);
    EXPECT_LT(p->Shard("abc"), 4U) << name;
  }
}

}  // namespace
