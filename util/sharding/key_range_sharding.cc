/*
 * Routes keys to shards by binary search over a sorted list of split points, and works out which
 * shards a key range can touch. The list enters through SetSplitPoints, which takes only ascending
 * points because the searches in Shard and LastShardBelow depend on that order. EncodeSplitPoints
 * and DecodeSplitPoints turn such a list into one string and back without using the object's
 * state.
 */
#include "util/sharding/key_range_sharding.h"

#include <algorithm>

#include "base/logging.h"
#include "base/string_util.h"

namespace util {

const char KeyRangeSharding::kName[] = "KeyRangeSharding";
const char KeyRangeSharding::kSplitPointsKey[] = "sstable.SPLIT_POINTS";

KeyRangeSharding::KeyRangeSharding() {
  // All ones marks a shard count that is not set yet; SetSplitPoints skips its count check while
  // it is in place, so points may be set first.
  sharding_number_ = ~static_cast<uint64>(0);
}

uint64 KeyRangeSharding::Shard(const std::string& key) const {
  if (!ValidNumber()) return 0;
  // std::string compares bytes as unsigned char, a proper prefix first.
  const uint64 shard =
      std::upper_bound(points_.begin(), points_.end(), key) - points_.begin();
  // Nothing in this class rechecks the points when the count changes, so the cap keeps the result
  // in range: with 4 points and a count of 3, a key above them all gives min(4, 2) = 2.
  return std::min(shard, sharding_number_ - 1);
}

bool KeyRangeSharding::SetSplitPoints(const std::vector<std::string>& points,
                                      std::string* reason) {
  std::string why;
  if (!Ascending(points)) {
    why = "split points do not ascend";
  } else if (sharding_number_ != ~static_cast<uint64>(0) &&
             points.size() + 1 != sharding_number_) {
    why = StringPrintf("%zu split points for %llu shards", points.size(),
                       static_cast<unsigned long long>(sharding_number_));
  }
  if (!why.empty()) {
    if (reason != nullptr) *reason = why;
    return false;
  }
  // Reached only after both checks pass, so a refused call leaves the earlier points in force.
  points_ = points;
  return true;
}

bool KeyRangeSharding::Ready() const {
  return sharding_number_ >= 1 && points_.size() + 1 == sharding_number_;
}

int KeyRangeSharding::LastShardBelow(const std::string& to,
                                     bool inclusive) const {
  // Shard s starts at points_[s - 1]: it can hold a key below `to` when
  // that point is less than `to` (or equal, for an inclusive bound).
  const auto end = inclusive
                       ? std::upper_bound(points_.begin(), points_.end(), to)
                       : std::lower_bound(points_.begin(), points_.end(), to);
  return static_cast<int>(end - points_.begin());
}

bool KeyRangeSharding::ShardsMeeting(const std::string& from,
                                     const std::string& to, bool to_unbounded,
                                     int* first, int* last) const {
  // An empty range returns before *first and *last are written.
  if (!to_unbounded && to <= from) return false;
  *first = static_cast<int>(Shard(from));
  *last = to_unbounded ? static_cast<int>(points_.size())
                       : LastShardBelow(to, false);
  return *first <= *last;
}

std::string KeyRangeSharding::EncodeSplitPoints(
    const std::vector<std::string>& points) {
  std::string out;
  for (const std::string& p : points) {
    const uint32 n = static_cast<uint32>(p.size());
    const char length[4] = {static_cast<char>(n >> 24),
                            static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(length, 4);
    out.append(p);
  }
  return out;
}

bool KeyRangeSharding::DecodeSplitPoints(const std::string& value,
                                         std::vector<std::string>* points) {
  points->clear();
  size_t at = 0;
  while (at < value.size()) {
    if (value.size() - at < 4) return false;
    const unsigned char* b =
        reinterpret_cast<const unsigned char*>(value.data() + at);
    // The top byte is widened before its shift because 128 << 24 does not fit in a 32-bit int.
    const size_t n =
        (static_cast<size_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    at += 4;
    // Comparing n with the bytes left avoids a sum at + n that could wrap. On failure the points
    // read so far stay in *points.
    if (value.size() - at < n) return false;
    points->push_back(value.substr(at, n));
    at += n;
  }
  return true;
}

bool KeyRangeSharding::Ascending(const std::vector<std::string>& points) {
  return std::is_sorted(points.begin(), points.end());
}

// After the four policies of the table and FilePosix (105), so that the
// first five registrations keep their order.
REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, KeyRangeSharding, 106);

}  // namespace util
