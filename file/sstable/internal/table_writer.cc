#include "file/sstable/internal/table_writer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "file/sstable/internal/worker_threads.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/types.h"
#include "util/compression/compression.h"

namespace file {
namespace sstable {

namespace {

// Blocks encoded by worker threads, for OffThreadBlockCount.
std::atomic<int64> g_off_thread_blocks(0);

}  // namespace

// The worker threads of one writer and the ring of slots in flight. Cut
// blocks are gathered in slots of at least kSlotBytes (a hand-over costs
// about a wake-up, worth it only for some tens of microseconds of work);
// slot number s (counted from 0 in hand-over order) lives at s % size.
// The caller fills the open slot (number pushed_) alone. Under mu_: slots
// [stored_, pushed_) are in flight, [taken_, pushed_) wait for a worker,
// and one thread at a time (storing_) stores the encoded slots from
// stored_ on, in order.
class TableWriter::Workers {
 public:
  // Uncompressed bytes of the blocks a slot gathers before it is handed on.
  static constexpr size_t kSlotBytes = 64 << 10;

  // Starts up to `count` threads (fewer when the system refuses more).
  Workers(TableWriter* writer, int count)
      : writer_(writer),
        slots_(kBlocksPerWorker * count + 1),
        encoded_(slots_.size(), false) {
    for (int i = 0; i < count; ++i) {
      // A thread the system cannot start leaves the work to the others.
      if (!StartWorker([this] { Run(); }, &threads_)) break;
    }
  }

  // Stops and joins the threads; blocks not yet stored are dropped (a
  // writer is destroyed without Finish only on a failure path).
  ~Workers() { Join(); }

  int count() const { return static_cast<int>(threads_.size()); }

  // Copies the items of `block` (which is left empty) and takes
  // `first_key` into the open slot, which is handed on once it holds
  // kSlotBytes. Before a new slot is opened while every slot is in flight,
  // the caller encodes (with `codec`) and stores waiting slots itself, so
  // that a build whose workers get no core goes on at the caller's pace;
  // with nothing left to take it waits. False when a store failed.
  bool Push(BlockBuilder* block, std::string* first_key,
            util::Compression* codec) {
    if (open_blocks_ == 0 && !WaitForRoom(codec)) return false;
    // The open slot is the caller's until it is handed on.
    Slot* slot = &slots_[pushed_ % slots_.size()];
    if (slot->blocks.size() == open_blocks_) slot->blocks.emplace_back();
    CutBlock* cut = &slot->blocks[open_blocks_++];
    // Copied, so that the caller keeps filling a buffer that stays in its
    // core's cache (a buffer handed back by a worker would first have to
    // be fetched from that worker's core, line by line).
    block->CopyTo(&cut->items);
    block->Clear();
    cut->first_key.swap(*first_key);
    open_bytes_ += cut->items.size();
    return open_bytes_ < kSlotBytes || HandOn();
  }

  // Hands the open slot on, waits until every slot is stored (or a store
  // failed), then joins the threads. False when a store failed.
  bool Finish() {
    bool ok = open_blocks_ == 0 || HandOn();
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      room_.wait(lock, [this] { return failed_ || InFlight() == 0; });
      --waiting_;
    }
    Join();
    std::lock_guard<std::mutex> lock(mu_);
    return ok && !failed_;
  }

 private:
  struct Slot {
    std::vector<CutBlock> blocks;  // The first `count` are in use.
    size_t count = 0;
  };

  size_t InFlight() const { return static_cast<size_t>(pushed_ - stored_); }

  // Waits until the slot to open is free; false when a store failed.
  bool WaitForRoom(util::Compression* codec) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!failed_ && InFlight() == slots_.size()) {
      if (taken_ < pushed_) {
        EncodeNext(&lock, codec);
      } else {
        ++waiting_;
        room_.wait(lock);
        --waiting_;
      }
    }
    return !failed_;
  }

  // Hands the open slot on to the workers; false when a store failed.
  bool HandOn() {
    slots_[pushed_ % slots_.size()].count = open_blocks_;
    open_blocks_ = 0;
    open_bytes_ = 0;
    std::unique_lock<std::mutex> lock(mu_);
    ++pushed_;
    // A wake-up costs a system call: only for a worker that sleeps.
    const bool wake = idle_ > 0;
    const bool ok = !failed_;
    lock.unlock();
    if (wake) work_.notify_one();
    return ok;
  }

  void Join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  void Run() {
    const std::unique_ptr<util::Compression> codec =
        BlockBuilder::NewCodecObject(writer_->codec_);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stop_ || failed_ || taken_ < pushed_; });
      --idle_;
      if (stop_ || failed_) return;
      const size_t blocks = EncodeNext(&lock, codec.get());
      g_off_thread_blocks.fetch_add(blocks, std::memory_order_relaxed);
    }
  }

  // Takes the next waiting slot (taken_ < pushed_), encodes its blocks
  // with `codec` and stores what is next in line unless another thread
  // holds the store turn; the number of blocks encoded. `lock` holds mu_
  // on entry and on return.
  size_t EncodeNext(std::unique_lock<std::mutex>* lock,
                    util::Compression* codec) {
    const size_t index = taken_++ % slots_.size();
    Slot* slot = &slots_[index];
    lock->unlock();
    for (size_t i = 0; i < slot->count; ++i) {
      writer_->Encode(codec, &slot->blocks[i]);
    }
    lock->lock();
    encoded_[index] = true;
    if (!storing_) StoreInOrder(lock);
    return slot->count;
  }

  // Stores the encoded slots next in line, holding the store turn; `lock`
  // holds mu_ on entry and on return.
  void StoreInOrder(std::unique_lock<std::mutex>* lock) {
    storing_ = true;
    for (;;) {
      const size_t index = stored_ % slots_.size();
      if (failed_ || stored_ == taken_ || !encoded_[index]) break;
      lock->unlock();
      // A failed store records its reason in the writer's status before
      // failed_ tells the caller, who reads it after taking mu_.
      const Slot& slot = slots_[index];
      bool ok = true;
      for (size_t i = 0; i < slot.count && ok; ++i) {
        ok = writer_->Store(slot.blocks[i]);
      }
      lock->lock();
      encoded_[index] = false;
      ++stored_;
      if (!ok) {
        failed_ = true;
        work_.notify_all();
      }
      if (waiting_ > 0) room_.notify_all();
    }
    storing_ = false;
  }

  TableWriter* const writer_;
  std::mutex mu_;
  std::condition_variable work_;  // Slots to encode, a failure, or stop.
  std::condition_variable room_;  // A slot stored, or a failure.
  std::vector<Slot> slots_;
  std::vector<bool> encoded_;  // Of each slot.
  int64 pushed_ = 0;           // Written under mu_ by the caller only.
  int64 taken_ = 0;
  int64 stored_ = 0;
  bool storing_ = false;
  int idle_ = 0;     // Workers waiting on work_.
  int waiting_ = 0;  // Callers waiting on room_ (Push, Finish).
  bool failed_ = false;
  bool stop_ = false;
  // The open slot's blocks and bytes (the caller's alone).
  size_t open_blocks_ = 0;
  size_t open_bytes_ = 0;
  std::vector<std::thread> threads_;  // Last: they start once the rest is.
};

TableWriter::TableWriter(int codec, uint64 block_size, FileBase* file,
                         int threads)
    : codec_(codec),
      block_size_(block_size),
      file_(file),
      block_(codec),
      block_started_(false),
      entry_count_(0),
      index_count_(0),
      key_length_(0),
      value_length_(0),
      total_bytes_(0),
      offset_(0),
      hash_blocks_(false),
      threads_(threads) {
  CHECK(file_ != nullptr);
}

TableWriter::~TableWriter() {}

void TableWriter::EnableBlockChecksums() {
  checksums_.reset(new BlockChecksums);
  hash_blocks_ = true;
}

int TableWriter::worker_count() const {
  return workers_ == nullptr ? 0 : workers_->count();
}

int64 TableWriter::OffThreadBlockCount() {
  return g_off_thread_blocks.load(std::memory_order_relaxed);
}

bool TableWriter::Add(const base::StringPiece& key,
                      const base::StringPiece& value) {
  const uint64 size = static_cast<uint64>(block_.UncompressedSize());
  if (size > 0 && size >= block_size_) {
    if (!Cut(false)) return false;
    block_started_ = false;
  }
  if (!block_started_) {
    first_key_.assign(key.data(), key.size());
    block_started_ = true;
  }
  block_.AddItem(key, value);
  if (bloom_) bloom_->Add(key);
  key_length_ += key.size();
  value_length_ += value.size();
  // The last key is taken from the block at Finish (or is empty when the
  // last entry was a pair the block drops).
  last_dropped_ = key.empty() && value.empty();
  ++entry_count_;
  return true;
}

bool TableWriter::Cut(bool last) {
  // The workers start with the first block cut before the last, so that a
  // table of one block starts no thread. Uncompressed blocks need no
  // encoding: workers would only write them, and the hand-over costs more
  // than the write (measured slower than one thread, also on two cores).
  if (workers_ == nullptr && threads_ > 1 && !last &&
      codec_ != Compression_Codec::kUnCompress) {
    workers_.reset(new Workers(this, threads_ - 1));
    threads_ = 1 + workers_->count();
    if (workers_->count() == 0) workers_.reset();
  }
  if (workers_ != nullptr) {
    return workers_->Push(&block_, &first_key_, block_.codec_object());
  }
  direct_.items.clear();
  block_.Swap(&direct_.items);
  direct_.first_key.swap(first_key_);
  Encode(block_.codec_object(), &direct_);
  return Store(direct_);
}

void TableWriter::Encode(util::Compression* codec, CutBlock* block) const {
  block->ok = BlockBuilder::Encode(codec, block->items, &block->compressed,
                                   &block->stored);
  if (block->ok && hash_blocks_) {
    block->checksum =
        BlockChecksums::Hash(block->stored.data(), block->stored.size());
  }
}

bool TableWriter::Store(const CutBlock& block) {
  ++index_count_;
  bool ok = block.ok;
  if (!ok) {
    Fail(Status::IOError("a data block could not be compressed"));
  } else if (!block.stored.empty()) {
    const Status status =
        file_->Write(block.stored.data(), block.stored.size());
    if (!status.ok()) {
      LOG(WARNING) << status.ToString();
      ok = Fail(status);
    }
  }
  if (ok && checksums_) checksums_->AddSum(block.checksum);
  const int64 stored = static_cast<int64>(block.stored.size());
  const int64 uncompressed = static_cast<int64>(block.items.size());
  index_.AddDataBlockInfo(stored, uncompressed,
                          base::StringPiece(block.first_key));
  total_bytes_ += uncompressed;
  offset_ += stored;
  if (!ok) LOG(ERROR) << "fwrite error.";
  return ok;
}

bool TableWriter::Finish(const std::map<std::string, std::string>& meta) {
  if (entry_count_ > 0) {
    const base::StringPiece last =
        last_dropped_ ? base::StringPiece() : block_.LastKey();
    last_key_.assign(last.data(), last.size());
  }
  bool ok = Cut(true);
  if (workers_ != nullptr) ok = workers_->Finish() && ok;
  return ok && WriteTail(meta);
}

bool TableWriter::WriteTail(const std::map<std::string, std::string>& meta) {
  FileInfo info;
  for (const auto& item : meta) info.AddItem(item.first, item.second);
  if (checksums_) info.AddItem(kBlockChecksumsKey, checksums_->Encode());
  if (bloom_) info.AddItem(kBloomFilterKey, bloom_->Encode());
  info.set_last_key(last_key_);
  if (entry_count_ != 0) {
    info.set_avg_key_len(static_cast<int32>(key_length_ / entry_count_));
    info.set_avg_value_len(static_cast<int32>(value_length_ / entry_count_));
  }
  const int64 file_info_offset = offset_;
  const int64 data_index_offset =
      offset_ + static_cast<int64>(info.ToString().size());
  if (!info.WriteToFile(file_, &status_)) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  if (!index_.WriteToFile(file_, &status_)) {
    LOG(ERROR) << "fwrite error, size: " << index_.SerializedSize();
    return false;
  }
  FileTrailer trailer;
  trailer.set_file_info_offset(file_info_offset);
  trailer.set_data_index_offset(data_index_offset);
  trailer.set_data_index_count(index_count_);
  trailer.set_total_uncompressed_bytes(total_bytes_);
  trailer.set_entry_count(entry_count_);
  trailer.set_compression_codec(codec_);
  // Buffered bytes that cannot be handed to the system (disk full, file
  // size limit) would otherwise leave a damaged table behind a successful
  // result.
  if (!trailer.WriteToFile(file_, &status_)) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  const Status flushed = file_->Flush();
  if (!flushed.ok()) {
    LOG(ERROR) << "fwrite error.";
    return Fail(flushed);
  }
  return true;
}

bool TableWriter::Fail(const Status& failure) {
  if (status_.ok()) status_ = failure;
  return false;
}

}  // namespace sstable
}  // namespace file
