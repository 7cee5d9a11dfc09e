// The finisher of shard sets: staged shards checked, then renamed into
// place together; earlier sets' files removed only when they are tables of
// a set; the set's lock held throughout.

#include "file/sstable/public/shard_set.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/sstable/internal/build_options.h"
#include "file/sstable/internal/shard_items.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"

namespace file {
namespace sstable {

// Reads the trailer and file info of the regular file `path` (never
// through a symbolic link) into *shard; the reason when it is no table.
Status ReadShardFile(const std::string& path, ShardFile* shard,
                     bool key_bounds) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused below instead of being followed.
  // A failed lstat gives NotFound, which CheckStaged accepts for a shard that received no entries.
  if (lstat(path.c_str(), &st) != 0) {
    return Status::NotFound(path + ": " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Status::IOError(path + (S_ISLNK(st.st_mode)
                                       ? ": is a symbolic link"
                                       : ": not a regular file"));
  }
  std::unique_ptr<SSTable> table;
  const Status status = SSTable::Open(path, SSTable::ON_DISK, &table);
  if (!status.ok()) return status;
  shard->set_id = table->GetMetaData(sstable::kSSTableSetID);
  shard->policy = table->GetMetaData(sstable::kShardPolicy);
  shard->count = table->GetMetaData(sstable::kShardTotalNum);
  shard->index = table->GetMetaData(sstable::kShardID);
  shard->entries = table->EntryCount();
  shard->bytes = static_cast<int64>(st.st_size);
  if (!key_bounds) return Status::OK();
  std::unique_ptr<SSTable::Iterator> it(table->NewIterator());
  // An empty table is done at once and leaves the key empty. The status is read afterwards, so
  // that a read error is not taken for an empty table.
  if (!it->done()) shard->first_key = it->key();
  if (!it->status().ok()) return it->status();
  std::unique_ptr<SSTable::Iterator> back(table->NewReverseIterator());
  if (!back->done()) shard->last_key = back->key();
  return back->status();
}

}  // namespace sstable

namespace {

using sstable::ReadShardFile;
using sstable::ShardFile;

// Whether `path` is a regular file holding a table whose set items say it
// is shard `index` of `count` of a set.
bool IsShardTable(const std::string& path, int index, int count) {
  // The name alone is not enough: the file's own items must agree with the index and count parsed
  // from it before it may be removed.
  ShardFile shard;
  return ReadShardFile(path, &shard).ok() && !shard.set_id.empty() &&
         shard.count == IntToString(count) && shard.index == IntToString(index);
}

// The shard index and count of `name` when it is exactly the name that
// GetShardingPath gives for `base` and some shard; false otherwise.
bool ParseShardName(const std::string& base, const std::string& name,
                    int* index, int* count) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) {
    return false;
  }
  long long i = -1, n = -1;
  // At most ten characters are scanned per number, which fits long long, and the range tests come
  // before the casts to int. For base "set", "set-00003-of-00005" gives 3 and 5. "set-3-of-5"
  // scans to the same numbers, but the name rebuilt from them is padded, so the comparison at the
  // end refuses it. "set-00005-of-00005" fails on i >= n.
  if (sscanf(name.c_str() + base.size(), "-%10lld-of-%10lld", &i, &n) != 2 ||
      i < 0 || n < 1 || i >= n || n > INT_MAX) {
    return false;
  }
  *index = static_cast<int>(i);
  *count = static_cast<int>(n);
  // Rejects signs, blanks, missing padding and trailing text.
  return ShardingSSTableBuilder::GetShardingPath(base, *index, *count) == name;
}

// The directory part of `path` ("" or ending in "/") and its last
// component.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t base_at = path.rfind('/') + 1;  // 0 without a slash
  *dir = path.substr(0, base_at);
  *base = path.substr(base_at);
}

// The names of the directory of `dir` ("" for the current one); false
// (ERROR line naming `path`) when it cannot be read.
bool ListNames(const std::string& dir, const std::string& path,
               std::vector<std::string>* names) {
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) {
    LOG(ERROR) << "cannot list the directory of " << path << ": "
               << strerror(errno);
    return false;
  }
  while (const struct dirent* entry = readdir(listing)) {
    names->push_back(entry->d_name);
  }
  closedir(listing);
  // readdir gives no fixed order; sorting makes the order of removals, log lines and report
  // entries repeatable.
  std::sort(names->begin(), names->end());
  return true;
}

// Removes `path`, a table of an earlier set, with a WARNING line naming
// `what`; false (ERROR line) when it stays.
bool RemoveEarlierShard(const std::string& path, const std::string& what) {
  if (unlink(path.c_str()) != 0) {
    LOG(ERROR) << "cannot remove " << path << ", " << what << ": "
               << strerror(errno);
    return false;
  }
  LOG(WARNING) << "removed " << path << ", " << what;
  return true;
}

// Keeping a file is not a failure: the callers leave their result unchanged and go on to the next
// name. `kept` may be null.
void NoteKept(const std::string& path, std::vector<std::string>* kept) {
  LOG(WARNING) << "kept " << path
               << ": named like a shard of the set, but not a table of a set";
  if (kept != nullptr) kept->push_back(path);
}

// A hidden name of its own for the shards of one build of `path`:
// "." + its base name + "." + 16 random hexadecimal digits.
std::string NewStagingBase(const std::string& path) {
  std::random_device device;
  // One draw fills the high half and a second the low half, with the process id mixed into the low
  // bits. The fixed width of 16 digits matters: RemoveAbandonedStages recognizes staged names by
  // it.
  const uint64 r = (static_cast<uint64>(device()) << 32) ^ device() ^
                   static_cast<uint64>(getpid());
  std::string dir, base;
  SplitPath(path, &dir, &base);
  return dir + "." + base + "." +
         StringPrintf("%016llx", static_cast<unsigned long long>(r));
}

}  // namespace

int64 ShardSetReport::entries() const {
  int64 sum = 0;
  for (const Shard& shard : shards) sum += shard.entries;
  return sum;
}

int ShardSetReport::written() const {
  return static_cast<int>(std::count_if(
      shards.begin(), shards.end(), [](const Shard& s) { return s.written; }));
}

Status ShardSetFinisher::CheckShardCount(int64 count) {
  return sstable::CheckLimit(sstable::kShardsLimit, count);
}

ShardSetFinisher::ShardSetFinisher(const std::string& path, int shards,
                                   const std::string& staging_base)
    : path_(path),
      shards_(shards),
      staging_base_(staging_base.empty() ? NewStagingBase(path)
                                         : staging_base) {}

// The lock file's name is made from `path` and not from the staging base, so two builds of one set
// meet at the same file and the second gets an IOError. A count out of range ends the process
// instead of returning a status.
Status ShardSetFinisher::Begin(const std::string& path, int shards,
                               std::unique_ptr<ShardSetFinisher>* finisher,
                               const std::string& staging_base) {
  const Status valid = CheckShardCount(shards);
  CHECK(valid.ok()) << valid.message();
  std::unique_ptr<ShardSetFinisher> made(
      new ShardSetFinisher(path, shards, staging_base));
  made->lock_path_ = SSTableBuilder::TemporaryPath(path);
  FileBase* lock = nullptr;
  const Status status = FileBase::OpenTemporary(made->lock_path_, &lock);
  made->lock_.reset(lock);
  if (!status.ok()) {
    // With no lock held, destroying `made` skips the unlink in ReleaseLock, so the running build
    // keeps its lock file.
    made->lock_.reset();
    return Status::IOError("another build of " + path + " is running (" +
                           status.message() + ")");
  }
  made->RemoveAbandonedStages();
  *finisher = std::move(made);
  return Status::OK();
}

ShardSetFinisher::~ShardSetFinisher() { Abandon(); }

void ShardSetFinisher::ReleaseLock() {
  if (lock_ == nullptr) return;
  // Removed while still locked, so that no other build holds it.
  unlink(lock_path_.c_str());
  lock_.reset();
}

std::string ShardSetFinisher::StagedPath(int shard) const {
  return ShardingSSTableBuilder::GetShardingPath(staging_base_, shard, shards_);
}

void ShardSetFinisher::RemoveAbandonedStages() const {
  std::string dir, base;
  SplitPath(path_, &dir, &base);
  std::vector<std::string> names;
  if (!ListNames(dir, path_, &names)) return;
  // A staged shard ".BASE.<16 hex>-NNNNN-of-NNNNN" and its temporary files;
  // only a build that holds the set's lock writes them.
  const std::string prefix = "." + base + ".";
  for (const std::string& name : names) {
    // Two spellings are taken: for base "set", a staged shard starts with ".set." and its
    // temporary file with "..set.".
    if (name.compare(0, prefix.size(), prefix) != 0 &&
        name.compare(0, prefix.size() + 1, "." + prefix) != 0) {
      continue;
    }
    // hex_at is the position of the first random digit in both spellings. From there the name
    // needs exactly 16 hexadecimal digits and then a dash, with room for the 15 characters of
    // "-NNNNN-of-NNNNN". For a name starting with ".set.", hex_at is 5 and the shortest name
    // accepted has 5 + 16 + 15 = 36 characters.
    const size_t hex_at = name.find(prefix) + prefix.size();
    if (name.size() < hex_at + 16 + 15 ||
        name.find_first_not_of("0123456789abcdef", hex_at) != hex_at + 16 ||
        name.compare(hex_at + 16, 1, "-") != 0) {
      continue;
    }
    const std::string file = dir + name;
    // The first test matches this build's staged shards, the second their temporary files, where
    // one more dot puts the staged name at position 1. Files already written under a staging base
    // passed to Begin thus survive.
    if (file.compare(0, staging_base_.size() + 1, staging_base_ + "-") == 0 ||
        name.find(File::BaseName(staging_base_) + "-") == 1) {
      continue;  // this build's own
    }
    // Under its own lock, so a writer still running is left alone.
    std::unique_ptr<FileBase> held(FileBase::OpenTemporary(file));
    if (held != nullptr && unlink(file.c_str()) == 0) {
      LOG(WARNING) << "removed " << file
                   << ", a staged shard of a build that did not finish";
    }
  }
}

Status ShardSetFinisher::CheckStaged(
    int shard, int64 set_id, const std::string& policy, int64 entries,
    bool key_bounds, ShardSetReport::Shard* shard_report) const {
  const std::string staged = StagedPath(shard);
  const std::string what =
      StringPrintf("shard %d of %s: ", shard, path_.c_str());
  ShardFile file;
  Status status = ReadShardFile(staged, &file, key_bounds);
  // A negative `entries` skips the count comparison below, and a missing file then passes as an
  // empty shard. With 0 a missing file passes too, but a file that exists must hold 0 entries.
  // With 5 a missing file is an error.
  if (status.IsNotFound() && entries <= 0) return Status::OK();  // empty
  if (status.IsNotFound()) {
    return Status::IOError(what + "its file is missing (" + staged + ")");
  }
  if (!status.ok()) return Status::IOError(what + status.message());
  if (file.set_id != Int64ToString(set_id) || file.policy != policy ||
      file.count != IntToString(shards_) || file.index != IntToString(shard)) {
    return Status::Corruption(what + staged + " is not this shard of set " +
                              Int64ToString(set_id) + " (set " + file.set_id +
                              ", policy " + file.policy + ", shard " +
                              file.index + " of " + file.count + ")");
  }
  if (entries >= 0 && file.entries != entries) {
    return Status::Corruption(
        what + StringPrintf("%s holds %lld entries, not the %lld written",
                            staged.c_str(),
                            static_cast<long long>(file.entries),
                            static_cast<long long>(entries)));
  }
  struct stat st;
  // rename cannot replace a directory with a file. Finding that here stops the set before its
  // first rename rather than halfway through.
  if (lstat(shard_report->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Status::IOError(what + shard_report->path + " is a directory");
  }
  shard_report->written = true;
  shard_report->entries = file.entries;
  shard_report->bytes = file.bytes;
  shard_report->first_key = file.first_key;
  shard_report->last_key = file.last_key;
  return Status::OK();
}

// Checks the staged shards, then publishes them or renames them into place and clears earlier
// sets, holding the lock to the end. The loops stop at the first failure, so after a failed check
// nothing is renamed.
Status ShardSetFinisher::Finish(int64 set_id, const std::string& policy,
                                const std::vector<int64>& entries,
                                const Options& options,
                                ShardSetReport* report) {
  CHECK(!done_) << "a shard set is finished once";
  CHECK_EQ(entries.size(), static_cast<size_t>(shards_));
  // Set before the work starts: from here on the failure paths below remove the staged files, and
  // the destructor's Abandon just releases the lock.
  done_ = true;
  *report = ShardSetReport();
  report->set_id = set_id;
  report->policy = policy;
  report->shards.resize(shards_);
  for (int i = 0; i < shards_ && report->status.ok(); ++i) {
    report->shards[i].path =
        ShardingSSTableBuilder::GetShardingPath(path_, i, shards_);
    report->status = CheckStaged(i, set_id, policy, entries[i], options.publish,
                                 &report->shards[i]);
  }
  if (report->status.ok() && options.publish) {
    report->status = Publish(options, report);
    if (!report->status.ok()) RemoveStaged();
    ReleaseLock();
    return report->status;
  }
  // Every shard is complete before the first one replaces a file.
  for (int i = 0; i < shards_ && report->status.ok(); ++i) {
    const ShardSetReport::Shard& shard = report->shards[i];
    // A shard without entries has no staged file to rename; an old file at its name is left to
    // ReplaceEarlierSets.
    if (shard.written && rename(StagedPath(i).c_str(), shard.path.c_str())) {
      report->status =
          Status::IOError("cannot rename " + StagedPath(i) + " onto " +
                          shard.path + ": " + strerror(errno));
    }
  }
  // RemoveStaged passes over shards already renamed, as their staged names no longer exist.
  // ReplaceEarlierSets runs once the new shards are in place, so when it fails the error is
  // reported and the new set stays.
  if (!report->status.ok()) {
    RemoveStaged();
  } else if (options.replace_earlier_sets && !ReplaceEarlierSets(report)) {
    report->status = Status::IOError(
        "cannot remove the files of an earlier set of " + path_);
  }
  ReleaseLock();
  return report->status;
}

// May be called again or after Finish: done_ then protects the files, and ReleaseLock returns at
// once when no lock is held. The files go before the lock, so no new build starts during their
// removal.
void ShardSetFinisher::Abandon() {
  if (!done_) RemoveStaged();
  done_ = true;
  ReleaseLock();
}

void ShardSetFinisher::RemoveStaged() const {
  for (int i = 0; i < shards_; ++i) {
    const std::string staged = StagedPath(i);
    if (unlink(staged.c_str()) != 0 && errno != ENOENT) {
      LOG(ERROR) << "cannot remove " << staged << ": " << strerror(errno);
    }
  }
}

// Covers two kinds of leftovers. With the same count, a shard without entries has nothing to
// rename over the old file, which would then be read as part of the new set, so the loop removes
// it. Files with other counts go to RemoveOtherShardCounts.
bool ShardSetFinisher::ReplaceEarlierSets(ShardSetReport* report) const {
  bool ok = true;
  for (int i = 0; i < shards_; ++i) {
    const ShardSetReport::Shard& shard = report->shards[i];
    struct stat st;
    if (shard.written || lstat(shard.path.c_str(), &st) != 0) continue;
    if (!IsShardTable(shard.path, i, shards_)) {
      NoteKept(shard.path, &report->kept);
    } else if (RemoveEarlierShard(shard.path,
                                  "a shard of an earlier set at the name of "
                                  "a shard without entries")) {
      report->removed.push_back(shard.path);
    } else {
      ok = false;
    }
  }
  // The call stands before `ok`, so && cannot skip it when the loop above had a failure.
  return RemoveOtherShardCounts(path_, shards_, &report->removed,
                                &report->kept) &&
         ok;
}

bool ShardSetFinisher::RemoveOtherShardCounts(const std::string& path,
                                              int shard_num,
                                              std::vector<std::string>* removed,
                                              std::vector<std::string>* kept) {
  const Status valid = CheckShardCount(shard_num);
  CHECK(valid.ok()) << valid.message();
  std::string dir, base;
  SplitPath(path, &dir, &base);
  std::vector<std::string> names;
  if (!ListNames(dir, path, &names)) return false;
  bool ok = true;
  for (const std::string& name : names) {
    int index = 0, count = 0;
    if (!ParseShardName(base, name, &index, &count) || count == shard_num) {
      continue;
    }
    const std::string file = dir + name;
    struct stat st;
    // Directories are passed over without a note. A symbolic link is not, and ends up in `kept`,
    // as ReadShardFile refuses links.
    if (lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The items must match the name: a file whose items say shard 1 of 3 but which is named
    // "set-00003-of-00005" is kept.
    if (!IsShardTable(file, index, count)) {
      NoteKept(file, kept);
    } else if (RemoveEarlierShard(
                   file, StringPrintf("a shard of an earlier set of %d shards "
                                      "under the same name",
                                      count))) {
      if (removed != nullptr) removed->push_back(file);
    } else {
      ok = false;
    }
  }
  return ok;
}

}  // namespace file

namespace file {

namespace {

// The prefix, shard number and count of `path` when it is a shard name.
bool SplitShardName(const std::string& path, std::string* prefix, int* index,
                    int* count) {
  // Works back from the last "-of-". In "d/set-00002-of-00004" that is at 11 and the dash before
  // the number at 5, so the prefix is "d/set" and the shard 2 of 4. A position below 6 leaves no
  // room for a dash and five digits.
  const size_t of = path.rfind("-of-");
  if (of == std::string::npos || of < 6) return false;
  const size_t dash = path.rfind('-', of - 1);
  if (dash == std::string::npos) return false;
  *prefix = path.substr(0, dash);
  return ParseShardName(*prefix, path, index, count);
}

}  // namespace

std::vector<PatternSetFinding> ExaminePatternSets(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> set_ids;
  for (const std::string& path : paths) {
    std::string prefix;
    int index = 0, count = 0;
    if (!SplitShardName(path, &prefix, &index, &count)) continue;
    ShardFile shard;
    // A shard that cannot be read is left out, so its number counts as missing when another shard
    // of its group is readable.
    if (!ReadShardFile(path, &shard).ok()) continue;
    set_ids.emplace_back(path, shard.set_id);
  }
  return ExaminePatternSets(set_ids);
}

// Groups by prefix and count, so sets of 4 and of 8 shards under one name give two findings.
// Complete groups get a finding too, with `missing` empty. For "set-00000-of-00003" and
// "set-00002-of-00003" alone, `missing` holds 1.
std::vector<PatternSetFinding> ExaminePatternSets(
    const std::vector<std::pair<std::string, std::string>>& set_ids) {
  // (prefix, count) -> the shard numbers seen and the set ids.
  std::map<std::pair<std::string, int>,
           std::pair<std::set<int>, std::set<std::string>>>
      groups;
  for (const auto& path_id : set_ids) {
    std::string prefix;
    int index = 0, count = 0;
    if (!SplitShardName(path_id.first, &prefix, &index, &count)) continue;
    auto& group = groups[std::make_pair(prefix, count)];
    group.first.insert(index);
    // A shard with an empty id still counts as seen but adds no id, so two or more set_ids mean
    // that shards of different sets are mixed.
    if (!path_id.second.empty()) group.second.insert(path_id.second);
  }
  std::vector<PatternSetFinding> findings;
  for (const auto& group : groups) {
    PatternSetFinding finding;
    finding.prefix = group.first.first;
    finding.count = group.first.second;
    finding.set_ids.assign(group.second.second.begin(),
                           group.second.second.end());
    for (int i = 0; i < finding.count; ++i) {
      if (group.second.first.count(i) == 0) finding.missing.push_back(i);
    }
    findings.push_back(finding);
  }
  return findings;
}

}  // namespace file
