// OutputTable of the extended C interface: one table written under a
// hidden temporary name and renamed once onto its final path.

#include "file/sstable/internal/sstable_extern_writer.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "util/sharding/key_range_sharding.h"

namespace file {
namespace sstable {
namespace cext {
namespace {

const char kPart[] = ".part.";

// The hidden name of builds of `final_path` without its random part: "."
// + its base name + ".part.", so that a pattern for the final names (such
// as "set-*") never matches a build in progress. A long base name is cut
// (with a fingerprint) so that the whole name stays within NAME_MAX.
std::string HiddenPrefix(const std::string& final_path) {
  const std::string path = File::ShortenLastComponent(final_path, 1 + 22);
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + kPart;
}

// A temporary name of its own for `final_path`: the hidden prefix and 16
// random hexadecimal digits.
std::string TempPath(const std::string& final_path) {
  std::random_device device;
  const uint64 r = (static_cast<uint64>(device()) << 32) ^ device() ^
                   static_cast<uint64>(getpid());
  return HiddenPrefix(final_path) +
         StringPrintf("%016llx", static_cast<unsigned long long>(r));
}

// Removes the unfinished tables that builds of `final_paths` (all in one
// directory) killed before they finished left beside them, in one listing
// of the directory. Each is removed only while its lock is held, so the
// table of a live build is never touched.
void RemoveAbandonedBuilds(const std::vector<std::string>& final_paths) {
  std::unordered_set<std::string> names;  // hidden prefixes, without the dir
  std::string dir;
  size_t slash = std::string::npos;
  for (const std::string& final_path : final_paths) {
    const std::string prefix = HiddenPrefix(final_path);
    slash = prefix.rfind('/');
    dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    names.insert(prefix.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    const std::string found = entry->d_name;
    const size_t part = found.rfind(kPart);
    if (found[0] != '.' || part == std::string::npos ||
        names.count(found.substr(0, part + sizeof(kPart) - 1)) == 0) {
      continue;
    }
    const std::string path = slash == std::string::npos ? found : dir + found;
    std::unique_ptr<FileBase> file(FileBase::OpenTemporary(path));
    if (file) unlink(path.c_str());  // Still under the lock.
  }
  closedir(d);
}

// The options of `spec` for `final_path`, written under `temp_path`.
SSTableBuildOption OptionAt(const std::string& final_path,
                            const std::string& temp_path,
                            const BuildSpec& spec) {
  SSTableBuildOption option = OptionOf(final_path, spec);
  option.SetTemporaryPath(temp_path);
  return option;
}

// Adds an entry that passes `check` to `builder` and counts it: the one add
// of a table and of a shard set.
Status AddChecked(bool finished, EntryCheck* check, SSTableBuilder* builder,
                  const base::StringPiece& key, const base::StringPiece& value,
                  int64* count) {
  if (finished) return Status::InvalidArgument("the table was already built");
  Status status = check->Check(key, value);
  if (!status.ok()) return status;
  if (!builder->AddPiece(key, value)) return builder->status();
  check->Accept(key);
  ++*count;
  return Status::OK();
}

}  // namespace

OutputTable::OutputTable(const std::string& final_path, const BuildSpec& spec)
    : final_path_(final_path),
      temp_path_(TempPath(final_path)),
      check_(spec.sorted_input),
      count_(0),
      finished_(false) {
  BuildSpec one = spec;
  one.shards = 0;
  status_ = CheckBuildSpec(one);
  if (!status_.ok()) return;
  RemoveAbandonedBuilds({final_path});
  status_ = NewBuilder(OptionAt(final_path, temp_path_, one), ChoiceOf(one),
                       &builder_);
}

OutputTable::~OutputTable() {
  builder_.reset();
  if (!finished_) remove(temp_path_.c_str());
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
  finished_ = true;
  if (builder_->Flush()) return Status::OK();
  const Status status = builder_->status();
  builder_.reset();
  remove(temp_path_.c_str());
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
  set.shards = shards;
  set.policy = policy;
  status_ = CheckBuildSpec(set);
  if (!status_.ok()) return;
  std::vector<std::string> shard_paths;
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
  settings.temporary_path = TempPath;
  status_ = NewShardSetBuilder(OptionOf(path, set), ChoiceOf(set), settings,
                               &builder_);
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
  if (finished_ || count_ > 0) {
    return Status::InvalidArgument("split points set after the first entry");
  }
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
  if (count_ == 0) {
    return Status::IOError("no entry was added: no shard written");
  }
  if (!builder_->Flush()) return builder_->status();
  return Status::OK();
}

}  // namespace cext
}  // namespace sstable
}  // namespace file
