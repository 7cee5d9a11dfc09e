#include "file/sstable/internal/table_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/types.h"

namespace file {
namespace sstable {

namespace {

// Blocks written by pipeline threads, for PipelinedBlockCount.
std::atomic<int64> g_pipelined_blocks(0);

}  // namespace

// One background thread that writes handed blocks in the order handed,
// with its own codec object.
class TableWriter::Pipeline {
 public:
  Pipeline(TableWriter* writer, int codec)
      : writer_(writer), block_(codec), thread_([this] { Run(); }) {}

  // Stops the thread; blocks not yet written are dropped (a writer is
  // destroyed without Finish only on a failure path).
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Takes the items of `block` (which is left empty) and `first_key` for
  // writing; waits while kMaxPending blocks wait. False when a write
  // failed.
  bool Push(BlockBuilder* block, const std::string& first_key) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return failed_ || queue_.size() < kMaxPending; });
    if (failed_) return false;
    Pending pending;
    if (!free_.empty()) {
      pending.items = std::move(free_.back());
      free_.pop_back();
    }
    block->Swap(&pending.items);
    pending.first_key = first_key;
    queue_.push_back(std::move(pending));
    wake_.notify_all();
    return true;
  }

  // Waits until every handed block is written; false when a write failed.
  bool Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return failed_ || (queue_.empty() && !busy_); });
    return !failed_;
  }

 private:
  // Two blocks wait while a third is compressed: enough to keep the
  // compressing thread busy while the caller fills the next block.
  static const size_t kMaxPending = 2;

  struct Pending {
    std::string items;
    std::string first_key;
  };

  void Run() {
    for (;;) {
      Pending pending;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_ || failed_) return;
        pending = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      block_.Swap(&pending.items);
      const bool ok = writer_->WriteBlock(&block_, pending.first_key);
      g_pipelined_blocks.fetch_add(1, std::memory_order_relaxed);
      block_.Swap(&pending.items);  // Emptied by WriteBlock.
      {
        std::lock_guard<std::mutex> lock(mu_);
        busy_ = false;
        failed_ = failed_ || !ok;
        free_.push_back(std::move(pending.items));
      }
      done_.notify_all();
      if (!ok) return;
    }
  }

  TableWriter* const writer_;
  BlockBuilder block_;
  std::mutex mu_;
  std::condition_variable wake_;  // Work or stop for the thread.
  std::condition_variable done_;  // Room in the queue, or a block written.
  std::deque<Pending> queue_;
  std::vector<std::string> free_;  // Emptied buffers, kept for reuse.
  bool busy_ = false;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;  // Last: starts once the rest is initialised.
};

TableWriter::TableWriter(int codec, uint64 block_size, FileBase* file,
                         bool pipelined)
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
      offset_(0) {
  CHECK(file_ != nullptr);
  if (pipelined && codec != Compression_Codec::kUnCompress) {
    pipeline_.reset(new Pipeline(this, codec));
  }
}

TableWriter::~TableWriter() {}

int64 TableWriter::PipelinedBlockCount() {
  return g_pipelined_blocks.load(std::memory_order_relaxed);
}

bool TableWriter::Add(const base::StringPiece& key,
                      const base::StringPiece& value) {
  const uint64 size = static_cast<uint64>(block_.UncompressedSize());
  if (size > 0 && size >= block_size_) {
    if (!CutBlock()) return false;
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
  last_key_.assign(key.data(), key.size());
  ++entry_count_;
  return true;
}

bool TableWriter::CutBlock() {
  if (pipeline_ != nullptr) return pipeline_->Push(&block_, first_key_);
  return WriteBlock(&block_, first_key_);
}

bool TableWriter::WriteBlock(BlockBuilder* block,
                             const std::string& first_key) {
  ++index_count_;
  const bool ok = block->WriteTo(file_);
  if (ok && checksums_) {
    const base::StringPiece bytes = block->LastStoredBytes();
    checksums_->Add(bytes.data(), bytes.size());
  }
  const int64 stored = block->StoredSize();
  const int64 uncompressed = block->UncompressedSize();
  index_.AddDataBlockInfo(stored, uncompressed, base::StringPiece(first_key));
  total_bytes_ += uncompressed;
  offset_ += stored;
  block->Clear();
  if (!ok) LOG(ERROR) << "fwrite error.";
  return ok;
}

bool TableWriter::Finish(const std::map<std::string, std::string>& meta) {
  if (!CutBlock()) return false;
  if (pipeline_ != nullptr && !pipeline_->Drain()) return false;
  return WriteTail(meta);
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
  if (!info.WriteToFile(file_)) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  if (!index_.WriteToFile(file_)) {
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
  if (!trailer.WriteToFile(file_) || !file_->Flush().ok()) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  return true;
}

}  // namespace sstable
}  // namespace file
