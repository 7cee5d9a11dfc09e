/*
 * Writes the entries of a sharded table set into one staged file for each shard that receives
 * entries. Add opens a shard's builder at its first entry, Finish adds the metadata items and
 * flushes, and Done settles whatever is still open. A per-shard state drives this: kEmpty becomes
 * kOpen in Start, and kOpen ends as kWritten or kFailed, after which the shard takes no more
 * entries. A dropped shard goes through Abandon, which clears the shared ok_ that Done returns,
 * while NoteFailure keeps the first reason.
 */
#include "file/sstable/internal/shard_files.h"

#include "base/string_util.h"
#include "file/temporary_file.h"

namespace file {

// The per-shard vectors get their full size here and are not resized later, so threads working on
// different shards touch separate elements without a lock.
ShardingSSTableBuilder::ShardFiles::ShardFiles(const SSTableBuildOption& option,
                                               const Settings& settings,
                                               const ShardSetFinisher* finisher,
                                               ItemsOf items)
    : option_(option),
      settings_(settings),
      finisher_(finisher),
      items_(items),
      builders_(finisher->shards()),
      temps_(finisher->shards()),
      state_(finisher->shards(), kEmpty),
      entries_(finisher->shards(), 0),
      ok_(true),
      shard_threads_(option.BuildThreads()) {}

ShardingSSTableBuilder::ShardFiles::~ShardFiles() {
  for (size_t i = 0; i < state_.size(); ++i) Abandon(i);
}

bool ShardingSSTableBuilder::ShardFiles::Add(int shard,
                                             const base::StringPiece& key,
                                             const base::StringPiece& value) {
  if (state_[shard] == kEmpty) Start(shard);
  if (state_[shard] != kOpen) return false;
  if (builders_[shard]->AddPiece(key, value)) {
    ++entries_[shard];
    return true;
  }
  // The reason is read from the builder, so it must be noted before Abandon destroys that builder.
  NoteFailure(shard);
  Abandon(shard);
  return false;
}

void ShardingSSTableBuilder::ShardFiles::Finish(int shard) {
  if (state_[shard] != kOpen) return;
  for (const auto& item : items_(shard)) {
    // The caller's items were checked when they were added; reserved
    // ones here are the library's own.
    if (IsReservedMetaKey(item.first)) {
      builders_[shard]->AddLibraryMetaData(item.first, item.second);
    } else {
      builders_[shard]->AddMetaData(item.first, item.second);
    }
  }
  if (builders_[shard]->Flush()) {
    state_[shard] = kWritten;
    uint64 hash = 0;
    if (builders_[shard]->FileHash(&hash)) {
      std::lock_guard<std::mutex> lock(mu_);  // Shards finish at once.
      hashes_[shard] = hash;
    }
    builders_[shard].reset();
  } else {
    NoteFailure(shard);
    Abandon(shard);
  }
}

bool ShardingSSTableBuilder::ShardFiles::Done(bool complete) {
  for (size_t i = 0; i < state_.size(); ++i) {
    // After Finish the shard is no longer open, written or not, and Abandon does nothing; with
    // `complete` false, Abandon drops the open shard.
    if (complete) Finish(i);
    Abandon(i);
  }
  ok_ = ok_ && complete;
  return ok_;
}

void ShardingSSTableBuilder::ShardFiles::Start(int shard) {
  SSTableBuildOption option = option_;
  const std::string path = finisher_->StagedPath(shard);
  option.SetPath(path);
  temps_[shard] = settings_.temporary_path
                      ? settings_.temporary_path(path)
                      : SSTableBuilder::TemporaryPath(path);
  option.SetTemporaryPath(temps_[shard]);
  option.SetBuildThreads(shard_threads_);
  // A published shard's hash goes into the manifest.
  option.SetComputeFileHash(settings_.publish);
  builders_[shard].reset(new UnsortedSSTableBuilder(option));
  state_[shard] = kOpen;
}

void ShardingSSTableBuilder::ShardFiles::Abandon(int shard) {
  if (state_[shard] != kOpen) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ok_ = false;
  }
  state_[shard] = kFailed;
  // The builder goes first, because the removal leaves a file alone while its writer is live.
  builders_[shard].reset();
  TemporaryFile::RemoveLeftover(temps_[shard]);
}

void ShardingSSTableBuilder::ShardFiles::NoteFailure(int shard) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_.ok()) return;
  // Named by the shard's path in the set, not its staged name.
  const Status& status = builders_[shard]->status();
  const std::string path = GetShardingPath(option_.GetPath(), shard,
                                           static_cast<int>(state_.size()));
  if (status.error_number() != 0) {
    failure_ = status.WithContext("cannot write " + path);
    return;
  }
  // Here the message itself may hold the staged name, so that is swapped:
  // ".set.0123456789abcdef-00002-of-00004" becomes "set-00002-of-00004".
  std::string message = status.message();
  ReplaceSubstringsAfterOffset(&message, 0, finisher_->StagedPath(shard), path);
  failure_ = Status(static_cast<Status::Code>(status.code()), message);
}

}  // namespace file
