// OutputTable of the extended C interface: one table written under a
// hidden temporary name and renamed once onto its final path.

#include "file/sstable/internal/sstable_extern_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/temporary_file.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace sstable {
namespace cext {
namespace {

// Removes the temporary files that killed builds of `final_paths` left
// (TemporaryFile::RemoveLeftover: never a live build's).
void RemoveAbandonedBuilds(const std::vector<std::string>& final_paths) {
  // Only the temporary path derived from each final path is touched, so a finished table under the
  // final name stays.
  for (const std::string& path : final_paths) {
    TemporaryFile::RemoveLeftover(SSTableBuilder::TemporaryPath(path));
  }
}

// Adds an entry that passes `check` to `builder` and counts it: the one add
// of a table and of a shard set.
Status AddChecked(bool finished, EntryCheck* check, SSTableBuilder* builder,
                  const base::StringPiece& key, const base::StringPiece& value,
                  int64* count) {
  // Must come before any use of `builder`: a failed OutputTable::Finish drops its builder, and the
  // pointer is null from then on.
  if (finished) return Status::InvalidArgument("the table was already built");
  Status status = check->Check(key, value);
  if (!status.ok()) return status;
  if (!builder->AddPiece(key, value)) return builder->status();
  // The check learns of the key only once the builder has taken it, so a refused entry changes
  // neither what later keys are checked against nor the count.
  check->Accept(key);
  ++*count;
  return Status::OK();
}

}  // namespace

// When a step fails, `status_` keeps the reason and there may be no builder, so Add, the metadata
// calls and Finish need an OK status().
OutputTable::OutputTable(const std::string& final_path, const BuildSpec& spec)
    : final_path_(final_path),
      temp_path_(SSTableBuilder::TemporaryPath(final_path)),
      check_(spec.sorted_input),
      count_(0),
      finished_(false) {
  BuildSpec one = spec;
  // A shard count in the caller's spec is overridden in the copy, so the check and the builder
  // both see a single table.
  one.shards = 0;
  status_ = CheckBuildSpec(one);
  if (!status_.ok()) return;
  // Runs after the check, so a refused spec touches no file, and before the new builder, which
  // uses the same temporary path.
  RemoveAbandonedBuilds({final_path});
  status_ = NewBuilder(OptionOf(final_path, one), ChoiceOf(one), &builder_);
}

OutputTable::~OutputTable() {
  // The builder goes first because it holds the lock on the temporary file, and RemoveLeftover
  // spares a file whose build is live.
  builder_.reset();
  if (!finished_) TemporaryFile::RemoveLeftover(temp_path_);
}

Status OutputTable::Add(const base::StringPiece& key,
                        const base::StringPiece& value) {
  return AddChecked(finished_, &check_, builder_.get(), key, value, &count_);
}

void OutputTable::AddMetaData(const std::string& key,
                              const std::string& value) {
  builder_->AddMetaData(key, value);
}

void OutputTable::AddLibraryMetaData(const std::string& key,
                                     const std::string& value) {
  builder_->AddLibraryMetaData(key, value);
}

Status OutputTable::Finish() {
  if (finished_) {
    return Status::InvalidArgument("the table was already built");
  }
  // Set before the flush, so a failed attempt counts too; the test above then keeps a second call
  // away from the dropped builder.
  finished_ = true;
  if (builder_->Flush()) return Status::OK();
  // Copied before the reset, which destroys the builder the status is read from.
  const Status status = builder_->status();
  builder_.reset();
  TemporaryFile::RemoveLeftover(temp_path_);
  return status;
}

OutputSet::OutputSet(const std::string& path, int shards,
                     const std::string& policy, const BuildSpec& spec,
                     bool publish, int keep_versions)
    : path_(path),
      shards_(shards),
      check_(spec.sorted_input),
      count_(0),
      finished_(false) {
  BuildSpec set = spec;
  // The arguments win over the shard count and policy in `spec`, so the check, the shard paths and
  // the builder all use the same values.
  set.shards = shards;
  set.policy = policy;
  status_ = CheckBuildSpec(set);
  if (!status_.ok()) return;
  std::vector<std::string> shard_paths;
  // Covers the names of this shard count only: for 4 shards, the temporary files of shards 0 to 3
  // of 4.
  for (int i = 0; i < shards; ++i) {
    shard_paths.push_back(
        ShardingSSTableBuilder::GetShardingPath(path, i, shards));
  }
  RemoveAbandonedBuilds(shard_paths);
  ShardingSSTableBuilder::Settings settings;
  settings.allow_empty_shards = true;
  settings.replace_earlier_sets = true;
  settings.publish = publish;
  settings.keep_versions = keep_versions;
  status_ = NewShardSetBuilder(OptionOf(path, set), ChoiceOf(set), settings,
                               &builder_);
  // A builder that was made may already carry an error of its own, so its status is taken over as
  // well.
  if (status_.ok()) status_ = builder_->status();
}

OutputSet::~OutputSet() {}

Status OutputSet::Add(const base::StringPiece& key,
                      const base::StringPiece& value) {
  return AddChecked(finished_, &check_, builder_.get(), key, value, &count_);
}

void OutputSet::AddMetaData(const std::string& key, const std::string& value) {
  builder_->AddMetaData(key, value);
}

Status OutputSet::SetSplitPoints(const std::vector<std::string>& points) {
  // Entries added earlier were routed without these points and could sit in the wrong shard, so
  // the points are refused once one is counted.
  if (finished_ || count_ > 0) {
    return Status::InvalidArgument("split points set after the first entry");
  }
  // The builder answers only true or false, so a throwaway policy with the same shard count tries
  // the points first and supplies the reason. A refusal by the builder after that is put down to
  // its policy.
  util::KeyRangeSharding probe;
  probe.SetShardingNumber(static_cast<uint64>(shards_));
  std::string reason;
  if (!probe.SetSplitPoints(points, &reason)) {
    return Status::InvalidArgument(reason);
  }
  if (!builder_->SetSplitPoints(points)) {
    return Status::InvalidArgument("the set's policy takes no split points");
  }
  return Status::OK();
}

Status OutputSet::Finish() {
  if (finished_) {
    return Status::InvalidArgument("the table was already built");
  }
  finished_ = true;
  // Flush is not reached, but `finished_` is already true, so an empty set cannot be filled and
  // finished later; that takes a new OutputSet.
  if (count_ == 0) {
    return Status::IOError("no entry was added: no shard written");
  }
  if (!builder_->Flush()) return builder_->status();
  return Status::OK();
}

}  // namespace cext
}  // namespace sstable
}  // namespace file
