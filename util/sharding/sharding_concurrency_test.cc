// Registry lookups and Shard() from many threads at once agree with the
// single-threaded results (run under ThreadSanitizer with the "threads"
// label).
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/hash.h"
#include "gtest/gtest.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

namespace util {
namespace {

// KeyRangeSharding is not listed because a new instance has no split points and would send every
// key to shard 0; it has its own test below.
const char* const kPolicies[] = {"DocIDSharding", "DocIDRangeSharding",
                                 "FingerprintSharding", "TavrinWordIDSharding"};
const int kThreads = 8;
const int kKeys = 2000;

std::string Key(int i) { return base::FingerprintToString(i * 7919ULL); }

// Shards of every key under every policy with 7 shards.
std::vector<uint64> ShardAll(const ShardingPolicy* shared) {
  // Four fresh policies and the shared one give 5 * 2000 = 10000 entries in a fixed order, so two
  // results can be compared as whole vectors.
  std::vector<uint64> out;
  for (const char* name : kPolicies) {
    std::unique_ptr<ShardingPolicy> p(
        ShardingPolicyRegisterer::GetInstanceByName(name));
    p->SetShardingNumber(7);
    for (int i = 0; i < kKeys; ++i) out.push_back(p->Shard(Key(i)));
  }
  for (int i = 0; i < kKeys; ++i) out.push_back(shared->Shard(Key(i)));
  return out;
}

TEST(ShardingConcurrencyTest, ThreadsAgreeWithSingleThread) {
  std::unique_ptr<ShardingPolicy> shared(
      ShardingPolicyRegisterer::GetInstanceByName("DocIDRangeSharding"));
  // Set before any thread starts; from then on the threads only call the const Shard() on this
  // object.
  shared->SetShardingNumber(5);
  const std::vector<uint64> expected = ShardAll(shared.get());
  // Sized up front so that each thread writes its own element and the outer vector never
  // reallocates, which makes a lock unnecessary.
  std::vector<std::vector<uint64>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&results, &shared, t] { results[t] = ShardAll(shared.get()); });
  }
  // The joins must come before the results are read, and before the locals that the threads hold
  // by reference go away.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expected, results[t]) << t;
}

TEST(ShardingConcurrencyTest, SharedKeyRangePolicyAgreesAcrossThreads) {
  KeyRangeSharding shared;
  shared.SetShardingNumber(5);
  // Accepted only if these Key() strings ascend as their indexes do. The repeated Key(300) leaves
  // shard 2 empty, so Key(300) itself goes to shard 3.
  ASSERT_TRUE(shared.SetSplitPoints({Key(100), Key(300), Key(300), Key(1500)},
                                    nullptr));
  std::vector<uint64> expected;
  for (int i = 0; i < kKeys; ++i) expected.push_back(shared.Shard(Key(i)));
  std::vector<std::vector<uint64>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, &shared, t] {
      for (int i = 0; i < kKeys; ++i)
        results[t].push_back(shared.Shard(Key(i)));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expected, results[t]) << t;
}

TEST(ShardingConcurrencyTest, OneSharedInstancePerPolicy) {
  // Declared first and so destroyed last: the shared instance is deleted with it, after the final
  // use of the pointers in `seen`.
  base::AtExitManager exit_manager;
  std::vector<ShardingPolicy*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads may all make the first request at once, so this also exercises the creation of
    // the instance.
    threads.emplace_back([&seen, t] {
      seen[t] = ShardingPolicyRegisterer::GetSingletonInstanceByName(
          "FingerprintSharding");
    });
  }
  for (std::thread& th : threads) th.join();
  // Without this check, eight null pointers would pass the equality test below.
  ASSERT_NE(nullptr, seen[0]);
  for (ShardingPolicy* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_NE(nullptr, dynamic_cast<FingerprintSharding*>(seen[0]));
}

}  // namespace
}  // namespace util
