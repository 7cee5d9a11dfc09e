// ShardingSSTableBuilder::ShardFiles: the shard files of one set build, each
// written through a streaming builder opened at the shard's first entry
// under its staged name (the finisher's StagedPath). At Flush the shards
// arrive in turn (one file open at a time); with streaming, entries of any
// shards arrive interleaved. A shard that fails is dropped (its unfinished
// file removed) and the others are still written; the finisher then
// installs none of them.
//
// Ownership: owns the shards' builders; the finisher is the sharding
// builder's and outlives this object. Thread-safety: shards written at once
// by several threads may each be added to and finished by one thread; what
// they share (the hashes, the first failure) is guarded.
#ifndef FILE_SSTABLE_INTERNAL_SHARD_FILES_H_
#define FILE_SSTABLE_INTERNAL_SHARD_FILES_H_

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {

class ShardingSSTableBuilder::ShardFiles {
 public:
  // The metadata items of a shard, asked for when it is finished.
  typedef std::function<std::map<std::string, std::string>(int shard)> ItemsOf;

  ShardFiles(const SSTableBuildOption& option, const Settings& settings,
             const ShardSetFinisher* finisher, ItemsOf items);
  // Unfinished shards leave no file behind.
  ~ShardFiles();

  // The build threads of each shard file opened from now on (shards
  // written at once share the build's threads).
  void SetShardThreads(int threads) { shard_threads_ = threads; }

  // Adds an entry to `shard`, opening its file first when needed; false
  // when the shard has failed.
  bool Add(int shard, const base::StringPiece& key,
           const base::StringPiece& value);
  // Writes `shard` with its metadata items when it is open.
  void Finish(int shard);
  // Writes the open shards when every entry was handed over (`complete`),
  // else drops them. True when every entry was written under the staged
  // names (shards without entries have none).
  bool Done(bool complete);

  bool Written(int shard) const { return state_[shard] == kWritten; }
  // The failure of the first shard that failed (its builder's status,
  // which names the shard file); OK when none did.
  const Status& failure() const { return failure_; }
  // Whether some shard received no entry.
  bool AnyEmpty() const {
    return std::find(state_.begin(), state_.end(), kEmpty) != state_.end();
  }
  // The entries each shard received.
  const std::vector<int64>& entries() const { return entries_; }
  // The hashes of the shard files computed as they were written.
  const std::map<int, uint64>& hashes() const { return hashes_; }

 private:
  enum State { kEmpty, kOpen, kWritten, kFailed };

  // Opens the streaming builder of `shard` under its staged name.
  void Start(int shard);
  // Drops `shard` when it is open and removes its unfinished file (under
  // its lock, so a live writer of the same name is left alone).
  void Abandon(int shard);
  // Keeps why `shard` failed when it is the first to fail.
  void NoteFailure(int shard);

  const SSTableBuildOption option_;
  const Settings settings_;
  const ShardSetFinisher* const finisher_;
  const ItemsOf items_;
  // Per shard; shards written at once by several threads touch only
  // their own elements.
  std::vector<std::unique_ptr<UnsortedSSTableBuilder>> builders_;
  std::vector<std::string> temps_;
  std::vector<char> state_;
  std::vector<int64> entries_;
  // Guards what shards written at once share: the hashes, the failure.
  std::mutex mu_;
  std::map<int, uint64> hashes_;
  Status failure_;
  bool ok_;
  int shard_threads_;
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SHARD_FILES_H_
