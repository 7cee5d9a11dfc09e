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
// Blocks written by worker threads, for OffThreadStoredBlockCount.
std::atomic<int64> g_off_thread_stored(0);

}  // namespace

// The worker threads of one writer and the ring of slots in flight. Cut
// blocks are gathered in slots of at least kSlotBytes (a hand-over costs
// about a wake-up, worth it only for some tens of microseconds of work);
// slot number s (counted from 0 in hand-over order) lives at s % size.
// The caller fills the open slot (number pushed_) alone. Under mu_: slots
// [stored_, pushed_) are in flight, [taken_, pushed_) wait to be encoded,
// and one worker at a time (storing_) stores the run of encoded slots from
// stored_ on, in order, in one gathered write; the caller never stores, so
// it spends its time filling blocks. A run is written once it holds
// kWriteBytes, or when it is all there is in flight and the caller needs
// room or the build is finishing.
class TableWriter::Workers {
 public:
  // Uncompressed bytes of the blocks a slot gathers before it is handed on.
  static constexpr size_t kSlotBytes = 64 << 10;
  // Stored bytes a write gathers (the size of the file's own buffered
  // writes, so that the page cache keeps the table in large folios).
  static constexpr size_t kWriteBytes = 256 << 10;

  // Slots of the ring besides kBlocksPerWorker per thread and one more:
  // two writes' worth of blocks compressed to half their size, so that the
  // caller fills slots while a run gathers and is written.
  static constexpr size_t kWriteSlots = 4 * kWriteBytes / kSlotBytes;

  // Starts up to `count` threads (fewer when the system refuses more).
  Workers(TableWriter* writer, int count)
      : writer_(writer), slots_(kBlocksPerWorker * count + 1 + kWriteSlots) {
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
  // the caller encodes (with `codec`) waiting slots itself, so that a build
  // whose workers get no core goes on near the caller's pace; with nothing
  // left to take it waits. False when a store failed.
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
      finishing_ = true;
      if (NeedsWorker()) work_.notify_one();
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
    size_t stored_bytes = 0;  // Of its blocks, once encoded.
    bool encoded = false;
  };

  size_t InFlight() const { return static_cast<size_t>(pushed_ - stored_); }

  // Whether a run of encoded slots waits to be written now: it holds
  // kWriteBytes, or it is every slot in flight and the ring is full (the
  // caller needs room) or the build is finishing. Under mu_.
  bool StoreReady() const {
    if (storing_ || failed_ || stored_ == taken_) return false;
    size_t bytes = 0;
    for (int64 s = stored_; s < taken_; ++s) {
      const Slot& slot = slots_[s % slots_.size()];
      if (!slot.encoded) return false;
      bytes += slot.stored_bytes;
      if (bytes >= kWriteBytes) return true;
    }
    return taken_ == pushed_ && (finishing_ || InFlight() == slots_.size());
  }

  // Whether a sleeping worker is to be woken: a run is ready to be written,
  // or more slots wait than workers are awake to take them (a wake-up
  // costs a system call, and a worker that is awake finds the next slot
  // itself). Under mu_.
  bool NeedsWorker() const {
    if (idle_ == 0) return false;
    const int64 awake = count() - idle_;
    return StoreReady() || pushed_ - taken_ > awake;
  }

  // Waits until the slot to open is free; false when a store failed.
  bool WaitForRoom(util::Compression* codec) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!failed_ && InFlight() == slots_.size()) {
      if (taken_ < pushed_) {
        EncodeNext(&lock, codec);
        if (NeedsWorker()) work_.notify_one();
      } else {
        if (NeedsWorker()) work_.notify_one();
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
    const bool wake = NeedsWorker();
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

  // Writes ready runs and encodes waiting slots until stopped or a store
  // failed.
  void Run() {
    const std::unique_ptr<util::Compression> codec =
        BlockBuilder::NewCodecObject(writer_->codec_);
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && !failed_) {
      if (StoreReady()) {
        StoreRun(&lock);
      } else if (taken_ < pushed_) {
        const size_t blocks = EncodeNext(&lock, codec.get());
        g_off_thread_blocks.fetch_add(blocks, std::memory_order_relaxed);
      } else {
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
    }
  }

  // Takes the next waiting slot (taken_ < pushed_) and encodes its blocks
  // with `codec`; the number of blocks encoded. `lock` holds mu_ on entry
  // and on return.
  size_t EncodeNext(std::unique_lock<std::mutex>* lock,
                    util::Compression* codec) {
    Slot* slot = &slots_[taken_++ % slots_.size()];
    lock->unlock();
    size_t bytes = 0;
    for (size_t i = 0; i < slot->count; ++i) {
      writer_->Encode(codec, &slot->blocks[i]);
      bytes += slot->blocks[i].stored.size();
    }
    lock->lock();
    slot->stored_bytes = bytes;
    slot->encoded = true;
    return slot->count;
  }

  // Holding the store turn, writes the run of encoded slots from stored_
  // on in one gathered write; `lock` holds mu_ on entry and on return.
  void StoreRun(std::unique_lock<std::mutex>* lock) {
    storing_ = true;
    int64 end = stored_;
    while (end < taken_ && slots_[end % slots_.size()].encoded) ++end;
    lock->unlock();
    run_.clear();
    for (int64 s = stored_; s < end; ++s) {
      const Slot& slot = slots_[s % slots_.size()];
      for (size_t i = 0; i < slot.count; ++i) run_.push_back(&slot.blocks[i]);
    }
    // A failed store records its reason in the writer's status before
    // failed_ tells the caller, who reads it after taking mu_.
    const bool ok = writer_->Store(run_);
    g_off_thread_stored.fetch_add(run_.size(), std::memory_order_relaxed);
    lock->lock();
    for (int64 s = stored_; s < end; ++s) {
      slots_[s % slots_.size()].encoded = false;
    }
    stored_ = end;
    storing_ = false;
    if (!ok) {
      failed_ = true;
      work_.notify_all();
    }
    if (waiting_ > 0) room_.notify_all();
  }

  TableWriter* const writer_;
  std::mutex mu_;
  std::condition_variable work_;  // Slots to encode or store, a failure, stop.
  std::condition_variable room_;  // A slot stored, or a failure.
  std::vector<Slot> slots_;
  int64 pushed_ = 0;  // Written under mu_ by the caller only.
  int64 taken_ = 0;
  int64 stored_ = 0;
  bool storing_ = false;
  bool finishing_ = false;
  int idle_ = 0;     // Workers waiting on work_.
  int waiting_ = 0;  // Callers waiting on room_ (Push, Finish).
  bool failed_ = false;
  bool stop_ = false;
  // The blocks of the run being written (the store turn's holder's alone).
  std::vector<const CutBlock*> run_;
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

int64 TableWriter::OffThreadStoredBlockCount() {
  return g_off_thread_stored.load(std::memory_order_relaxed);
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
  // encoding: one worker writes them while the caller fills the next.
  if (workers_ == nullptr && threads_ > 1 && !last) {
    const bool encodes = codec_ != Compression_Codec::kUnCompress;
    workers_.reset(new Workers(this, encodes ? threads_ - 1 : 1));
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
  direct_run_.assign(1, &direct_);
  return Store(direct_run_);
}

void TableWriter::Encode(util::Compression* codec, CutBlock* block) const {
  block->ok = BlockBuilder::Encode(codec, block->items, &block->compressed,
                                   &block->stored);
  if (block->ok && hash_blocks_) {
    block->checksum =
        BlockChecksums::Hash(block->stored.data(), block->stored.size());
  }
}

bool TableWriter::Store(const std::vector<const CutBlock*>& blocks) {
  // The blocks before the first that failed to encode go out in one
  // gathered write; each block is entered in the index whatever the
  // outcome.
  pieces_.clear();
  bool encoded = true;
  for (const CutBlock* block : blocks) {
    if (!block->ok) {
      encoded = false;
      break;
    }
    pieces_.push_back(block->stored);
  }
  bool ok = true;
  if (!pieces_.empty()) {
    const Status status = file_->WriteGathered(pieces_.data(), pieces_.size());
    if (!status.ok()) {
      LOG(WARNING) << status.ToString();
      ok = Fail(status);
    }
  }
  if (ok && !encoded) {
    ok = Fail(Status::IOError("a data block could not be compressed"));
  }
  for (const CutBlock* block : blocks) {
    ++index_count_;
    if (ok && checksums_) checksums_->AddSum(block->checksum);
    const int64 stored = static_cast<int64>(block->stored.size());
    const int64 uncompressed = static_cast<int64>(block->items.size());
    index_.AddDataBlockInfo(stored, uncompressed,
                            base::StringPiece(block->first_key));
    total_bytes_ += uncompressed;
    offset_ += stored;
  }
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
