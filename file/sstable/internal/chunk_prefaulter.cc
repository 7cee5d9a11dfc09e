/*
 * Run and Take are producer and consumer over ready_, with mu_ guarding the queue and both flags.
 * Run sleeps on room_ while the queue is full, and Take sleeps on touched_ while the queue is
 * empty and a chunk is in progress.
 */
#include "file/sstable/internal/chunk_prefaulter.h"

#include <unistd.h>

#include <atomic>

#include "file/sstable/internal/worker_threads.h"

namespace file {
namespace sstable {

namespace {

std::atomic<int64> touched_chunks(0);

}  // namespace

ChunkPrefaulter::ChunkPrefaulter(size_t chunk_size, size_t ahead)
    : chunk_size_(chunk_size), ahead_(ahead) {
  // If no thread starts, touching_ stays false, so Take never blocks.
  StartWorker([this] { Run(); }, &thread_);
}

ChunkPrefaulter::~ChunkPrefaulter() {
  {
    // Setting stop_ under the lock keeps Run from missing the wakeup between testing its condition
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  room_.notify_one();
  for (std::thread& thread : thread_) thread.join();
}

std::unique_ptr<char[]> ChunkPrefaulter::Take() {
  std::unique_ptr<char[]> chunk;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A chunk half touched is ready sooner than a fresh one would be.
    touched_.wait(lock, [this] { return !ready_.empty() || !touching_; });
    if (!ready_.empty()) {
      chunk = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  if (chunk == nullptr) return std::unique_ptr<char[]>(new char[chunk_size_]);
  room_.notify_one();
  touched_chunks.fetch_add(1, std::memory_order_relaxed);
  return chunk;
}

void ChunkPrefaulter::Run() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // With ahead_ at 2, one ready chunk lets Run make a second, and then it waits.
    room_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
    if (stop_) return;
    touching_ = true;
    // The slow page faults happen unlocked, so Take can still pop ready chunks.
    lock.unlock();
    std::unique_ptr<char[]> chunk(new char[chunk_size_]);
    // One write per page maps it; the kernel hands it over zeroed.
    for (size_t i = 0; i < chunk_size_; i += page) chunk[i] = 0;
    lock.lock();
    ready_.push_back(std::move(chunk));
    // Cleared under the same lock as the push, so Take cannot see an idle thread and an empty
    // queue in between.
    touching_ = false;
    touched_.notify_one();
  }
}

int64 ChunkPrefaulter::TouchedCount() {
  return touched_chunks.load(std::memory_order_relaxed);
}

}  // namespace sstable
}  // namespace file
