// The bounded walk of a published shard set (published_set.h), for
// MergedSSTable::NewRangeWalk: the manifest lists every shard's first and
// last key, so a walk of [from, to) opens only the shards whose keys meet
// the range, whatever the set's policy.
// Thread-safety: walks of one set may be made from many threads at once.
#ifndef FILE_SSTABLE_INTERNAL_PUBLISHED_SET_WALK_H_
#define FILE_SSTABLE_INTERNAL_PUBLISHED_SET_WALK_H_

#include <string>

#include "file/sstable/public/sstable.h"

namespace file {

// The walk of MergedSSTable::NewRangeWalk over `table` when it is a table
// from OpenPublishedSet: only the written shards whose [first, last] keys
// meet [from, to) are opened (and checked); a shard that fails to open
// ends the walk with its failure before any entry (with
// ignore_bad_files it is dropped). Null for other tables. Caller owns the
// result.
SSTable::Iterator* NewPublishedSetWalk(const SSTable& table,
                                       const std::string& from,
                                       const std::string& to, bool has_to,
                                       bool reverse);

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_PUBLISHED_SET_WALK_H_
