#include "file/sstable/internal/walk_ahead.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file/sstable/internal/worker_threads.h"

namespace file {
namespace sstable {

namespace {

std::atomic<int64> walks_ahead(0);

// Entries copied in walk order: key then value bytes, with their sizes.
struct Buffer {
  std::string bytes;
  std::vector<std::pair<uint32, uint32>> sizes;
  bool last = false;  // The walk ends after this buffer.
};

// The buffers between the walking thread and the caller.
class HandOver {
 public:
  HandOver() : buffers_(kWalkAheadBuffers) {
    for (Buffer& b : buffers_) free_.push_back(&b);
  }

  // The walking thread: fills buffers until the walk ends or is stopped.
  void Walk(SSTable::Iterator* it) {
    for (;;) {
      Buffer* b = TakeFree();
      if (b == nullptr) return;  // stopped
      b->bytes.clear();
      b->sizes.clear();
      while (!it->done() && b->bytes.size() < kWalkAheadBufferBytes) {
        const base::StringPiece key = it->key_piece();
        const base::StringPiece value = it->value_piece();
        b->bytes.append(key.data(), key.size());
        b->bytes.append(value.data(), value.size());
        b->sizes.emplace_back(static_cast<uint32>(key.size()),
                              static_cast<uint32>(value.size()));
        it->Next();
      }
      b->last = it->done();
      const bool last = b->last;
      Put(b);
      if (last) return;
    }
  }

  // The caller: hands the buffers' entries to `sink` until the last one;
  // false when `sink` refused (the walker is then stopped).
  bool Deliver(const WalkSink& sink, int64* count) {
    for (;;) {
      Buffer* b = TakeFull();
      const char* p = b->bytes.data();
      for (const auto& size : b->sizes) {
        if (!sink(base::StringPiece(p, size.first),
                  base::StringPiece(p + size.first, size.second))) {
          Stop();
          return false;
        }
        p += size.first + size.second;
        ++*count;
      }
      if (b->last) return true;
      Release(b);
    }
  }

 private:
  Buffer* TakeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    Buffer* b = free_.front();
    free_.pop_front();
    return b;
  }
  void Put(Buffer* b) {
    std::lock_guard<std::mutex> lock(mu_);
    full_.push_back(b);
    filled_.notify_one();
  }
  Buffer* TakeFull() {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [this] { return !full_.empty(); });
    Buffer* b = full_.front();
    full_.pop_front();
    return b;
  }
  void Release(Buffer* b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(b);
    freed_.notify_one();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    freed_.notify_one();
  }

  std::vector<Buffer> buffers_;
  std::mutex mu_;
  std::condition_variable freed_;   // A buffer is free, or stop.
  std::condition_variable filled_;  // A buffer is full.
  std::deque<Buffer*> free_;
  std::deque<Buffer*> full_;  // In walk order.
  bool stop_ = false;
};

bool WalkHere(SSTable::Iterator* it, const WalkSink& sink, int64* count) {
  for (; !it->done(); it->Next(), ++*count) {
    if (!sink(it->key_piece(), it->value_piece())) return false;
  }
  return true;
}

}  // namespace

bool WalkAhead(SSTable::Iterator* it, const WalkSink& sink, int64* count) {
  HandOver hand_over;
  std::vector<std::thread> walker;
  if (!StartWorker([&hand_over, it] { hand_over.Walk(it); }, &walker)) {
    return WalkHere(it, sink, count);
  }
  walks_ahead.fetch_add(1, std::memory_order_relaxed);
  const bool ok = hand_over.Deliver(sink, count);
  for (std::thread& thread : walker) thread.join();
  return ok;
}

int64 WalksAhead() { return walks_ahead.load(std::memory_order_relaxed); }

}  // namespace sstable
}  // namespace file
