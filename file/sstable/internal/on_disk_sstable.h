// file::sstable::OnDiskSSTable: the table kind that keeps only trailer, file
// info and data index in memory and reads data blocks from its open file on
// demand, one read per block, keeping recently used parsed blocks in a
// per-table cache of on_disk_sstable_block_cache blocks.
//
// OnDiskIterator walks entries in file order from the first entry whose key
// is not less than a given key; OnDiskReverseIterator walks backwards from
// the last entry. Both hand out zero-copy views into the parsed block they
// hold; a block stays alive while the cache or any iterator holds it.
//
// Ownership: iterators are owned by the caller and must be destroyed before
// the table. Thread-safety: one table may be used from many threads at once
// (the cache locks itself; blocks are read with positional reads that share
// no state, so reads of different blocks proceed in parallel; file_mu_
// guards the status of the last read, and the whole read on files without
// positional reads; decoding and parsing happen outside any lock); one
// iterator belongs to one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_
#define FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_

#include <gflags/gflags.h>

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "base/scoped_ptr.h"
#include "base/shared_ptr.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"
#include "util/cache/threadsafe_lru_cache.h"
#include "util/compression/compression.h"

DECLARE_int32(on_disk_sstable_block_cache);

namespace file {
namespace sstable {

class OnDiskSSTable : public SSTable {
 public:
  OnDiskSSTable();
  ~OnDiskSSTable() override;

  // Lays the data index's first keys out in one buffer for the searches.
  void Init() override;

  // New forward iterator on the first entry not less than `key`.
  SSTable::Iterator* Seek(const std::string& key) const override;
  // New reverse iterator on the last entry.
  SSTable::Iterator* NewReverseIterator() const override;

  // The parsed block `block_id` (0 <= block_id < GetBlockSize()), shared
  // with the cache, or null when it cannot be read or parsed.
  virtual base::shared_ptr<DataBlock> LoadDiskDataBlock(int block_id) const;

  // The block `block_id` from the cache, or read, decoded, parsed and
  // cached. OK with *block set; otherwise the failure, naming the table
  // path and the block, and *block null.
  file::Status LoadBlock(int block_id,
                         base::shared_ptr<DataBlock>* block) const;
  // LoadBlock for iterators: a block without items is a failure too. OK
  // with a null *block for a table that records no entries.
  file::Status LoadItems(int block_id,
                         base::shared_ptr<DataBlock>* block) const;

  // Number of data blocks.
  int GetBlockSize() const;
  // The last block whose first key is less than `key`, or 0.
  int FindMinimalBlock(const std::string& key) const;

 protected:
  // Reads block `block_id`, parses it without holding a lock and puts it
  // into the cache (*out). With `lock_file`, file_mu_ guards the recorded
  // status (and the whole read for files without positional reads).
  file::Status ReadBlock(int block_id, bool lock_file,
                         base::shared_ptr<DataBlock>* out) const;
  // The stored bytes of block `block_id` in a new buffer (*bytes, *size),
  // or the read's failure. Records the read's status.
  file::Status ReadBytes(int block_id, bool lock_file,
                         std::unique_ptr<char[]>* bytes, size_t* size) const;
  // ReadBytes through the file's seek and read, for files without
  // positional reads.
  file::Status ReadBytesSerialised(int block_id, bool lock_file,
                                   std::unique_ptr<char[]>* bytes,
                                   size_t* size) const;
  // `cause` with the table path and the block number in front.
  file::Status BlockFailure(int block_id, const file::Status& cause) const;
  // False for the Hadoop variant, whose block loads take no file lock.
  bool lock_file_ = true;

  scoped_ptr<cache::ThreadSafeLRUCache<int, DataBlock> > block_cache_;
  mutable base::Mutex file_mu_;

 private:
  // A codec object for the table's codec, lent to one decoding thread at a
  // time (null for uncompressed tables); give it back with ReturnDecoder.
  std::unique_ptr<util::Compression> TakeDecoder() const;
  void ReturnDecoder(std::unique_ptr<util::Compression> decoder) const;

  // Idle codec objects: cached blocks keep none, and a codec object (with
  // its scratch buffers) is reused for many blocks instead of being built
  // per block. At most one per thread that decoded at the same time.
  mutable base::Mutex decoders_mu_;
  mutable std::vector<std::unique_ptr<util::Compression> > decoders_;

  // First key of block i: index_keys_[index_key_ends_[i] ..
  // index_key_ends_[i + 1]); one contiguous buffer, so that a search touches
  // few cache lines. Empty until Init (then the data index is searched).
  std::string index_keys_;
  std::vector<size_t> index_key_ends_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskSSTable);
};

// Forward iterator over an OnDiskSSTable.
class OnDiskIterator : public SSTable::Iterator {
 public:
  // Positions on the first entry not less than `key`.
  OnDiskIterator(const OnDiskSSTable* sstable, const std::string& key);
  ~OnDiskIterator() override;

  void Next() override;
  void SeekKey(const std::string& key) override;

 private:
  // Moves to the next item, crossing into following blocks; false (done)
  // at the end of the table or when a block cannot be loaded.
  bool NextItem();
  // Makes item data_idx_ of cached_block_ the current entry.
  void LoadItem();
  // Holds block `block_id`, first copying a current entry that views the
  // old one; false (with the failure recorded) when it has no items.
  bool HoldBlock(int block_id);

  const OnDiskSSTable* sstable_;
  base::shared_ptr<DataBlock> cached_block_;
  int block_idx_;
  int data_idx_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskIterator);
};

// Reverse iterator over an OnDiskSSTable; SeekKey is not supported.
class OnDiskReverseIterator : public SSTable::Iterator {
 public:
  // Positions on the last entry, or is done when there is none.
  explicit OnDiskReverseIterator(const OnDiskSSTable* sstable);
  ~OnDiskReverseIterator() override;

  void Next() override;
  // Fatal: "Not supported!".
  void SeekKey(const std::string& key) override;

 private:
  bool NextItem();
  void LoadItem();
  bool HoldBlock(int block_id);

  const OnDiskSSTable* sstable_;
  base::shared_ptr<DataBlock> cached_block_;
  int block_idx_;
  int data_idx_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskReverseIterator);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_ON_DISK_SSTABLE_H_
