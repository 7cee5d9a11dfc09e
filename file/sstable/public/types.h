// Shared names of the table library: the metadata keys that mark the shards
// of one sharded table set (writers put all four into every shard; the merged
// view reads them back to group shards and route lookups), and the keys of the
// library's own metadata items.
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

// Prefix of the metadata items the library writes for itself; user items
// under it are refused by the builders.
constexpr char kLibraryMetaPrefix[] = "sstable.";
// The optional block checksums: the 64-bit XXH3 hash (seed 0) of the stored
// bytes of every data block, in block order, each as 8 bytes most
// significant first; so the value holds 8 bytes per index entry.
constexpr char kBlockChecksumsKey[] = "sstable.BLOCK_XXH3_64";
// The optional Bloom filter of the table's keys (format, probe count, the
// XXH3 of the bit array, the bit array; see
// file/sstable/internal/bloom_filter.h).
constexpr char kBloomFilterKey[] = "sstable.BLOOM";

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_TYPES_H_
