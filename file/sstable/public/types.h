// Shared names of the table library: the metadata keys that mark the shards
// of one sharded table set. Writers put all four into every shard; the merged
// view reads them back to group shards and route lookups.
// Thread-safety: constants only.
#ifndef FILE_SSTABLE_PUBLIC_TYPES_H_
#define FILE_SSTABLE_PUBLIC_TYPES_H_

namespace file {
namespace sstable {

// Id shared by all shards of one set.
constexpr char kSSTableSetID[] = "SSTableSetID";
// Registry name of the sharding policy that routed the keys.
constexpr char kShardPolicy[] = "ShardingPolicy";
// Number of shards in the set, as decimal text.
constexpr char kShardTotalNum[] = "NumShard";
// Number of this shard within the set, as decimal text.
constexpr char kShardID[] = "ShardID";

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_TYPES_H_
