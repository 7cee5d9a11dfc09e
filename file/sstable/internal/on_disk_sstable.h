// file::sstable::OnDiskSSTable: the table kind that keeps only trailer, file
// info and data index in memory and reads data blocks from its open file on
// demand through its BlockReader (one read per block for a lookup; a walk
// reads 64 KiB windows), keeping recently used parsed blocks in a
// per-table cache of on_disk_sstable_block_cache blocks, or, when the flag
// on_disk_sstable_shared_cache_bytes is positive, in one cache that all
// on-disk tables of the process share, bounded by the decoded bytes of the
// blocks it holds (SharedBlockCache). With the flag
// on_disk_sstable_mmap, or opened as ON_DISK_MAPPED, the file is mapped
// read-only once at open: uncompressed blocks are then parsed and searched
// where they lie in the mapping (the cache keeps only their item offsets and
// search tables), and compressed ones are decoded from it. Each mapped
// uncompressed block that parsed whole once keeps a few sampled item offsets
// for the table's life (BlockSamples, about 500 bytes per 64 KiB
// block), through which Lookup and Get answer without parsing it again.
//
// OnDiskIterator walks entries in file order from the first entry whose key
// is not less than a given key; OnDiskReverseIterator walks backwards from
// the last entry, or from the last entry below a given key. Both share one core
// (OnDiskIteratorCore), hand out zero-copy views into the parsed block they
// hold, and record the first block that cannot be read or decoded in status()
// (naming the table path and the block) before they become done.
//
// Ownership: iterators are owned by the caller and must be destroyed before
// the table. A mapped file must not be truncated while the table is open
// (pages past the new end end the process with SIGBUS); a truncation within
// the last page is seen by BlockReader::CheckMapped, and the blocks it
// spoils are reported as damaged.
// Thread-safety: one table may be used from many threads at once (the cache
// locks itself; blocks are read with positional reads or views of the
// mapping that share no state; file_mu_ guards the status of the last read,
// and the whole read on files without positional reads; decoding and
// parsing happen outside any lock); one iterator belongs to one thread at a
// time.
#ifndef FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_
#define FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_

#include <gflags/gflags.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "base/scoped_ptr.h"
#include "base/shared_ptr.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"
#include "util/cache/lru_cache.h"
#include "util/cache/sharded_lru_cache.h"
#include "util/compression/compression.h"

DECLARE_int32(on_disk_sstable_block_cache);
DECLARE_bool(on_disk_sstable_mmap);
DECLARE_int64(on_disk_sstable_shared_cache_bytes);

namespace file {
namespace sstable {

class BlockReader;
class BloomFilter;

// The block cache that on-disk tables share when
// on_disk_sstable_shared_cache_bytes is positive: keys are a table's cache
// id (upper 32 bits) and a block number, charges the bytes a parsed block
// holds. Its capacity follows the flag whenever a table is opened. Created
// on first use and never destroyed. Thread-safety: as ShardedLRUCache.
cache::ShardedLRUCache<DataBlock>* SharedBlockCache();

// While an object lives, the on-disk tables that the calling thread opens
// get block caches of `blocks` blocks instead of
// on_disk_sstable_block_cache. Objects nest (the innermost wins). For
// readers that walk tables of their own once, in order, whatever the
// flag. Thread-safety: affects the calling thread only.
class ScopedBlockCacheSize {
 public:
  explicit ScopedBlockCacheSize(int blocks);
  ~ScopedBlockCacheSize();

 private:
  const int saved_;

  DISALLOW_COPY_AND_ASSIGN(ScopedBlockCacheSize);
};

class OnDiskSSTable : public SSTable {
 public:
  // With `always_map` the file is mapped whatever on_disk_sstable_mmap says.
  explicit OnDiskSSTable(bool always_map = false);
  ~OnDiskSSTable() override;

  // Takes from the opened file what lookups read (the data index, the
  // filter, the block reader), and maps the file when on_disk_sstable_mmap
  // is set or the table always maps (a file that cannot be mapped is read
  // instead). SSTable::Open calls it once the file is open; a table is
  // read only after it.
  void Init() override;

  // New forward iterator on the first entry not less than `key`.
  SSTable::Iterator* Seek(const std::string& key) const override;
  // New reverse iterator on the last entry.
  SSTable::Iterator* NewReverseIterator() const override;
  // New reverse iterator on the last entry within `bound` of `key`: one
  // index search and one block read, as Seek.
  SSTable::Iterator* ReverseSeek(const std::string& key,
                                 ReverseBound bound) const override;
  // SSTable's lookups, answered from the mapping when they can be (see
  // FindMapped); the same answers, statuses and cache order either way.
  bool Lookup(const std::string& key, std::string* value) const override;
  file::Status Get(const std::string& key, std::string* value) const override;

  // Number of data blocks.
  int GetBlockSize() const;
  // The last block whose first key is less than `key`, or 0 (the data
  // index's search).
  int FindMinimalBlock(const std::string& key) const;

  // The block `block_id` (0 <= block_id < GetBlockSize()) from the cache,
  // or read, decoded, parsed and cached. OK with *block set; otherwise the
  // failure, naming the table path and the block, and *block null. A
  // walk passes its `window`, from which a block that is not cached
  // is read (see BlockReader::Read).
  file::Status LoadBlock(int block_id, base::shared_ptr<DataBlock>* block,
                         ReadAheadWindow* window = nullptr) const;
  // LoadBlock of a block that holds items: OK with *block set, or *block
  // null with the failure (a block without items is Corruption), except
  // that a table recording no entries fails with OK (its one empty block
  // does not parse).
  file::Status FetchBlock(int block_id, base::shared_ptr<DataBlock>* block,
                          ReadAheadWindow* window) const;
  // LoadBlock, null when the block cannot be read or parsed.
  virtual base::shared_ptr<DataBlock> LoadDiskDataBlock(int block_id) const;

 protected:
  // False for the Hadoop variant, whose block reads take no file lock.
  bool lock_file_;
  // Set for the ON_DISK_MAPPED type.
  const bool always_map_;

 private:
  // Reads, decodes and parses block `block_id` and puts it into the cache.
  file::Status ReadBlock(int block_id, base::shared_ptr<DataBlock>* block,
                         ReadAheadWindow* window = nullptr) const;
  // The cache's block `block_id` into *block (null on a miss); true on a
  // hit.
  bool CacheGet(int block_id, base::shared_ptr<DataBlock>* block) const;
  // Caches `block` as block `block_id`.
  void CachePut(int block_id, const base::shared_ptr<DataBlock>& block) const;
  // The key of block `block_id` in the shared cache.
  uint64 SharedKey(int block_id) const {
    return (cache_id_ << 32) | static_cast<uint32>(block_id);
  }

  // Parses the stored bytes of a block into a new block; the reason (with
  // the parse's own log line) when they do not decode or parse.
  file::Status DecodeBlock(BlockBytes stored,
                           std::unique_ptr<DataBlock>* block) const;
  // Keeps the samples of block `block_id`, parsed as `block` from the
  // mapped bytes at `base`, unless it has them.
  void KeepSamples(int block_id, const DataBlock& block, const char* base,
                   bool checksum_checked) const;
  // Builds the parsed block in place of the cached stand-in of block
  // `block_id` (see FindMapped) and caches it.
  file::Status ReplaceStandIn(int block_id,
                              base::shared_ptr<DataBlock>* block) const;

  // A lookup of `key` in a mapped uncompressed block whose samples are
  // kept, without parsing the block: kFound (with *value set) or kAbsent
  // when the block holds the answer, kAsk when the general path must answer
  // (no samples, or every item of the block is less than the key). Does
  // what the general path's block load does to the cache and the status:
  // a cache miss records OK and caches a stand-in (stand_in_), which a
  // later load replaces by the parsed block.
  enum MappedAnswer { kFound, kAbsent, kAsk };
  MappedAnswer FindMapped(const std::string& key, std::string* value) const;

  // The lookup of Lookup and Get: true with *value set when an entry has
  // the key; else false, with the failure that ended the search (OK when
  // the key is absent) in *failure when it is given.
  bool FindEntry(const std::string& key, std::string* value,
                 file::Status* failure) const;

  // `cause` with the table path and the block number in front and the
  // block's offset behind.
  file::Status BlockFailure(int block_id, const file::Status& cause) const;

  // A codec object for the table's codec, lent to one decoding thread at a
  // time (null for uncompressed tables); give it back with ReturnDecoder.
  std::unique_ptr<util::Compression> TakeDecoder() const;
  void ReturnDecoder(std::unique_ptr<util::Compression> decoder) const;

  // The table's own cache, or null when it uses the shared one.
  scoped_ptr<cache::ThreadSafeLRUCache<int, DataBlock> > block_cache_;
  // The shared cache and this table's id in it, or null and 0.
  cache::ShardedLRUCache<DataBlock>* const shared_cache_;
  const uint64 cache_id_;
  // The search samples of a mapped block that parsed whole and in key
  // order, and whether its bytes were checked against a checksum then.
  struct MappedSamples {
    BlockSamples samples;
    bool checksum_checked;
  };
  // For a mapped uncompressed table, one slot per block: null, or the
  // samples of the block once it parsed whole, kept while the table lives
  // (about 500 bytes per 64 KiB block). Null for other tables.
  std::unique_ptr<std::atomic<const MappedSamples*>[]> samples_;
  // What the cache holds for a block that FindMapped answered on a miss:
  // an empty block, never handed out by LoadBlock.
  const base::shared_ptr<DataBlock> stand_in_;
  // What a lookup reads, set by Init once the file is open (the Impl owns
  // them): the data index and its block count, the filter (null when the
  // table has none, so that a lookup skips it) and the block reader.
  const DataIndex* index_;
  int blocks_;
  const BloomFilter* filter_;
  BlockReader* reader_;

  mutable base::Mutex file_mu_;

  // Idle codec objects: cached blocks keep none, and a codec object (with
  // its scratch buffers) is reused for many blocks instead of being built
  // per block. At most one per thread that decoded at the same time.
  mutable base::Mutex decoders_mu_;
  mutable std::vector<std::unique_ptr<util::Compression> > decoders_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskSSTable);
};

// What the forward and reverse iterators share: the held block, the
// position in it, moving one item in either direction across blocks (and,
// for a walk over several tables, across tables), the positionings, and
// the sticky status.
class OnDiskIteratorCore : public SSTable::Iterator {
 public:
  ~OnDiskIteratorCore() override;

  // Moves one entry in the iterator's direction, or becomes done.
  void Next() override;

 protected:
  OnDiskIteratorCore(const OnDiskSSTable* sstable, bool forward);

  // Called when a step or a positioning passes the end of sstable_ in the
  // iterator's direction; true when the walk goes on in another table
  // (made current with EnterTable, its entries all past the old table's).
  // Here false: a walk of one table ends with it.
  virtual bool NextTable();
  // Makes `table` the table walked, none of its blocks held yet; the
  // current entry keeps viewing the old block until another is held.
  void EnterTable(const OnDiskSSTable* table);

  // Positionings in sstable_, each going on in the tables NextTable gives
  // when sstable_ holds no entry that qualifies: on the first entry not
  // less than `key`; on the last entry; on the last entry whose key is
  // less than `limit` (see SSTable::ReverseLimit).
  void PositionAtOrAfter(const std::string& key);
  void PositionAtLast();
  void PositionBelow(const std::string& limit);

  // Holds block `block_id`, first copying a current entry that views the
  // old one. False (done; a failure recorded in status()) when the block
  // cannot be loaded or holds no items. `walking`: Next() stepped into the
  // block from its neighbour, so the walk reads ahead (a seek that passes a
  // block end does not: a lookup reads only the blocks it needs).
  bool HoldBlock(int block_id, bool walking = false);
  // Moves to the neighbouring item in the iterator's direction, crossing
  // into the neighbouring block; false (done) at the end of the table or
  // when that block cannot be held. `walking`: called by Next().
  bool Step(bool walking);
  // Makes item data_idx_ of cached_block_ the current entry.
  void LoadItem();

  const OnDiskSSTable* sstable_;
  const bool forward_;
  base::shared_ptr<DataBlock> cached_block_;
  int block_idx_;
  int data_idx_;

 private:
  // The walk's read-ahead, made when Next() first steps into the next
  // block.
  std::unique_ptr<ReadAheadWindow> window_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskIteratorCore);
};

// Forward iterator over an OnDiskSSTable.
class OnDiskIterator : public OnDiskIteratorCore {
 public:
  // Positions on the first entry not less than `key`.
  OnDiskIterator(const OnDiskSSTable* sstable, const std::string& key);
  ~OnDiskIterator() override;

  void SeekKey(const std::string& key) override;

 private:
  DISALLOW_COPY_AND_ASSIGN(OnDiskIterator);
};

// Reverse iterator over an OnDiskSSTable; SeekKey is not supported.
class OnDiskReverseIterator : public OnDiskIteratorCore {
 public:
  // Positions on the last entry, or is done when there is none.
  explicit OnDiskReverseIterator(const OnDiskSSTable* sstable);
  // Positions on the last entry whose key is less than `limit` (see
  // SSTable::ReverseLimit), or is done when there is none.
  OnDiskReverseIterator(const OnDiskSSTable* sstable, const std::string& limit);
  ~OnDiskReverseIterator() override;

  // Fatal: "Not supported!".
  void SeekKey(const std::string& key) override;

 private:
  DISALLOW_COPY_AND_ASSIGN(OnDiskReverseIterator);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_
