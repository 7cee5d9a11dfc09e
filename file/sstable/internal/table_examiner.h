// file::sstable::TableExaminer: one table file opened for examination, as
// the tool's `info` and `verify` report on it. It opens the file once,
// through the same steps as SSTable::Open (SSTable::Impl::OpenParts), and
// reads data blocks with the table's own BlockReader and DataBlock parser,
// so that it fails exactly where a reader fails. Unlike SSTable::Open it
// keeps the parts it loaded when a later one is damaged, and the whole table
// when the library would refuse it for its codec number, its block
// checksums or its Bloom filter (refusal()), so that a report can show
// them.
//
// Ownership: the examiner owns the open file and the parts.
// Thread-safety: one examiner belongs to one thread.
#ifndef FILE_SSTABLE_INTERNAL_TABLE_EXAMINER_H_
#define FILE_SSTABLE_INTERNAL_TABLE_EXAMINER_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "file/file_base.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/sstable.h"

namespace file {
namespace sstable {

class TableExaminer {
 public:
  TableExaminer();
  ~TableExaminer();

  // Opens `path` and loads trailer, file info and data index: OK, or the
  // failure SSTable::Open reports for them (the path in front). The parts
  // loaded before a damaged one stay readable (has_trailer(),
  // has_file_info()). Call once.
  file::Status Open(const std::string& path);

  // The path given to Open.
  const std::string& path() const;
  bool has_trailer() const;
  bool has_file_info() const;
  // Precondition: has_trailer() (trailer, file_size), has_file_info()
  // (file_info), Open returned OK (index).
  const FileTrailer& trailer() const;
  const FileInfo& file_info() const;
  const DataIndex& index() const;
  int64 file_size() const;

  // The value of the first user metadata item `key`, or "" (as
  // SSTable::GetMetaData). Precondition: has_file_info().
  std::string GetMetaData(const std::string& key) const;

  // Why SSTable::Open refuses the opened table, with the path in front:
  // the first failure of codec(), checksums() and bloom(); OK when it
  // accepts it. Those give each check's own reason without the path: the
  // trailer's codec number is one the library reads; the block checksums
  // fit the index (checked when check_block_checksums is on); the Bloom
  // filter is sound (when use_bloom_filters is on). Precondition: Open
  // returned OK.
  file::Status Refusal() const;
  const file::Status& codec() const { return codec_; }
  const file::Status& checksums() const { return checksums_; }
  const file::Status& bloom() const { return bloom_; }
  // Whether a reader checks every block against the table's checksums
  // (the table carries them and the check is on), and the Bloom filter
  // lookups ask (empty when there is none or it is not used).
  bool checks_checksums() const;
  const BloomFilter& filter() const;

  // Moves the opened table into *table as SSTable::Open(path, ON_DISK)
  // returns it, without opening the file again; the examiner is empty
  // afterwards. Refusal() when the library refuses the table (nothing is
  // moved). Precondition: Open returned OK.
  file::Status TakeTable(std::unique_ptr<SSTable>* table);

  // The stored range of block `block` (< index().GetBlockSize()), as the
  // reader takes it: Corruption naming the index entry when it does not lie
  // inside the file.
  file::Status StoredRange(int block, int64* offset, int64* length) const;
  // Reads block `block` as an on-disk table does: its stored bytes through
  // the table's BlockReader (range and checksum checks), decoded and parsed
  // by DataBlock into *parsed. The reader's failure otherwise (the cause
  // alone: the caller names the block). Precondition: Open returned OK and
  // the codec is supported (trailer().CheckCodec()).
  file::Status ReadBlock(int block, std::unique_ptr<DataBlock>* parsed) const;

 private:
  // The parts and the reader, as every single-file table holds them.
  std::unique_ptr<SSTable::Impl> impl_;
  bool opened_;
  file::Status codec_;
  file::Status checksums_;
  file::Status bloom_;

  DISALLOW_COPY_AND_ASSIGN(TableExaminer);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TABLE_EXAMINER_H_
