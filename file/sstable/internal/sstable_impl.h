// file::SSTable::Impl: the state every single-file table shares: the open
// file, its trailer, file info and data index, and the status of the last
// data block read. LoadFile opens and validates a table file; LoadDataBlock
// (or ReadDataBlock plus a parse) brings one data block in.
//
// Every offset and length taken from the file is checked against the file's
// real size before anything is allocated or read, so a damaged or hostile
// file is refused with the usual failure line instead of a huge allocation.
//
// Ownership: the Impl owns its file and block objects; the table owns the
// Impl. Thread-safety: after LoadFile the trailer, index and file info are
// read-only; ReadDataBlock / LoadDataBlock / GetStatus / set_status touch
// the single file object and status_, so their callers serialise them;
// ReadDataBlockAt touches neither.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/scoped_ptr.h"
#include "file/file_base.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"

namespace file {

class SSTable::Impl {
 public:
  typedef std::vector<std::pair<std::string, std::string> > Items;

  Impl();
  ~Impl();

  // Opens `path` for reading and loads trailer, file info and data index.
  // False (with one ERROR line) when the file is missing or not a table. A
  // second call is fatal.
  bool LoadFile(const std::string& path);

  // Loads the trailer always, the file info when `info` is given and the
  // data index when `info` and `index` are given. `file_size`, when given,
  // receives the file's size. False with one ERROR line on any failure.
  static bool LoadFileInfo(FileBase* file, sstable::DataIndex* index,
                           sstable::FileInfo* info,
                           sstable::FileTrailer* trailer,
                           int64* file_size = nullptr);

  // Reads the stored bytes of data block `block_id` into *bytes (exactly the
  // block's stored length). Sets status_. False when the block lies outside
  // the file or the read fails. A block id outside the index is fatal.
  bool ReadDataBlock(int block_id, std::string* bytes);
  // As ReadDataBlock, but with one positional read into a new buffer of
  // exactly the block's stored length (*bytes, *size), leaving the file's
  // position and status_ alone: *status receives what ReadDataBlock would
  // store in status_, and stays empty where ReadDataBlock leaves status_
  // alone (a block with a negative length). Calls may run in parallel with
  // each other and with ReadDataBlock. *status is Unsupported when the file
  // has no positional reads (then nothing was read).
  bool ReadDataBlockAt(int block_id, std::unique_ptr<char[]>* bytes,
                       size_t* size, std::optional<file::Status>* status) const;
  // Records the status of a data block read done with ReadDataBlockAt.
  void set_status(const file::Status& status) { status_ = status; }
  // ReadDataBlock, then parses the bytes into *block (built by the caller
  // for the trailer's codec).
  bool LoadDataBlock(int block_id, sstable::DataBlock* block);

  const std::string GetMetaData(const std::string& key) const;
  void IterMetaData(SSTable::MetaDataCallback* callback) const;
  int EntryCount() const { return file_trailer_->entry_count(); }
  file::Status GetStatus() const { return status_; }

  // Value of the first item of `items` whose key is `key`, or "".
  static std::string FindValue(const std::string& key, const Items& items);

  const sstable::FileTrailer& trailer() const { return *file_trailer_; }
  const sstable::DataIndex& data_index() const { return *data_index_; }
  const std::string& path() const { return path_; }

 private:
  scoped_ptr<sstable::FileTrailer> file_trailer_;
  scoped_ptr<sstable::DataIndex> data_index_;
  std::string path_;
  scoped_ptr<sstable::FileInfo> file_info_;
  scoped_ptr<FileBase> file_base_;
  file::Status status_;
  // Size of the file in bytes, found while loading the trailer.
  int64 file_size_;

  // Stored range [*offset, *offset + *length) of block `block_id`; false
  // when the index gives it a negative length.
  bool BlockRange(int block_id, int64* offset, int64* length) const;

  DISALLOW_COPY_AND_ASSIGN(Impl);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_IMPL_H_
