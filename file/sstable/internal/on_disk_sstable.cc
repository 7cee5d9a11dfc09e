// On-disk table: blocks are read on demand through a per-table block cache.

#include "file/sstable/internal/on_disk_sstable.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "file/sstable/internal/indexed_data_block.h"
#include "file/sstable/internal/sstable_impl.h"

DEFINE_int32(on_disk_sstable_block_cache, 128,
             "max # of item in the block cache for one on disk sstable");

namespace file {
namespace sstable {

// ---------------------------------------------------------------- table

OnDiskSSTable::OnDiskSSTable()
    : block_cache_(new cache::ThreadSafeLRUCache<int, DataBlock>(
          // A negative setting keeps nothing rather than everything.
          static_cast<uint32>(std::max(
              0, static_cast<int>(FLAGS_on_disk_sstable_block_cache))))) {}

OnDiskSSTable::~OnDiskSSTable() {}

SSTable::Iterator* OnDiskSSTable::Seek(const std::string& key) const {
  return new OnDiskIterator(this, key);
}

SSTable::Iterator* OnDiskSSTable::NewReverseIterator() const {
  return new OnDiskReverseIterator(this);
}

int OnDiskSSTable::GetBlockSize() const {
  return impl_->data_index().GetBlockSize();
}

void OnDiskSSTable::Init() {
  const DataIndex& index = impl_->data_index();
  const int n = index.GetBlockSize();
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += index.GetKey(i).size();
  index_keys_.reserve(total);
  index_key_ends_.reserve(n + 1);
  index_key_ends_.push_back(0);
  for (int i = 0; i < n; ++i) {
    index_keys_ += index.GetKey(i);
    index_key_ends_.push_back(index_keys_.size());
  }
}

// The data index's search (same steps, same result) over the contiguous
// copy of the first keys.
int OnDiskSSTable::FindMinimalBlock(const std::string& key) const {
  if (index_key_ends_.size() < 2) {
    return impl_->data_index().FindMinimalBlock(key);
  }
  const base::StringPiece target(key);
  auto first_key_less = [this, &target](int i) {
    const size_t begin = index_key_ends_[i];
    return base::StringPiece(index_keys_.data() + begin,
                             index_key_ends_[i + 1] - begin) < target;
  };
  int begin = 0;
  int end = static_cast<int>(index_key_ends_.size()) - 2;
  int mid = 0;
  while (end >= begin) {
    mid = (begin + end) / 2;
    VLOG(6) << "begin: " << begin << "; mid: " << mid << "; end: " << end;
    if (first_key_less(mid)) {
      begin = mid + 1;
    } else {
      end = mid - 1;
    }
  }
  if (!first_key_less(mid) && mid > 0) --mid;
  return mid;
}

base::shared_ptr<DataBlock> OnDiskSSTable::LoadDiskDataBlock(
    int block_id) const {
  base::shared_ptr<DataBlock> block;
  LoadBlock(block_id, &block);
  return block;
}

file::Status OnDiskSSTable::LoadBlock(
    int block_id, base::shared_ptr<DataBlock>* block) const {
  if (block_cache_->Get(block_id, block)) return file::Status::OK();
  return ReadBlock(block_id, lock_file_, block);
}

file::Status OnDiskSSTable::LoadItems(
    int block_id, base::shared_ptr<DataBlock>* block) const {
  const file::Status status = LoadBlock(block_id, block);
  if (block->get() != nullptr && (*block)->GetDataItemSize() > 0) {
    return status;
  }
  *block = base::shared_ptr<DataBlock>();
  // A table that records no entries has nothing to lose: the streaming
  // builder writes one empty block for it, which does not parse.
  if (EntryCount() == 0) return file::Status::OK();
  if (!status.ok()) return status;
  return BlockFailure(block_id,
                      file::Status::Corruption("block holds no items"));
}

file::Status OnDiskSSTable::BlockFailure(int block_id,
                                         const file::Status& cause) const {
  const std::string where =
      impl_->path() + ": block " + std::to_string(block_id) + ": ";
  return file::Status(static_cast<file::Status::Code>(cause.code()),
                      where + cause.message());
}

file::Status OnDiskSSTable::ReadBytes(int block_id, bool lock_file,
                                      std::unique_ptr<char[]>* bytes,
                                      size_t* size) const {
  // The positional read shares nothing, so it runs without the lock; only
  // the recorded status needs it.
  std::optional<file::Status> status;
  const bool read = impl_->ReadDataBlockAt(block_id, bytes, size, &status);
  if (status && status->IsUnsupported()) {
    return ReadBytesSerialised(block_id, lock_file, bytes, size);
  }
  if (status) {
    if (lock_file) file_mu_.Lock();
    impl_->set_status(*status);
    if (lock_file) file_mu_.Unlock();
  }
  if (read) return file::Status::OK();
  if (status && !status->ok()) return *status;
  return file::Status::Corruption("range outside the file");
}

file::Status OnDiskSSTable::ReadBytesSerialised(int block_id, bool lock_file,
                                                std::unique_ptr<char[]>* bytes,
                                                size_t* size) const {
  std::string read_bytes;
  if (lock_file) file_mu_.Lock();
  const bool read = impl_->ReadDataBlock(block_id, &read_bytes);
  const file::Status status = impl_->GetStatus();
  if (lock_file) file_mu_.Unlock();
  if (!read) {
    return status.ok() ? file::Status::Corruption("short read") : status;
  }
  *size = read_bytes.size();
  bytes->reset(new char[std::max<size_t>(*size, 1)]);
  memcpy(bytes->get(), read_bytes.data(), *size);
  return file::Status::OK();
}

file::Status OnDiskSSTable::ReadBlock(int block_id, bool lock_file,
                                      base::shared_ptr<DataBlock>* out) const {
  *out = base::shared_ptr<DataBlock>();
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  const file::Status read = ReadBytes(block_id, lock_file, &bytes, &size);
  if (!read.ok()) return BlockFailure(block_id, read);
  // Decoding and parsing need no lock: the bytes, the block and the lent
  // decoder are ours. Uncompressed blocks are parsed in the buffer they were
  // read into, compressed ones in the buffer they are decoded into.
  std::unique_ptr<IndexedDataBlock> block(
      IndexedDataBlock::ForDecoder(impl_->trailer().compression_codec()));
  std::unique_ptr<util::Compression> decoder = TakeDecoder();
  const bool parsed = block->FromRaw(std::move(bytes), size, decoder.get());
  ReturnDecoder(std::move(decoder));
  if (!parsed) {
    return BlockFailure(
        block_id, file::Status::Corruption("cannot be decoded or parsed"));
  }
  block->BuildSearchTable();
  base::shared_ptr<DataBlock> shared(block.release());
  block_cache_->Put(block_id, shared);
  *out = shared;
  return file::Status::OK();
}

std::unique_ptr<util::Compression> OnDiskSSTable::TakeDecoder() const {
  const char* name =
      Compression_Codec::CodecName(impl_->trailer().compression_codec());
  if (name == nullptr) return nullptr;  // Uncompressed.
  {
    base::MutexLock lock(&decoders_mu_);
    if (!decoders_.empty()) {
      std::unique_ptr<util::Compression> decoder = std::move(decoders_.back());
      decoders_.pop_back();
      return decoder;
    }
  }
  std::unique_ptr<util::Compression> decoder(
      util::Compression::GetCompressionAlgorithm(name));
  CHECK(decoder.get()) << "invalid compression algorithm: " << name;
  return decoder;
}

void OnDiskSSTable::ReturnDecoder(
    std::unique_ptr<util::Compression> decoder) const {
  if (decoder == nullptr) return;
  base::MutexLock lock(&decoders_mu_);
  decoders_.push_back(std::move(decoder));
}

// ---------------------------------------------------------------- forward

OnDiskIterator::OnDiskIterator(const OnDiskSSTable* sstable,
                               const std::string& key)
    : sstable_(sstable), block_idx_(INT32_MIN), data_idx_(-1) {
  SeekKey(key);
}

OnDiskIterator::~OnDiskIterator() {}

bool OnDiskIterator::HoldBlock(int block_id) {
  OwnCurrent();
  block_idx_ = block_id;
  const file::Status status = sstable_->LoadItems(block_id, &cached_block_);
  if (!status.ok()) SetError(status);
  return cached_block_.get() != nullptr;
}

void OnDiskIterator::LoadItem() {
  SetBorrowed(cached_block_->KeyPiece(data_idx_),
              cached_block_->ValuePiece(data_idx_));
}

void OnDiskIterator::SeekKey(const std::string& key) {
  done_ = true;
  if (sstable_->GetBlockSize() == 0) return;
  const int b = sstable_->FindMinimalBlock(key);
  if (block_idx_ != b || cached_block_.get() == nullptr) {
    if (!HoldBlock(b)) return;
  }
  // Binary search inside the block; when every item is less than the key,
  // continue with the following blocks.
  const base::StringPiece target(key);
  data_idx_ = IndexedDataBlock::LowerBound(*cached_block_, target);
  while (data_idx_ >= cached_block_->GetDataItemSize()) {
    data_idx_ = cached_block_->GetDataItemSize() - 1;
    if (!NextItem()) return;
    data_idx_ = IndexedDataBlock::LowerBound(*cached_block_, target);
  }
  done_ = false;
  LoadItem();
}

bool OnDiskIterator::NextItem() {
  done_ = true;
  if (data_idx_ + 1 >= cached_block_->GetDataItemSize()) {
    if (block_idx_ + 1 >= sstable_->GetBlockSize()) return false;
    data_idx_ = 0;
    if (!HoldBlock(block_idx_ + 1)) return false;
  } else {
    ++data_idx_;
  }
  done_ = false;
  return true;
}

void OnDiskIterator::Next() {
  if (done_) return;
  if (NextItem()) LoadItem();
}

// ---------------------------------------------------------------- reverse

OnDiskReverseIterator::OnDiskReverseIterator(const OnDiskSSTable* sstable)
    : sstable_(sstable), block_idx_(INT32_MIN), data_idx_(-1) {
  done_ = true;
  block_idx_ = sstable_->GetBlockSize();
  if (block_idx_ == 0) return;
  if (!HoldBlock(block_idx_ - 1)) return;
  data_idx_ = cached_block_->GetDataItemSize() - 1;
  done_ = false;
  LoadItem();
}

OnDiskReverseIterator::~OnDiskReverseIterator() {}

bool OnDiskReverseIterator::HoldBlock(int block_id) {
  OwnCurrent();
  block_idx_ = block_id;
  const file::Status status = sstable_->LoadItems(block_id, &cached_block_);
  if (!status.ok()) SetError(status);
  return cached_block_.get() != nullptr;
}

void OnDiskReverseIterator::LoadItem() {
  SetBorrowed(cached_block_->KeyPiece(data_idx_),
              cached_block_->ValuePiece(data_idx_));
}

bool OnDiskReverseIterator::NextItem() {
  done_ = true;
  if (data_idx_ > 0) {
    --data_idx_;
  } else {
    if (block_idx_ == 0) return false;
    if (!HoldBlock(block_idx_ - 1)) return false;
    data_idx_ = cached_block_->GetDataItemSize() - 1;
  }
  done_ = false;
  return true;
}

void OnDiskReverseIterator::Next() {
  if (done_) return;
  if (NextItem()) LoadItem();
}

void OnDiskReverseIterator::SeekKey(const std::string& /*key*/) {
  LOG(FATAL) << "Not supported!";
}

}  // namespace sstable
}  // namespace file
