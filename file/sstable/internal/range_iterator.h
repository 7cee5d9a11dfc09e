// The walks of a key-range set (util::KeyRangeSharding) in key order,
// forwards or backwards, as one shard after the other: the shards hold
// disjoint, ordered key ranges, so no merge is needed. Only the shard the
// start key routes to is positioned by a seek; each following shard is
// entered when the walk reaches it, so a walk that stops early (a bounded
// scan) never touches the shards past its end.
//
// When every shard table is an on-disk table, the walk is one on-disk
// iterator that steps from the last block of a shard into the first block
// of the next (last and previous backwards): an entry costs what it costs
// in a walk of one table, with no iterator per shard. Otherwise the walk
// holds an iterator of the current shard and hands out its entries.
//
// Output: the entries of each shard in its own order, shard by shard; the
// same sequence a merging iterator gives over the same tables (equal keys
// share a shard). Status: the first failure of a shard ends the walk.
//
// Ownership: the caller owns a walk; it refers to the shard tables (not
// owned; they outlive it) and to the vectors of RangeShards, which outlive
// it or are kept alive by it through RangeShards::keep. Thread-safety:
// one walk belongs to one thread; walks of one set may be made and used on
// many threads at once.
#ifndef FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_
#define FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "file/sstable/public/sstable.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace sstable {
class OnDiskSSTable;
}  // namespace sstable

// The shards of a key-range set as its walks see them.
struct RangeShards {
  const util::KeyRangeSharding* policy = nullptr;
  // The table of every shard in shard order (null for a shard without one).
  const std::vector<const SSTable*>* tables = nullptr;
  // The same tables as on-disk tables (null where `tables` is), or null
  // when some table is of another kind.
  const std::vector<const sstable::OnDiskSSTable*>* on_disk = nullptr;
  // What the vectors live in when the walks must keep them alive: each
  // walk holds a reference until it is destroyed. Null when they outlive
  // the walks anyway (a view's own vectors).
  std::shared_ptr<const void> keep;
};

// Forwards from the first entry not less than `key`; SeekKey positions as
// a new walk would.
SSTable::Iterator* NewRangeForward(const RangeShards& shards,
                                   const std::string& key);
// Backwards from the last entry; SeekKey is fatal "Not supported!" (as for
// the backward walks below).
SSTable::Iterator* NewRangeReverse(const RangeShards& shards);
// Backwards from the last entry within `bound` of `key`.
SSTable::Iterator* NewRangeReverseFrom(const RangeShards& shards,
                                       const std::string& key,
                                       SSTable::ReverseBound bound);
// A walk of [from, to) (`has_to` false: no upper bound), forwards from
// `from` or backwards from below `to`, that ends without entering the
// shards wholly outside the range (the caller still stops at its far end:
// the last shard's entries past it are walked).
SSTable::Iterator* NewRangeWithin(const RangeShards& shards,
                                  const std::string& from,
                                  const std::string& to, bool has_to,
                                  bool reverse);

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_
