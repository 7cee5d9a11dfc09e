/*
 * Writes one full batch to its temporary table, on a worker thread when one starts and otherwise
 * inside the constructor. Both routes go through WriteBatch, free the batch and then set failed_
 * from status_. The owner may poll failed_ at any time, but status_ is a plain field that it gets
 * through Wait, after the join.
 */
#include "file/sstable/internal/background_spill.h"

#include <utility>

#include "base/logging.h"
#include "file/sstable/internal/worker_threads.h"

namespace file {
namespace sstable {

namespace {

std::atomic<int64> off_thread_spills(0);
std::function<void()>* start_hook = nullptr;

}  // namespace

Status BackgroundSpill::WriteBatch(SingleSSTableBuilder* batch,
                                   const std::string& path,
                                   const std::string& what) {
  FileBase* file = nullptr;
  const Status opened = FileBase::Open(path, FileBase::kWrite, &file);
  if (!opened.ok()) {
    // Open may fail with file still null, and deleting null does nothing.
    delete file;
    LOG(ERROR) << "open file error: " << path;
    return opened.WithContext("cannot write " + what);
  }
  // The batch's entries are on disk once this returns (or lost).
  if (!batch->FlushInto(file, what)) {
    LOG(ERROR) << batch->status().message();
    return batch->status();
  }
  return Status::OK();
}

BackgroundSpill::BackgroundSpill(std::unique_ptr<SingleSSTableBuilder> batch,
                                 const std::string& path,
                                 const std::string& what)
    : batch_(std::move(batch)), path_(path), what_(what) {
  if (!StartWorker([this] { Run(); }, &thread_)) {
    status_ = WriteBatch(batch_.get(), path_, what_);
    batch_.reset();
    failed_.store(!status_.ok(), std::memory_order_release);
  }
}

BackgroundSpill::~BackgroundSpill() { Wait(); }

void BackgroundSpill::Run() {
  if (start_hook != nullptr) (*start_hook)();
  status_ = WriteBatch(batch_.get(), path_, what_);
  batch_.reset();  // Its memory goes before the next batch fills.
  off_thread_spills.fetch_add(1, std::memory_order_relaxed);
  // The release store comes last and pairs with the acquire in Failed: an owner that sees true
  // also sees status_ set and the batch freed.
  failed_.store(!status_.ok(), std::memory_order_release);
}

const Status& BackgroundSpill::Wait() {
  // A repeated call finds thread_ empty and returns the stored status, so the destructor can
  // follow an explicit Wait.
  for (std::thread& thread : thread_) thread.join();
  thread_.clear();
  return status_;
}

int64 BackgroundSpill::OffThreadCount() {
  return off_thread_spills.load(std::memory_order_relaxed);
}

void BackgroundSpill::SetStartHookForTesting(
    const std::function<void()>& hook) {
  delete start_hook;
  start_hook = hook ? new std::function<void()>(hook) : nullptr;
}

}  // namespace sstable
}  // namespace file
