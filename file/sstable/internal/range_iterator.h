// file::RangeIterator: the walk of a key-range set (util::KeyRangeSharding)
// in key order, forwards or backwards, as one shard after the other: the
// shards hold disjoint, ordered key ranges, so no merge is needed. Only the
// shard the start key routes to is positioned by a seek; each following
// shard is opened when the walk reaches it, so a walk that stops early
// (a bounded scan) never touches the shards past its end.
//
// Output: the entries of each shard in its own order, shard by shard; the
// same sequence a merging iterator gives over the same tables (equal keys
// share a shard). Status: the first failure of a shard iterator ends the
// walk.
//
// Ownership: the iterator owns the current shard iterator and refers to
// the shard tables (not owned; they outlive it). Thread-safety: one
// iterator belongs to one thread.
#ifndef FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_
#define FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/sstable/public/sstable.h"
#include "util/sharding/key_range_sharding.h"

namespace file {

class RangeIterator : public SSTable::Iterator {
 public:
  // Forwards from the first entry not less than `key`. `shards` holds the
  // table of every shard in shard order (null for a shard without one).
  static RangeIterator* Forward(const util::KeyRangeSharding* policy,
                                const std::vector<const SSTable*>* shards,
                                const std::string& key);
  // Backwards from the last entry.
  static RangeIterator* Reverse(const util::KeyRangeSharding* policy,
                                const std::vector<const SSTable*>* shards);
  // Backwards from the last entry within `bound` of `key`.
  static RangeIterator* ReverseFrom(const util::KeyRangeSharding* policy,
                                    const std::vector<const SSTable*>* shards,
                                    const std::string& key,
                                    SSTable::ReverseBound bound);
  // A walk of [from, to) (`has_to` false: no upper bound), forwards from
  // `from` or backwards from below `to`, that ends without opening the
  // shards wholly outside the range (the caller still stops at its far
  // end: the last shard's entries past it are walked).
  static RangeIterator* Within(const util::KeyRangeSharding* policy,
                               const std::vector<const SSTable*>* shards,
                               const std::string& from, const std::string& to,
                               bool has_to, bool reverse);
  ~RangeIterator() override;

  void Next() override;
  // Forwards: positions on the first entry not less than `key` (as a new
  // iterator would). Backwards: fatal "Not supported!".
  void SeekKey(const std::string& key) override;

 private:
  RangeIterator(const util::KeyRangeSharding* policy,
                const std::vector<const SSTable*>* shards, bool reverse);

  // Takes `it` (shard `shard`'s iterator, may be done) and moves on past
  // empty shards until an entry or the end.
  void Start(int shard, SSTable::Iterator* it);
  // Moves to the following shard in walk order while the current one is
  // done; loads the current entry or marks the walk done.
  void Settle();

  const util::KeyRangeSharding* const policy_;
  const std::vector<const SSTable*>* const shards_;
  const bool reverse_;
  // The last shard the walk may open: the highest forwards, the lowest
  // backwards.
  int end_shard_;
  int shard_;
  std::unique_ptr<SSTable::Iterator> current_;

  DISALLOW_COPY_AND_ASSIGN(RangeIterator);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_RANGE_ITERATOR_H_
