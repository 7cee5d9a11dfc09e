// file::sstable::ChunkPrefaulter: memory chunks of one size, allocated and
// touched page by page ahead of their use by a thread of its own, so that
// the thread that fills them (the sorted builder's caller, copying entries
// into its arena) finds their pages mapped instead of taking a page fault
// every 4 KiB. At most `ahead` chunks wait; Take waits only for a chunk the
// thread is touching, and allocates a fresh chunk when the thread is idle
// without one ready. The thread starts with
// the object and is joined by the destructor, which frees the chunks not
// taken; when the system refuses the thread, Take allocates every chunk.
//
// Thread-safety: one owning thread calls Take and the destructor.
#ifndef FILE_SSTABLE_INTERNAL_CHUNK_PREFAULTER_H_
#define FILE_SSTABLE_INTERNAL_CHUNK_PREFAULTER_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/basictypes.h"

namespace file {
namespace sstable {

class ChunkPrefaulter {
 public:
  ChunkPrefaulter(size_t chunk_size, size_t ahead);
  ~ChunkPrefaulter();

  // A chunk of chunk_size bytes, owned by the caller: one the thread has
  // touched, or a fresh one when none is ready.
  std::unique_ptr<char[]> Take();

  // Chunks of this process handed out touched so far.
  static int64 TouchedCount();

 private:
  void Run();

  const size_t chunk_size_;
  const size_t ahead_;
  std::mutex mu_;
  std::condition_variable room_;     // A chunk was taken, or stop.
  std::condition_variable touched_;  // A chunk is ready.
  std::deque<std::unique_ptr<char[]>> ready_;
  bool touching_ = false;  // The thread is touching a chunk.
  bool stop_ = false;
  std::vector<std::thread> thread_;

  ChunkPrefaulter(const ChunkPrefaulter&) = delete;
  void operator=(const ChunkPrefaulter&) = delete;
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_CHUNK_PREFAULTER_H_
