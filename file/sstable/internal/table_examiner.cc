// The table file as the tool examines it: the library's own open steps and
// block reads, without making a table.

#include "file/sstable/internal/table_examiner.h"

#include <utility>

#include "base/logging.h"
#include "file/sstable/internal/block_reader.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_impl.h"
#include "util/compression/compression.h"

namespace file {
namespace sstable {

TableExaminer::TableExaminer() : impl_(new SSTable::Impl), opened_(false) {}

TableExaminer::~TableExaminer() {}

file::Status TableExaminer::Open(const std::string& path) {
  // OpenParts works on impl_ itself, so a failure here leaves the parts it had already loaded
  // readable through the accessors, while opened_ stays false.
  const file::Status status = impl_->OpenParts(path);
  if (!status.ok()) return status;
  opened_ = true;
  // The three results are kept rather than returned: a table with codec number 9 still gets OK
  // from Open, and Refusal() reports the codec afterwards.
  codec_ = impl_->CheckCodec();
  checksums_ = impl_->LoadBlockChecksums();
  bloom_ = impl_->LoadBloomFilter();
  return status;
}

file::Status TableExaminer::Refusal() const {
  // The order sets which reason wins: if both the codec and the Bloom filter fail, only the
  // codec's is reported.
  const file::Status& first = !codec_.ok()       ? codec_
                              : !checksums_.ok() ? checksums_
                                                 : bloom_;
  if (first.ok()) return first;
  return file::Status(static_cast<file::Status::Code>(first.code()),
                      impl_->path() + ": " + first.message());
}

const std::string& TableExaminer::path() const { return impl_->path(); }

// The count follows load order, 1 for the trailer and 2 once the file info is in, so a table whose
// index is damaged still passes both tests.
bool TableExaminer::has_trailer() const { return impl_->parts_loaded() >= 1; }

bool TableExaminer::has_file_info() const {
  return impl_->parts_loaded() >= 2;
}

const FileTrailer& TableExaminer::trailer() const { return impl_->trailer(); }

const FileInfo& TableExaminer::file_info() const { return impl_->file_info(); }

const DataIndex& TableExaminer::index() const { return impl_->data_index(); }

int64 TableExaminer::file_size() const { return impl_->file_size(); }

std::string TableExaminer::GetMetaData(const std::string& key) const {
  return SSTable::Impl::FindValue(key, impl_->file_info().meta_items);
}

bool TableExaminer::checks_checksums() const {
  return impl_->checks_checksums();
}

const BloomFilter& TableExaminer::filter() const { return impl_->filter(); }

file::Status TableExaminer::TakeTable(std::unique_ptr<SSTable>* table) {
  // A failed Open never sets the three check results, so Refusal() alone could not stop an
  // unopened table here.
  CHECK(opened_);
  const file::Status refusal = Refusal();
  if (!refusal.ok()) return refusal;
  std::unique_ptr<OnDiskSSTable> taken(new OnDiskSSTable);
  // The parts, reader and file move as they are: the reader refers to the
  // parts the Impl owns.
  static_cast<SSTable*>(taken.get())->impl_.reset(impl_.release());
  taken->Init();
  // release() left impl_ null, and the accessors dereference it unchecked, so a fresh Impl takes
  // its place.
  impl_.reset(new SSTable::Impl);
  opened_ = false;
  *table = std::move(taken);
  return file::Status::OK();
}

file::Status TableExaminer::StoredRange(int block, int64* offset,
                                         int64* length) const {
  return impl_->data_index().StoredRange(block,
                                         impl_->trailer().file_info_offset(),
                                         impl_->file_size(), offset, length);
}

file::Status TableExaminer::ReadBlock(
    int block, std::unique_ptr<DataBlock>* parsed) const {
  // Only the codec must be sound, since the decoder is built from its number; a table refused for
  // its checksums or Bloom filter can still be read block by block.
  CHECK(opened_ && codec_.ok());
  // Cleared first, so that a failed read or parse leaves null and not the block of an earlier
  // call.
  parsed->reset();
  BlockBytes stored;
  file::Status status = impl_->reader()->Read(block, &stored, nullptr);
  if (!status.ok()) return status;
  const int codec = impl_->trailer().compression_codec();
  std::unique_ptr<util::Compression> decoder =
      BlockBuilder::NewCodecObject(codec);
  std::unique_ptr<DataBlock> block_object(DataBlock::ForDecoder(codec));
  status = block_object->Parse(std::move(stored), decoder.get());
  if (status.ok()) *parsed = std::move(block_object);
  return status;
}

}  // namespace sstable
}  // namespace file
