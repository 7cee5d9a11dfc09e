// On-disk table. A lookup (Get / Lookup -> FindEntry) reads top to bottom
// in FindEntry: the Bloom filter, the data index's search over first keys
// (FindMinimalBlock), the block fetch (FetchBlock -> LoadBlock: the cache,
// else ReadBlock -> BlockReader::Read, the stored bytes from one
// positional read or a view of the mapped file, checked against their
// checksum -> DecodeBlock, decoded with a pooled codec object and parsed),
// the search inside the block (ParsedBlock::Find) and the answer.
// A block that cannot be read, decoded or parsed becomes a failure naming
// the table, the block, what failed and the block's offset, returned by Get
// and recorded in an iterator's status.
// FindMapped, beside that path: a mapped uncompressed block that parsed
// whole once keeps its samples for the table's life, and a lookup that
// misses the cache searches the block where it lies in the mapping through
// them (the same BlockSamples search) instead of parsing it again.

#include "file/sstable/internal/on_disk_sstable.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/flags.h"
#include "base/logging.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/sstable_impl.h"

DEFINE_int32(on_disk_sstable_block_cache, 128,
             "max # of item in the block cache for one on disk sstable");
DEFINE_int64(on_disk_sstable_shared_cache_bytes, 0,
             "if positive, all on-disk sstables share one block cache of "
             "this many bytes of decoded blocks instead of a cache of "
             "on_disk_sstable_block_cache blocks each");
DEFINE_validator(on_disk_sstable_block_cache, &base::NonNegativeInt32Flag);
DEFINE_validator(on_disk_sstable_shared_cache_bytes,
                 &base::NonNegativeInt64Flag);
DEFINE_bool(on_disk_sstable_mmap, false,
            "map on-disk sstable files read-only and read blocks from the "
            "mapping; a mapped file must not be truncated while it is open");

namespace file {
namespace sstable {

namespace {

// Block cache size that ScopedBlockCacheSize sets for this thread; -1: the
// flag's.
thread_local int scoped_block_cache_size = -1;

int BlockCacheSize() {
  return scoped_block_cache_size >= 0 ? scoped_block_cache_size
                                      : FLAGS_on_disk_sstable_block_cache;
}

// The shared cache, its capacity set to the flag, when a new table should
// use it: the flag is positive and no ScopedBlockCacheSize asks for a cache
// of the table's own. Else null.
cache::ShardedLRUCache<DataBlock>* SharedCacheForNewTable() {
  if (scoped_block_cache_size >= 0) return nullptr;
  const int64 bytes = FLAGS_on_disk_sstable_shared_cache_bytes;
  if (bytes <= 0) return nullptr;
  cache::ShardedLRUCache<DataBlock>* shared = SharedBlockCache();
  shared->SetCapacity(bytes);
  return shared;
}

// A new id for a table that uses the shared cache.
uint64 NewCacheId() {
  static std::atomic<uint64> last_id(0);
  return ++last_id;
}

}  // namespace

cache::ShardedLRUCache<DataBlock>* SharedBlockCache() {
  // Never destroyed: tables may outlive static destruction.
  static cache::ShardedLRUCache<DataBlock>* const shared =
      new cache::ShardedLRUCache<DataBlock>(0);
  return shared;
}

ScopedBlockCacheSize::ScopedBlockCacheSize(int blocks)
    : saved_(scoped_block_cache_size) {
  scoped_block_cache_size = std::max(0, blocks);
}

ScopedBlockCacheSize::~ScopedBlockCacheSize() {
  scoped_block_cache_size = saved_;
}

// ---------------------------------------------------------------- table

OnDiskSSTable::OnDiskSSTable(bool always_map)
    : lock_file_(true),
      always_map_(always_map),
      shared_cache_(SharedCacheForNewTable()),
      cache_id_(shared_cache_ != nullptr ? NewCacheId() : 0),
      stand_in_(DataBlock::ForDecoder(Compression_Codec::kUnCompress)),
      index_(nullptr),
      blocks_(0),
      filter_(nullptr),
      reader_(nullptr) {
  if (shared_cache_ != nullptr) return;
  // A negative setting keeps nothing rather than everything.
  block_cache_.reset(new cache::ThreadSafeLRUCache<int, DataBlock>(
      static_cast<uint32>(std::max(0, BlockCacheSize()))));
}

OnDiskSSTable::~OnDiskSSTable() {
  if (shared_cache_ != nullptr) {
    for (int i = 0; i < GetBlockSize(); ++i) shared_cache_->Erase(SharedKey(i));
  }
  if (samples_ == nullptr) return;
  for (int i = 0; i < GetBlockSize(); ++i) delete samples_[i].load();
}

void OnDiskSSTable::Init() {
  index_ = &impl_->data_index();
  blocks_ = index_->GetBlockSize();
  filter_ = impl_->filter().empty() ? nullptr : &impl_->filter();
  reader_ = impl_->reader();
  if (!(always_map_ || FLAGS_on_disk_sstable_mmap) || !reader_->Map()) {
    return;
  }
  if (impl_->trailer().compression_codec() != Compression_Codec::kUnCompress) {
    return;
  }
  const int blocks = GetBlockSize();
  samples_.reset(new std::atomic<const MappedSamples*>[blocks]);
  for (int i = 0; i < blocks; ++i) samples_[i].store(nullptr);
}

SSTable::Iterator* OnDiskSSTable::Seek(const std::string& key) const {
  return new OnDiskIterator(this, key);
}

SSTable::Iterator* OnDiskSSTable::NewReverseIterator() const {
  return new OnDiskReverseIterator(this);
}

SSTable::Iterator* OnDiskSSTable::ReverseSeek(const std::string& key,
                                              ReverseBound bound) const {
  return new OnDiskReverseIterator(this, ReverseLimit(key, bound));
}

bool OnDiskSSTable::Lookup(const std::string& key, std::string* value) const {
  return FindEntry(key, value, nullptr);
}

file::Status OnDiskSSTable::Get(const std::string& key,
                                std::string* value) const {
  file::Status failure;
  if (FindEntry(key, value, &failure)) return file::Status::OK();
  return failure.ok() ? file::Status::NotFound("key not found") : failure;
}

// A lookup, top to bottom: the filter, the index search, the block fetch,
// the search inside the block, the answer. A block whose items are all
// less than the key sends the search on to the next block, whose first
// item answers (equal keys may straddle a block boundary, so the index
// search names the block before one whose first key equals the key).
bool OnDiskSSTable::FindEntry(const std::string& key, std::string* value,
                              file::Status* failure) const {
  if (filter_ != nullptr && !filter_->MayContain(key)) return false;
  const MappedAnswer answer = FindMapped(key, value);
  if (answer != kAsk) return answer == kFound;
  const base::StringPiece target(key);
  for (int b = index_->FindMinimalBlock(target); b < blocks_; ++b) {
    base::shared_ptr<DataBlock> block;
    const file::Status fetched = FetchBlock(b, &block, nullptr);
    if (block.get() == nullptr) {
      if (failure != nullptr) *failure = fetched;
      return false;
    }
    const int i = block->Find(target);
    if (i == block->GetDataItemSize()) continue;  // Every item is less.
    if (block->KeyPiece(i) != target) return false;
    const base::StringPiece found = block->ValuePiece(i);
    value->assign(found.data(), found.size());
    return true;
  }
  return false;
}

file::Status OnDiskSSTable::FetchBlock(int block_id,
                                       base::shared_ptr<DataBlock>* block,
                                       ReadAheadWindow* window) const {
  const file::Status status = LoadBlock(block_id, block, window);
  if (block->get() != nullptr && (*block)->GetDataItemSize() > 0) {
    return file::Status::OK();
  }
  *block = base::shared_ptr<DataBlock>();
  // A table that records no entries has nothing to lose: the streaming
  // builder writes one empty block for it, which does not parse.
  if (EntryCount() == 0) return file::Status::OK();
  return !status.ok() ? status
                      : file::Status::Corruption(GetPath() + ": block " +
                                                 std::to_string(block_id) +
                                                 ": holds no items");
}

int OnDiskSSTable::GetBlockSize() const {
  return impl_->data_index().GetBlockSize();
}

int OnDiskSSTable::FindMinimalBlock(const std::string& key) const {
  return impl_->data_index().FindMinimalBlock(key);
}

file::Status OnDiskSSTable::LoadBlock(int block_id,
                                      base::shared_ptr<DataBlock>* block,
                                      ReadAheadWindow* window) const {
  if (CacheGet(block_id, block)) {
    if (block->get() == stand_in_.get()) return ReplaceStandIn(block_id, block);
    // A mapped uncompressed block is a view of the mapping: still a block?
    const ParsedBlock& parsed = (*block)->parsed();
    if (samples_ == nullptr ||
        reader_->MappedIntact(parsed.data(), parsed.data_size())) {
      return file::Status::OK();
    }
    const file::Status damage =
        reader_->CheckMapped(parsed.data(), parsed.data_size());
    *block = base::shared_ptr<DataBlock>();
    return BlockFailure(block_id, damage);
  }
  return ReadBlock(block_id, block, window);
}

base::shared_ptr<DataBlock> OnDiskSSTable::LoadDiskDataBlock(
    int block_id) const {
  base::shared_ptr<DataBlock> block;
  LoadBlock(block_id, &block);
  return block;
}

file::Status OnDiskSSTable::ReadBlock(int block_id,
                                      base::shared_ptr<DataBlock>* block,
                                      ReadAheadWindow* window) const {
  *block = base::shared_ptr<DataBlock>();
  BlockBytes stored;
  const bool checksum_checked = FLAGS_check_block_checksums;
  base::Mutex* const file_mu = lock_file_ ? &file_mu_ : nullptr;
  const file::Status read = reader_->Read(block_id, &stored, file_mu, window);
  impl_->RecordStatus(read, file_mu);
  if (!read.ok()) return BlockFailure(block_id, read);
  const char* const base = stored.data;
  std::unique_ptr<DataBlock> parsed;
  const file::Status decoded = DecodeBlock(std::move(stored), &parsed);
  if (!decoded.ok()) return BlockFailure(block_id, decoded);
  block->reset(parsed.release());
  CachePut(block_id, *block);
  if (samples_ != nullptr) {
    KeepSamples(block_id, **block, base, checksum_checked);
  }
  return file::Status::OK();
}

void OnDiskSSTable::KeepSamples(int block_id, const DataBlock& block,
                                const char* base, bool checksum_checked) const {
  std::atomic<const MappedSamples*>& slot = samples_[block_id];
  if (slot.load(std::memory_order_acquire) != nullptr) return;
  // Only a block in key order has one lower bound that any search finds.
  const ParsedBlock& parsed = block.parsed();
  if (parsed.data() != base || !parsed.samples().walkable() ||
      !parsed.InKeyOrder()) {
    return;
  }
  std::unique_ptr<const MappedSamples> samples(
      new MappedSamples{parsed.samples(), checksum_checked});
  const MappedSamples* expected = nullptr;
  if (slot.compare_exchange_strong(expected, samples.get(),
                                   std::memory_order_acq_rel)) {
    samples.release();
  }
}

file::Status OnDiskSSTable::ReplaceStandIn(
    int block_id, base::shared_ptr<DataBlock>* block) const {
  // The mapped bytes parsed whole before; a cache hit records no status.
  BlockBytes stored;
  std::unique_ptr<DataBlock> parsed;
  if (!reader_->MappedBytes(block_id, &stored) ||
      !DecodeBlock(std::move(stored), &parsed).ok()) {
    return ReadBlock(block_id, block);  // Only if the file changed.
  }
  block->reset(parsed.release());
  CachePut(block_id, *block);
  return file::Status::OK();
}

// Mirrors OnDiskIterator::SeekKey on a fresh iterator followed by the key
// comparison of SSTable::Lookup: the same block (FindMinimalBlock), the
// same item (the lower bound: the samples exist only for blocks in key
// order, where the block's Find gives it too), the same cache order and
// status. It spares a cold mapped lookup the parse of the whole block.
OnDiskSSTable::MappedAnswer OnDiskSSTable::FindMapped(
    const std::string& key, std::string* value) const {
  if (samples_ == nullptr || GetBlockSize() == 0) return kAsk;
  const int b = FindMinimalBlock(key);
  const MappedSamples* samples = samples_[b].load(std::memory_order_acquire);
  if (samples == nullptr) return kAsk;
  base::shared_ptr<DataBlock> cached;
  const bool hit = CacheGet(b, &cached);
  base::StringPiece found_key, found_value;
  if (hit && cached.get() != stand_in_.get()) {
    // The general path reports a block the mapping no longer holds.
    const ParsedBlock& parsed = cached->parsed();
    if (!reader_->MappedIntact(parsed.data(), parsed.data_size())) {
      return kAsk;
    }
    const int i = cached->Find(key);
    if (i >= cached->GetDataItemSize()) return kAsk;
    found_key = cached->KeyPiece(i);
    found_value = cached->ValuePiece(i);
  } else {
    // A miss reads the block again in the general path, checking its
    // checksum when the flag asks for it now.
    if (!hit && FLAGS_check_block_checksums && !samples->checksum_checked) {
      return kAsk;
    }
    BlockBytes stored;
    if (!reader_->MappedBytes(b, &stored)) return kAsk;
    size_t pos = 0;
    samples->samples.LowerBound(stored.data, stored.size, nullptr, key, &pos);
    if (pos == stored.size) return kAsk;
    // The item found must lie inside the block, as its parse checked.
    if (stored.size - pos < 8 ||
        stored.size - pos - 8 <
            static_cast<uint64>(ItemKeySize(stored.data + pos)) +
                ItemValueSize(stored.data + pos)) {
      return kAsk;
    }
    if (!hit) {
      impl_->RecordStatus(file::Status::OK(), lock_file_ ? &file_mu_ : nullptr);
      CachePut(b, stand_in_);
    }
    found_key = ItemKey(stored.data + pos);
    found_value = ItemValue(stored.data + pos);
  }
  if (found_key != base::StringPiece(key)) return kAbsent;
  value->assign(found_value.data(), found_value.size());
  return kFound;
}

bool OnDiskSSTable::CacheGet(int block_id,
                             base::shared_ptr<DataBlock>* block) const {
  if (shared_cache_ == nullptr) return block_cache_->Get(block_id, block);
  return shared_cache_->Get(SharedKey(block_id), block);
}

void OnDiskSSTable::CachePut(int block_id,
                             const base::shared_ptr<DataBlock>& block) const {
  if (shared_cache_ == nullptr) {
    block_cache_->Put(block_id, block);
  } else {
    shared_cache_->Put(SharedKey(block_id), block, block->parsed().Charge());
  }
}

file::Status OnDiskSSTable::DecodeBlock(
    BlockBytes stored, std::unique_ptr<DataBlock>* block) const {
  // Decoding and parsing need no lock: the bytes, the block and the lent
  // decoder are ours.
  std::unique_ptr<DataBlock> parsed(
      DataBlock::ForDecoder(impl_->trailer().compression_codec()));
  std::unique_ptr<util::Compression> decoder = TakeDecoder();
  const file::Status status = parsed->Parse(std::move(stored), decoder.get());
  ReturnDecoder(std::move(decoder));
  if (status.ok()) block->reset(parsed.release());
  return status;
}

file::Status OnDiskSSTable::BlockFailure(int block_id,
                                         const file::Status& cause) const {
  const std::string where =
      impl_->path() + ": block " + std::to_string(block_id) + ": ";
  const std::string offset =
      std::to_string(impl_->data_index().GetOffset(block_id));
  return file::Status(
      static_cast<file::Status::Code>(cause.code()),
      where + cause.message() + " (block at offset " + offset + ")");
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

// ---------------------------------------------------------------- core

OnDiskIteratorCore::OnDiskIteratorCore(const OnDiskSSTable* sstable,
                                       bool forward)
    : sstable_(sstable),
      forward_(forward),
      block_idx_(INT32_MIN),
      data_idx_(-1) {}

OnDiskIteratorCore::~OnDiskIteratorCore() {}

bool OnDiskIteratorCore::HoldBlock(int block_id, bool walking) {
  OwnCurrent();
  block_idx_ = block_id;
  if (walking && window_ == nullptr) {
    window_.reset(new ReadAheadWindow(!forward_));
  }
  const file::Status status =
      sstable_->FetchBlock(block_id, &cached_block_, window_.get());
  if (cached_block_.get() != nullptr) return true;
  done_ = true;
  SetError(status);
  return false;
}

bool OnDiskIteratorCore::Step(bool walking) {
  done_ = true;
  const int last_item = cached_block_->GetDataItemSize() - 1;
  if (forward_ ? data_idx_ < last_item : data_idx_ > 0) {
    data_idx_ += forward_ ? 1 : -1;
  } else {
    int next_block = block_idx_ + (forward_ ? 1 : -1);
    while (next_block < 0 || next_block >= sstable_->GetBlockSize()) {
      if (!NextTable()) return false;
      next_block = forward_ ? 0 : sstable_->GetBlockSize() - 1;
    }
    if (!HoldBlock(next_block, walking)) return false;
    data_idx_ = forward_ ? 0 : cached_block_->GetDataItemSize() - 1;
  }
  done_ = false;
  return true;
}

void OnDiskIteratorCore::LoadItem() {
  SetBorrowed(cached_block_->KeyPiece(data_idx_),
              cached_block_->ValuePiece(data_idx_));
}

void OnDiskIteratorCore::Next() {
  if (done_) return;
  if (Step(true)) LoadItem();
}

bool OnDiskIteratorCore::NextTable() { return false; }

void OnDiskIteratorCore::EnterTable(const OnDiskSSTable* table) {
  sstable_ = table;
  block_idx_ = INT32_MIN;
  // The window holds bytes of the old table's file.
  if (window_ != nullptr) window_->size = 0;
}

void OnDiskIteratorCore::PositionAtOrAfter(const std::string& key) {
  done_ = true;
  while (sstable_->GetBlockSize() == 0) {
    if (!NextTable()) return;
  }
  const int b = sstable_->FindMinimalBlock(key);
  if (block_idx_ != b || cached_block_.get() == nullptr) {
    if (!HoldBlock(b)) return;
  }
  // Search inside the block; when every item is less than the key,
  // continue with the following blocks.
  const base::StringPiece target(key);
  data_idx_ = cached_block_->Find(target);
  while (data_idx_ >= cached_block_->GetDataItemSize()) {
    // The last item read stays the key of an iterator that ends here.
    data_idx_ = cached_block_->GetDataItemSize() - 1;
    LoadItem();
    if (!Step(false)) return;
    data_idx_ = cached_block_->Find(target);
  }
  done_ = false;
  LoadItem();
}

void OnDiskIteratorCore::PositionAtLast() {
  done_ = true;
  while (sstable_->GetBlockSize() == 0) {
    if (!NextTable()) return;
  }
  if (!HoldBlock(sstable_->GetBlockSize() - 1)) return;
  data_idx_ = cached_block_->GetDataItemSize() - 1;
  done_ = false;
  LoadItem();
}

// Every key of the blocks after FindMinimalBlock(limit) is at least
// `limit`, so the entry sought is in that block, before the block's lower
// bound of `limit`. When that bound is its first item (block 0, or an
// index whose key for the block is below the block's real first key), the
// entry is in a block before: the nearest one holding a key below `limit`
// (with a damaged index not always the one just before), or, past the
// table's first block, the last entry of the walk's next table.
void OnDiskIteratorCore::PositionBelow(const std::string& limit) {
  done_ = true;
  while (sstable_->GetBlockSize() == 0) {
    if (!NextTable()) return;
  }
  if (!HoldBlock(sstable_->FindMinimalBlock(limit))) return;
  const base::StringPiece target(limit);
  data_idx_ = cached_block_->Find(target);
  while (data_idx_ == 0) {
    if (block_idx_ == 0) {
      if (Step(false)) LoadItem();
      return;
    }
    if (!HoldBlock(block_idx_ - 1)) return;
    data_idx_ = cached_block_->Find(target);
  }
  --data_idx_;
  done_ = false;
  LoadItem();
}

// ---------------------------------------------------------------- forward

OnDiskIterator::OnDiskIterator(const OnDiskSSTable* sstable,
                               const std::string& key)
    : OnDiskIteratorCore(sstable, true) {
  SeekKey(key);
}

OnDiskIterator::~OnDiskIterator() {}

void OnDiskIterator::SeekKey(const std::string& key) { PositionAtOrAfter(key); }

// ---------------------------------------------------------------- reverse

OnDiskReverseIterator::OnDiskReverseIterator(const OnDiskSSTable* sstable)
    : OnDiskIteratorCore(sstable, false) {
  PositionAtLast();
}

OnDiskReverseIterator::OnDiskReverseIterator(const OnDiskSSTable* sstable,
                                             const std::string& limit)
    : OnDiskIteratorCore(sstable, false) {
  PositionBelow(limit);
}

OnDiskReverseIterator::~OnDiskReverseIterator() {}

void OnDiskReverseIterator::SeekKey(const std::string& /*key*/) {
  LOG(FATAL) << "Not supported!";
}

}  // namespace sstable
}  // namespace file
