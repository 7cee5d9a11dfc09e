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
  if (block_cache_->Get(block_id, &block)) return block;
  return ReadBlock(block_id, true);
}

bool OnDiskSSTable::ReadBytes(int block_id, bool lock_file,
                              std::unique_ptr<char[]>* bytes,
                              size_t* size) const {
  // The positional read shares nothing, so it runs without the lock; only
  // the recorded status needs it.
  std::optional<file::Status> status;
  const bool read = impl_->ReadDataBlockAt(block_id, bytes, size, &status);
  if (status && status->IsUnsupported()) {
    return ReadBytesSerialised(block_id, lock_file, bytes, size);
  }
  if (!status) return read;
  if (lock_file) file_mu_.Lock();
  impl_->set_status(*status);
  if (lock_file) file_mu_.Unlock();
  return read;
}

bool OnDiskSSTable::ReadBytesSerialised(int block_id, bool lock_file,
                                        std::unique_ptr<char[]>* bytes,
                                        size_t* size) const {
  std::string read_bytes;
  if (lock_file) file_mu_.Lock();
  const bool read = impl_->ReadDataBlock(block_id, &read_bytes);
  if (lock_file) file_mu_.Unlock();
  if (!read) return false;
  *size = read_bytes.size();
  bytes->reset(new char[std::max<size_t>(*size, 1)]);
  memcpy(bytes->get(), read_bytes.data(), *size);
  return true;
}

base::shared_ptr<DataBlock> OnDiskSSTable::ReadBlock(int block_id,
                                                     bool lock_file) const {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  if (!ReadBytes(block_id, lock_file, &bytes, &size)) {
    return base::shared_ptr<DataBlock>();
  }
  // Decoding and parsing need no lock: the bytes, the block and the lent
  // decoder are ours. Uncompressed blocks are parsed in the buffer they were
  // read into, compressed ones in the buffer they are decoded into.
  std::unique_ptr<IndexedDataBlock> block(
      IndexedDataBlock::ForDecoder(impl_->trailer().compression_codec()));
  std::unique_ptr<util::Compression> decoder = TakeDecoder();
  const bool parsed = block->FromRaw(std::move(bytes), size, decoder.get());
  ReturnDecoder(std::move(decoder));
  if (!parsed) return base::shared_ptr<DataBlock>();
  block->BuildSearchTable();
  base::shared_ptr<DataBlock> shared(block.release());
  block_cache_->Put(block_id, shared);
  return shared;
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

void OnDiskIterator::HoldBlock(base::shared_ptr<DataBlock> block) {
  OwnCurrent();
  cached_block_ = std::move(block);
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
    HoldBlock(sstable_->LoadDiskDataBlock(b));
    if (cached_block_.get() == nullptr) return;
    block_idx_ = b;
  }
  if (cached_block_->GetDataItemSize() == 0) return;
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
    ++block_idx_;
    data_idx_ = 0;
    HoldBlock(sstable_->LoadDiskDataBlock(block_idx_));
    if (cached_block_.get() == nullptr ||
        cached_block_->GetDataItemSize() == 0) {
      return false;
    }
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
  --block_idx_;
  HoldBlock(sstable_->LoadDiskDataBlock(block_idx_));
  if (cached_block_.get() == nullptr || cached_block_->GetDataItemSize() == 0) {
    return;
  }
  data_idx_ = cached_block_->GetDataItemSize() - 1;
  done_ = false;
  LoadItem();
}

OnDiskReverseIterator::~OnDiskReverseIterator() {}

void OnDiskReverseIterator::HoldBlock(base::shared_ptr<DataBlock> block) {
  OwnCurrent();
  cached_block_ = std::move(block);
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
    --block_idx_;
    HoldBlock(sstable_->LoadDiskDataBlock(block_idx_));
    if (cached_block_.get() == nullptr ||
        cached_block_->GetDataItemSize() == 0) {
      return false;
    }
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
