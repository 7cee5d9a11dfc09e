// util::KeyRangeSharding: the sharding policy of key-range sets. Shard i of
// n holds the keys k with split[i-1] <= k < split[i] (byte-wise unsigned
// order, a proper prefix first), for n - 1 ascending split points; shard 0
// has no lower bound and shard n - 1 no upper bound. A key equal to a
// split point belongs to the shard that split point opens, so all entries
// of one key share a shard. Split points may repeat: the shards between
// two equal points are empty.
//
// Registered under "ShardingPolicy" as "KeyRangeSharding". The split points
// travel with the set: the builders write them into every shard as the
// metadata item kSplitPointsKey ("sstable.SPLIT_POINTS", EncodeSplitPoints)
// and the merged view reads them back. Until split points are set, every
// key goes to shard 0 (a builder of a key-range set without split points
// chooses them from its sorted entries instead of routing by the policy).
//
// Thread-safety: Shard() and the range helpers are const and may run on
// many threads at once once the shard count and split points are set.
#ifndef UTIL_SHARDING_KEY_RANGE_SHARDING_H_
#define UTIL_SHARDING_KEY_RANGE_SHARDING_H_

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "util/sharding/sharding_policy.h"

namespace util {

class KeyRangeSharding : public ShardingPolicy {
 public:
  // The registered name.
  static const char kName[];
  // The metadata item holding a set's split points.
  static const char kSplitPointsKey[];

  KeyRangeSharding();
  using ShardingPolicy::Shard;
  // The number of split points not greater than `key` (binary search),
  // capped at n - 1.
  uint64 Shard(const std::string& key) const override;

  // Replaces the split points. False (nothing changed) unless they ascend
  // (equal neighbours allowed) and, once the shard count is set, number
  // exactly n - 1; *reason (may be null) then says why.
  bool SetSplitPoints(const std::vector<std::string>& points,
                      std::string* reason);
  const std::vector<std::string>& split_points() const { return points_; }
  // Whether split points for the current shard count are set (always for
  // a single shard).
  bool Ready() const;

  // The shards that can hold a key k with from <= k < to, as [*first,
  // *last]; an empty `to` with `to_unbounded` is no upper bound. False when
  // no shard can (to <= from).
  bool ShardsMeeting(const std::string& from, const std::string& to,
                     bool to_unbounded, int* first, int* last) const;
  // The last shard that can hold a key k < `to` (kBelow) or k <= `to`.
  int LastShardBelow(const std::string& to, bool inclusive) const;

  // The item value of `points`: each point as its length (4 bytes, most
  // significant first) followed by its bytes.
  static std::string EncodeSplitPoints(const std::vector<std::string>& points);
  // Reads an item value back; false when it is malformed.
  static bool DecodeSplitPoints(const std::string& value,
                                std::vector<std::string>* points);
  // Whether `points` ascend, equal neighbours allowed.
  static bool Ascending(const std::vector<std::string>& points);

 private:
  std::vector<std::string> points_;
};

REGISTERER_LINK(KeyRangeSharding)

}  // namespace util

#endif  // UTIL_SHARDING_KEY_RANGE_SHARDING_H_
