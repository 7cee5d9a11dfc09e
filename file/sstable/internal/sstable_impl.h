// file::SSTable::Impl: the state every single-file table shares: its
// trailer, file info and data index, its block reader (BlockReader, which
// owns the file, opened on demand within the budget of open table files),
// and the status of the last data block read. OpenFile opens and validates
// a table file; LoadDataBlock reads and parses one data block.
//
// Every offset and length taken from the file is checked against the file's
// real size before anything is allocated or read, so a damaged or hostile
// file is refused with the usual failure line instead of a huge allocation.
//
// Ownership: the Impl owns its reader and block objects; the table owns the
// Impl. Thread-safety: after OpenFile the trailer, index and file info are
// read-only; the reader may be used from many threads at once; RecordStatus
// takes the file mutex it is given; LoadDataBlock and GetStatus are
// serialised by their callers.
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
#include "file/sstable/internal/block_reader.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/sstable_internal.h"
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

  // OpenFile in two steps, for readers that report on a table the library
  // refuses (TableExaminer). OpenParts opens the file and loads trailer,
  // file info and data index, and makes the block reader; on failure the
  // parts loaded before the damaged one stay (parts_loaded()). CheckParts
  // then refuses what OpenFile refuses besides: a codec number no codec
  // reads, block checksums that do not fit the index, a damaged Bloom
  // filter. Each returns the reason with the path in front.
  file::Status OpenParts(const std::string& path);
  file::Status CheckParts();
  // How many of trailer, file info and data index (in this order) loaded.
  int parts_loaded() const { return parts_loaded_; }
  // CheckParts' checks one by one, without the path in front. CheckCodec:
  // the trailer's codec number is one the library reads.
  // LoadBlockChecksums takes the block checksums from the file info when
  // the table carries them and the check is on: Corruption (one ERROR
  // line) when the item does not hold one checksum per block.
  // LoadBloomFilter takes the Bloom filter when the table carries one and
  // the flag use_bloom_filters is on: Corruption (one ERROR line) when the
  // item is damaged. Precondition: OpenParts returned OK.
  file::Status CheckCodec() const { return file_trailer_->CheckCodec(); }
  file::Status LoadBlockChecksums();
  file::Status LoadBloomFilter();
  // Whether every block read is checked against a checksum.
  bool checks_checksums() const { return !checksums_.empty(); }

  // Loads the trailer always, the file info when `info` is given and the
  // data index when `info` and `index` are given. `file_size`, when given,
  // receives the file's size. On any failure one ERROR line and the reason
  // (Corruption naming the damaged part, or the read's IOError).
  // `parts_loaded`, when given, receives how many of the parts loaded.
  static file::Status ReadFileInfo(FileBase* file, sstable::DataIndex* index,
                                   sstable::FileInfo* info,
                                   sstable::FileTrailer* trailer,
                                   int64* file_size = nullptr,
                                   int* parts_loaded = nullptr);
  // ReadFileInfo; false on failure.
  static bool LoadFileInfo(FileBase* file, sstable::DataIndex* index,
                           sstable::FileInfo* info,
                           sstable::FileTrailer* trailer,
                           int64* file_size = nullptr) {
    return ReadFileInfo(file, index, info, trailer, file_size).ok();
  }

  // Reads the table's data blocks (see BlockReader). Precondition: the
  // file was opened.
  sstable::BlockReader* reader() const { return reader_.get(); }
  // BlockReader::Read of block `block_id`, then parses the bytes into
  // *block (built by the caller for the trailer's codec), recording the
  // read's outcome as the table's status. Calls must not overlap.
  bool LoadDataBlock(int block_id, sstable::DataBlock* block);
  // Records `status` as the table's status: the outcome of the last block
  // read (under *file_mu when given).
  void RecordStatus(const file::Status& status, base::Mutex* file_mu) {
    if (file_mu == nullptr) {
      status_ = status;
      return;
    }
    base::MutexLock lock(file_mu);
    status_ = status;
  }

  const std::string GetMetaData(const std::string& key) const;
  void IterMetaData(SSTable::MetaDataCallback* callback) const;
  int EntryCount() const { return file_trailer_->entry_count(); }
  file::Status GetStatus() const { return status_; }

  // Value of the first item of `items` whose key is `key`, or "".
  static std::string FindValue(const std::string& key, const Items& items);

  // The table's Bloom filter (empty without one): a key it rules out has
  // no entry in the table.
  const sstable::BloomFilter& filter() const { return bloom_; }

  const sstable::FileTrailer& trailer() const { return *file_trailer_; }
  const sstable::FileInfo& file_info() const { return *file_info_; }
  int64 file_size() const { return file_size_; }
  const sstable::DataIndex& data_index() const { return *data_index_; }
  const std::string& path() const { return path_; }

 private:
  scoped_ptr<sstable::FileTrailer> file_trailer_;
  scoped_ptr<sstable::DataIndex> data_index_;
  std::string path_;
  scoped_ptr<sstable::FileInfo> file_info_;
  file::Status status_;
  // Size of the file in bytes, found while loading the trailer.
  int64 file_size_;
  // Parts that OpenParts loaded (0 to 3).
  int parts_loaded_;

  // Reads the data blocks; made when the file opens.
  std::unique_ptr<sstable::BlockReader> reader_;

  // The checksums every read block is checked against (none: no check).
  sstable::BlockChecksums checksums_;

  // The filter lookups consult first (none: every key may be present).
  sstable::BloomFilter bloom_;

  DISALLOW_COPY_AND_ASSIGN(Impl);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_
