/*
 * Checks key-range routing against a slow byte-by-byte model, first on chosen edge cases and then
 * on random keys. NewRanges builds the policy through the registry, so the tests that use it also
 * depend on the load-time registration. Other tests cover refused split points, the shards that
 * meet a range, the encoded form of the points and the recognition of hexadecimal keys.
 */
#include "util/sharding/key_range_sharding.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace util {
namespace {

typedef std::vector<std::string> Points;

// The model: the shard of a key is the number of split points not greater
// than it, comparing bytes as unsigned values, a proper prefix first.
int ModelShard(const Points& points, const std::string& key) {
  int shard = 0;
  for (const std::string& p : points) {
    const size_t n = std::min(p.size(), key.size());
    int c = 0;
    for (size_t i = 0; i < n && c == 0; ++i) {
      c = static_cast<int>(static_cast<unsigned char>(p[i])) -
          static_cast<int>(static_cast<unsigned char>(key[i]));
    }
    // All shared bytes are equal here, so length decides: point "a" against key "ab" gives -1 and
    // counts, while "ab" against "a" gives 1 and does not.
    if (c == 0) c = p.size() < key.size() ? -1 : (p.size() > key.size());
    if (c <= 0) ++shard;
  }
  return shard;
}

std::unique_ptr<KeyRangeSharding> NewRanges(const Points& points) {
  std::unique_ptr<ShardingPolicy> base(
      ShardingPolicyRegisterer::GetInstanceByName("KeyRangeSharding"));
  std::unique_ptr<KeyRangeSharding> ranges(
      dynamic_cast<KeyRangeSharding*>(base.release()));
  if (ranges == nullptr) return ranges;
  // The count goes in before the points so that SetSplitPoints also checks that they number n - 1.
  ranges->SetShardingNumber(points.size() + 1);
  std::string reason;
  EXPECT_TRUE(ranges->SetSplitPoints(points, &reason)) << reason;
  return ranges;
}

// Built with an explicit length, because a string made from the literal "\0" alone would be empty.
const std::string kZero(1, '\0');
const std::string kFF(1, '\xff');

TEST(KeyRangeShardingTest, RoutesAsTheModel) {
  // Nine points make ten shards. They include an empty point, a repeated one, a prefix pair and
  // the neighbours 0x7f and 0x80, which would swap places if bytes were compared as signed.
  const Points points = {"",      "a",     "ab", "ab",     "b" + kZero,
                         "b\x7f", "b\x80", kFF,  kFF + kFF};
  std::unique_ptr<KeyRangeSharding> ranges = NewRanges(points);
  ASSERT_NE(nullptr, ranges);
  const Points keys = {"",          kZero,     kZero + kZero,  "a",
                       "a" + kZero, "aa",      "ab",           "ab" + kZero,
                       "abc",       "b",       "b" + kZero,    "b\x7f",
                       "b\x7f\xff", "b\x80",   "b\xff",        kFF,
                       kFF + kZero, kFF + kFF, kFF + kFF + kFF};
  for (const std::string& key : keys) {
    EXPECT_EQ(static_cast<uint64>(ModelShard(points, key)), ranges->Shard(key))
        << "key of " << key.size() << " bytes";
  }
  // A split point opens its shard: every entry of that key goes there.
  EXPECT_EQ(2U, ranges->Shard("a"));
  // Equal points: the shard between them is empty.
  EXPECT_EQ(4U, ranges->Shard("ab"));
  // The empty split point: no key is below it.
  EXPECT_EQ(1U, ranges->Shard(""));
  EXPECT_EQ(9U, ranges->Shard(kFF + kFF + kFF));
}

TEST(KeyRangeShardingTest, RandomKeysAgainstTheModel) {
  // The fixed seed makes each run draw the same keys, so a failure can be repeated.
  std::mt19937 rng(7);
  auto random_key = [&rng]() {
    // Keys of 0 to 3 bytes, with 0xff forced about a quarter of the time, make empty keys, shared
    // prefixes and high bytes frequent.
    std::string k(rng() % 4, '\0');
    for (char& c : k) c = static_cast<char>(rng() % 4 == 0 ? 0xff : rng());
    return k;
  };
  for (int round = 0; round < 20; ++round) {
    Points points(1 + rng() % 8);
    for (std::string& p : points) p = random_key();
    // SetSplitPoints refuses unsorted points. Repeated ones may remain and are valid.
    std::sort(points.begin(), points.end());
    std::unique_ptr<KeyRangeSharding> ranges = NewRanges(points);
    for (int i = 0; i < 200; ++i) {
      const std::string key = random_key();
      ASSERT_EQ(static_cast<uint64>(ModelShard(points, key)),
                ranges->Shard(key));
    }
  }
}

TEST(KeyRangeShardingTest, RefusesPointsThatDoNotFit) {
  KeyRangeSharding ranges;
  ranges.SetShardingNumber(3);
  std::string reason;
  EXPECT_FALSE(ranges.SetSplitPoints({"b", "a"}, &reason));
  EXPECT_EQ("split points do not ascend", reason);
  EXPECT_FALSE(ranges.SetSplitPoints({"a"}, &reason));
  EXPECT_EQ("1 split points for 3 shards", reason);
  EXPECT_FALSE(ranges.Ready());
  // Not ready: everything goes to shard 0.
  EXPECT_EQ(0U, ranges.Shard("zzz"));
  // Both points equal "a", so shard 1 is empty: "a" has two points not greater than it and goes to
  // shard 2, while "" goes to shard 0.
  EXPECT_TRUE(ranges.SetSplitPoints({"a", "a"}, &reason));
  EXPECT_TRUE(ranges.Ready());
  EXPECT_EQ(2U, ranges.Shard("a"));
  EXPECT_EQ(0U, ranges.Shard(""));
  KeyRangeSharding one;
  one.SetShardingNumber(1);
  EXPECT_TRUE(one.Ready());
  EXPECT_EQ(0U, one.Shard("anything"));
}

TEST(KeyRangeShardingTest, ShardsMeetingARange) {
  // Five shards: below c, [c, f), an empty one between the two f points, [f, k), and k upwards.
  std::unique_ptr<KeyRangeSharding> ranges = NewRanges({"c", "f", "f", "k"});
  int first = -1, last = -1;
  ASSERT_TRUE(ranges->ShardsMeeting("a", "c", false, &first, &last));
  EXPECT_EQ(0, first);
  EXPECT_EQ(0, last);  // "c" itself is not in [a, c)
  // "c" followed by a zero byte is the smallest string above "c", so this range does include "c"
  // and reaches shard 1.
  ASSERT_TRUE(ranges->ShardsMeeting("a", "c" + kZero, false, &first, &last));
  EXPECT_EQ(1, last);
  ASSERT_TRUE(ranges->ShardsMeeting("d", "", true, &first, &last));
  EXPECT_EQ(1, first);
  EXPECT_EQ(4, last);
  EXPECT_FALSE(ranges->ShardsMeeting("d", "d", false, &first, &last));
  EXPECT_EQ(0, ranges->LastShardBelow("c", false));
  EXPECT_EQ(1, ranges->LastShardBelow("c", true));
  // Only c lies below f, which gives 1; the inclusive bound also counts both f points, which gives
  // 3.
  EXPECT_EQ(1, ranges->LastShardBelow("f", false));
  EXPECT_EQ(3, ranges->LastShardBelow("f", true));
}

TEST(KeyRangeShardingTest, SplitPointsRoundTripThroughTheItem) {
  // The 300-byte point needs two length bytes, 1 and 44 (256 + 44), so it would expose a wrong
  // byte order or a dropped byte.
  const Points cases[] = {{},
                          {""},
                          {"a", "b"},
                          {kZero, kZero + kZero, "x", std::string(300, 'y')},
                          {kFF, kFF}};
  for (const Points& points : cases) {
    const std::string item = KeyRangeSharding::EncodeSplitPoints(points);
    // The old content shows that decoding replaces the vector rather than appending to it, even
    // for an empty item.
    Points back = {"junk"};
    ASSERT_TRUE(KeyRangeSharding::DecodeSplitPoints(item, &back));
    EXPECT_EQ(points, back);
  }
  // Exact bytes: length, most significant byte first, then the point.
  EXPECT_EQ(std::string("\0\0\0\1a\0\0\0\0", 9),
            KeyRangeSharding::EncodeSplitPoints({"a", ""}));
  Points back;
  // Three bytes are too few for a length; the second item announces two bytes but carries one.
  EXPECT_FALSE(
      KeyRangeSharding::DecodeSplitPoints(std::string("\0\0\0", 3), &back));
  EXPECT_FALSE(
      KeyRangeSharding::DecodeSplitPoints(std::string("\0\0\0\2a", 5), &back));
}

TEST(KeyRangeShardingTest, HexadecimalKeys) {
  EXPECT_TRUE(ReadsHexadecimalKeys("DocIDSharding"));
  EXPECT_TRUE(ReadsHexadecimalKeys("DocIDRangeSharding"));
  EXPECT_TRUE(ReadsHexadecimalKeys("TavrinWordIDSharding"));
  EXPECT_FALSE(ReadsHexadecimalKeys("FingerprintSharding"));
  EXPECT_FALSE(ReadsHexadecimalKeys("KeyRangeSharding"));
  for (const char* key : {"0", "1f", "0x1F", "ffffffffffffffff", "0Xab"}) {
    EXPECT_TRUE(IsHexadecimalKey(key)) << key;
  }
  // The 17-digit value is 2^64, one more than the largest accepted key above, ffffffffffffffff.
  for (const char* key :
       {"", "0x", "user1", " a", "1f ", "g", "10000000000000000", "-1"}) {
    EXPECT_FALSE(IsHexadecimalKey(key)) << key;
  }
}

}  // namespace
}  // namespace util
