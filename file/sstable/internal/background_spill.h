// file::sstable::BackgroundSpill: one full batch of the spilling builder
// (CompositedSingleSSTableBuilder), sorted and written into its temporary
// table by a thread of its own while the builder's caller fills the next
// batch. The spill owns the batch until the write ends, then frees it; the
// temporary table's file belongs to the builder, which created it and
// removes it. When the system refuses a thread, the batch is written by the
// calling thread before the constructor returns.
//
// WriteBatch is the write itself, shared with the builder's spills on its
// own thread.
//
// Thread-safety: one owning thread calls Failed, Wait and the destructor;
// the spill's thread touches only the batch and the spill's result.
#ifndef FILE_SSTABLE_INTERNAL_BACKGROUND_SPILL_H_
#define FILE_SSTABLE_INTERNAL_BACKGROUND_SPILL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace sstable {

class BackgroundSpill {
 public:
  // Sorts `batch` and writes it in place into the file at `path` (opened
  // for writing); OK, or the failure as "cannot write " + `what` + ": " +
  // the cause, logged at ERROR. Frees nothing.
  static Status WriteBatch(SingleSSTableBuilder* batch, const std::string& path,
                           const std::string& what);

  // Starts writing `batch` into `path` (WriteBatch) on a new thread.
  BackgroundSpill(std::unique_ptr<SingleSSTableBuilder> batch,
                  const std::string& path, const std::string& what);
  // Waits for the write.
  ~BackgroundSpill();

  // Whether the write has ended in failure already; never waits.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // Waits until the batch is written (or the write failed) and freed; the
  // write's result.
  const Status& Wait();

  // Batches of this process written by a spill's own thread so far.
  static int64 OffThreadCount();

  // Runs `hook` (empty: nothing) in a spill's thread before it writes its
  // batch, for tests that hold a write back. Set while no spill runs.
  static void SetStartHookForTesting(const std::function<void()>& hook);

 private:
  void Run();

  std::unique_ptr<SingleSSTableBuilder> batch_;
  const std::string path_;
  const std::string what_;
  Status status_;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> thread_;  // empty once joined, or when refused

  BackgroundSpill(const BackgroundSpill&) = delete;
  void operator=(const BackgroundSpill&) = delete;
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_BACKGROUND_SPILL_H_
