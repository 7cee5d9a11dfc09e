// file::SSTable::Impl: the state every single-file table shares: its file
// (opened on demand within the budget of open table files, TableFile), its
// trailer, file info and data index, and the status of the last
// data block read. LoadFile opens and validates a table file; ReadBlock
// reads the stored bytes of one data block (LoadDataBlock also parses them).
//
// Every offset and length taken from the file is checked against the file's
// real size before anything is allocated or read, so a damaged or hostile
// file is refused with the usual failure line instead of a huge allocation.
//
// Ownership: the Impl owns its file and block objects; the table owns the
// Impl. Thread-safety: after LoadFile the trailer, index and file info are
// read-only; ReadBlock may run in many threads at once when they pass one
// file mutex (which guards status_ and the file position); LoadDataBlock
// and GetStatus are serialised by their callers.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "base/scoped_ptr.h"
#include "file/file_base.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/public/sstable.h"

namespace file {

class SSTable::Impl {
 public:
  typedef std::vector<std::pair<std::string, std::string> > Items;

  Impl();
  ~Impl();

  // Opens `path` for reading and loads trailer, file info and data index.
  // On failure (with one ERROR line) NotFound when the file is missing,
  // IOError when it cannot be read, Corruption when it is not a valid
  // table; the message begins with the path and names what is damaged. A
  // second call is fatal.
  file::Status OpenFile(const std::string& path);
  // OpenFile; false on failure.
  bool LoadFile(const std::string& path) { return OpenFile(path).ok(); }

  // Loads the trailer always, the file info when `info` is given and the
  // data index when `info` and `index` are given. `file_size`, when given,
  // receives the file's size. On any failure one ERROR line and the reason
  // (Corruption naming the damaged part, or the read's IOError).
  static file::Status ReadFileInfo(FileBase* file, sstable::DataIndex* index,
                                   sstable::FileInfo* info,
                                   sstable::FileTrailer* trailer,
                                   int64* file_size = nullptr);
  // ReadFileInfo; false on failure.
  static bool LoadFileInfo(FileBase* file, sstable::DataIndex* index,
                           sstable::FileInfo* info,
                           sstable::FileTrailer* trailer,
                           int64* file_size = nullptr) {
    return ReadFileInfo(file, index, info, trailer, file_size).ok();
  }

  // The one read of a data block: its stored bytes into *stored, as a view
  // into the mapping when the file is mapped (MapFile), else with one
  // positional read into a new buffer of exactly the stored length (on file
  // kinds without positional reads, a seek and a read under *file_mu). The
  // range comes from the data index and is checked against the file first.
  // Records the outcome as the table's status (under *file_mu) and returns
  // it. `file_mu` may be null when calls do not overlap. A block id outside
  // the index is fatal. When the table carries block checksums (and the
  // flag check_block_checksums is on), stored bytes that do not match their
  // checksum are a Corruption "checksum mismatch". With a `window` (a
  // walk's), an unmapped block is taken from the window, which is first
  // refilled with the block and its neighbours in the walk's direction when
  // it does not hold the block; the outcome is the same as without.
  file::Status ReadBlock(int block_id, sstable::BlockBytes* stored,
                         base::Mutex* file_mu,
                         sstable::ReadAheadWindow* window = nullptr);
  // ReadBlock, then parses the bytes into *block (built by the caller for
  // the trailer's codec). Calls must not overlap.
  bool LoadDataBlock(int block_id, sstable::DataBlock* block);
  // Maps the whole file read-only, so that ReadBlock hands out views into
  // the mapping instead of reading. False (reads go on as before) when the
  // path is not a local file or the mapping fails. Call once, after
  // LoadFile and before any ReadBlock. The mapping lives as long as the
  // Impl: blocks parsed from it must be destroyed first.
  bool MapFile();
  bool mapped() const { return map_ != nullptr; }
  // A view of block `block_id` in the mapping, without checks or a recorded
  // status. Precondition: mapped(), and a ReadBlock of the block succeeded.
  void MappedBytes(int block_id, sstable::BlockBytes* stored) const;
  // Records `status` as the table's status, as a ReadBlock with that
  // outcome does (under *file_mu when given).
  void RecordStatus(const file::Status& status, base::Mutex* file_mu);

  const std::string GetMetaData(const std::string& key) const;
  void IterMetaData(SSTable::MetaDataCallback* callback) const;
  int EntryCount() const { return file_trailer_->entry_count(); }
  file::Status GetStatus() const { return status_; }

  // Value of the first item of `items` whose key is `key`, or "".
  static std::string FindValue(const std::string& key, const Items& items);

  // False only when the table's Bloom filter rules `key` out (the table
  // then holds no entry with that key); true without a filter.
  bool MayContain(const base::StringPiece& key) const {
    return bloom_.MayContain(key);
  }

  const sstable::FileTrailer& trailer() const { return *file_trailer_; }
  const sstable::DataIndex& data_index() const { return *data_index_; }
  const std::string& path() const { return path_; }

 private:
  scoped_ptr<sstable::FileTrailer> file_trailer_;
  scoped_ptr<sstable::DataIndex> data_index_;
  std::string path_;
  scoped_ptr<sstable::FileInfo> file_info_;
  std::unique_ptr<sstable::TableFile> file_;
  file::Status status_;
  // Size of the file in bytes, found while loading the trailer.
  int64 file_size_;

  // Stored range [*offset, *offset + *length) of block `block_id`, or
  // Corruption when it does not lie inside the file.
  file::Status BlockRange(int block_id, int64* offset, int64* length) const;
  // Reads `length` bytes at `offset` into a new buffer in *stored.
  file::Status ReadBytes(int64 offset, int64 length,
                         sstable::BlockBytes* stored,
                         base::Mutex* file_mu) const;
  // The `length` bytes at `offset` from *window, refilled around them when
  // it does not hold them: a view for compressed blocks (decoded into
  // a buffer of their own), a copy for uncompressed ones (parsed in place).
  // False, and the caller reads the block alone, for a block of more than
  // half a window and when the window cannot be filled (so a failure is
  // exactly the plain read's).
  bool ReadFromWindow(int64 offset, int64 length, sstable::BlockBytes* stored,
                      sstable::ReadAheadWindow* window) const;
  // Reads into *window the block at [offset, offset + length) and the data
  // that follows it (or, for a backward window, that precedes it); false
  // when the read fails or comes back short.
  bool FillWindow(int64 offset, int64 length,
                  sstable::ReadAheadWindow* window) const;

  // The read-only mapping of the whole file, or null.
  const char* map_;
  size_t map_size_;

  // Takes the block checksums from the file info when the table carries
  // them and the check is on. Corruption (one ERROR line) when the item
  // does not hold one checksum per block.
  file::Status LoadBlockChecksums();
  // The checksums every read block is checked against (none: no check).
  sstable::BlockChecksums checksums_;

  // Takes the Bloom filter from the file info when the table carries one
  // and the flag use_bloom_filters is on. Corruption (one ERROR line) when
  // the item is damaged.
  file::Status LoadBloomFilter();
  // The filter lookups consult first (none: every key may be present).
  sstable::BloomFilter bloom_;

  DISALLOW_COPY_AND_ASSIGN(Impl);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_
