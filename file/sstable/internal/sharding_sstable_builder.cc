// The sharding builder: keys routed by a named sharding policy into one
// spilling builder shared by all shards, shard files written one after
// another (or, for sorted input within the budget of open files, streamed
// into each shard's file), every shard marked as a member of one set.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/file_base.h"
#include "file/sstable/internal/shard_files.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/internal/worker_threads.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "file/temporary_file.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace {

const size_t kShardTagSize = 4;

// Puts the shard tag of `shard` (its index, most significant byte first)
// in front of *key, so that tagged keys order by shard, then by key.
void TagKey(int shard, std::string* key) {
  const char tag[kShardTagSize] = {
      static_cast<char>(shard >> 24), static_cast<char>(shard >> 16),
      static_cast<char>(shard >> 8), static_cast<char>(shard)};
  key->insert(0, tag, kShardTagSize);
}

// The shard of a tagged key.
int ShardOfTag(const base::StringPiece& key) {
  const unsigned char* tag = reinterpret_cast<const unsigned char*>(key.data());
  return static_cast<int>((static_cast<uint32>(tag[0]) << 24) | (tag[1] << 16) |
                          (tag[2] << 8) | tag[3]);
}

// `bytes` for a log line: printable ASCII as it is (a backslash doubled),
// every other byte as \xNN.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += StringPrintf("\\x%02x", c);
    }
  }
  return out;
}

// Cuts a sorted stream of entries of `total` bytes (keys and values) into
// `shards` runs of nearly equal bytes: a run ends at the first key
// boundary at or past its share, so one key's entries never straddle two
// runs. Records the first key of every later run as a split point.
class RangeCutter {
 public:
  RangeCutter(int shards, int64 total, std::vector<std::string>* points)
      : shards_(shards), total_(total), points_(points) {
    points_->clear();
  }

  // The run of the next entry.
  int ShardOf(const base::StringPiece& key, int64 bytes) {
    if (current_ + 1 < shards_ && started_ && key != last_ &&
        done_ >= Share(current_)) {
      ++current_;
      points_->push_back(key.as_string());
    }
    if (!started_ || key != last_) last_.assign(key.data(), key.size());
    started_ = true;
    done_ += bytes;
    return current_;
  }

  // Gives the runs that received nothing a split point one past the last
  // key, so that they stay empty.
  void Finish() {
    const std::string past = last_ + std::string(1, '\0');
    while (static_cast<int>(points_->size()) + 1 < shards_) {
      points_->push_back(past);
    }
  }

 private:
  // The bytes of runs 0 to `run`, rounded down.
  int64 Share(int run) const {
    return static_cast<int64>(static_cast<long double>(total_) * (run + 1) /
                              shards_);
  }

  const int shards_;
  const int64 total_;
  std::vector<std::string>* const points_;
  int current_ = 0;
  int64 done_ = 0;
  bool started_ = false;
  std::string last_;
};

}  // namespace

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  // As much memory as one spilling builder per shard would take.
  Init(CompositedSingleSSTableBuilder::kDefaultBatchSize *
       std::max(1, shard_num));
}

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option,
                                               int64 total_in_memory)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  Init(total_in_memory);
}

ShardingSSTableBuilder::~ShardingSSTableBuilder() {}

int64 ShardingSSTableBuilder::NewSetID(const std::string& path) {
  const std::string id_text = StringPrintf(
      "%s/%ld", path.c_str(), static_cast<long>(base::GetTimeInMs()));
  return static_cast<int64>(base::Fingerprint(id_text));
}

void ShardingSSTableBuilder::Init(int64 batch_size) {
  // Without a shard there is nowhere to route a key.
  CHECK(shard_num_ >= 1) << "shard count must be at least 1: " << shard_num_;
  const Status valid = ShardSetFinisher::CheckShardCount(shard_num_);
  CHECK(valid.ok()) << valid.message();
  const std::string& name = option_.ShardingPolicy();
  sharding_policy_.reset(
      util::ShardingPolicyRegisterer::GetInstanceByName(name));
  CHECK(sharding_policy_.get()) << "sharding policy is invalid: " << name;
  sharding_policy_->SetShardingNumber(static_cast<uint64>(shard_num_));
  // A key-range set without split points chooses them at Flush.
  const util::KeyRangeSharding* ranges = KeyRanges();
  cutting_ = ranges != nullptr && !ranges->Ready();
  reads_hex_ = util::ReadsHexadecimalKeys(name);
  set_id_ = NewSetID(option_.GetPath());
  batch_size_ = batch_size;
  const Status locked =
      ShardSetFinisher::Begin(option_.GetPath(), shard_num_, &finisher_);
  if (!locked.ok()) {
    LOG(ERROR) << locked.message();
    SetFailure(locked);
    report_.status = locked;
  }
  held_.resize(shard_num_);
  entries_.reset(new CompositedSingleSSTableBuilder(option_, batch_size));
}

std::map<std::string, std::string> ShardingSSTableBuilder::ShardItems(
    int shard) const {
  std::map<std::string, std::string> items = file_info_meta_;
  items[sstable::kShardID] = IntToString(shard);
  items[sstable::kShardTotalNum] = IntToString(shard_num_);
  items[sstable::kShardPolicy] = option_.ShardingPolicy();
  items[sstable::kSSTableSetID] = Int64ToString(set_id_);
  if (KeyRanges() != nullptr) {
    items[util::KeyRangeSharding::kSplitPointsKey] =
        util::KeyRangeSharding::EncodeSplitPoints(split_points_);
  }
  return items;
}

util::KeyRangeSharding* ShardingSSTableBuilder::KeyRanges() const {
  return dynamic_cast<util::KeyRangeSharding*>(sharding_policy_.get());
}

bool ShardingSSTableBuilder::SetSplitPoints(
    const std::vector<std::string>& points) {
  util::KeyRangeSharding* ranges = KeyRanges();
  std::string reason;
  if (ranges == nullptr) {
    reason =
        "the policy " + option_.ShardingPolicy() + " takes no split points";
  } else if (added_) {
    reason = "split points set after the first entry";
  } else if (ranges->SetSplitPoints(points, &reason)) {
    split_points_ = points;
    cutting_ = false;
    streaming_ =
        settings_.sorted_input && shard_num_ <= sstable::TableFile::Budget();
    return true;
  }
  LOG(ERROR) << "split points refused: " << reason;
  return false;
}

void ShardingSSTableBuilder::CheckHexadecimal(const std::string& key) {
  if (util::IsHexadecimalKey(key)) return;
  if (non_hex_keys_++ == 0) first_non_hex_ = key;
}

std::string ShardingSSTableBuilder::GetShardingPath(const std::string& path,
                                                    int shard_index,
                                                    int shard_num) {
  return StringPrintf("%s-%05d-of-%05d", path.c_str(), shard_index, shard_num);
}

bool ShardingSSTableBuilder::RemoveOtherShardCounts(
    const std::string& path, int shard_num, std::vector<std::string>* removed) {
  return ShardSetFinisher::RemoveOtherShardCounts(path, shard_num, removed,
                                                  nullptr);
}

int ShardingSSTableBuilder::ShardOf(const std::string& key) const {
  const uint64 shard = sharding_policy_->Shard(key);
  if (shard < static_cast<uint64>(shard_num_)) return static_cast<int>(shard);
  LOG(ERROR) << "sharding policy " << option_.ShardingPolicy() << " gave shard "
             << shard << " outside [0, " << shard_num_ << ") for a key of "
             << key.size() << " bytes";
  return -1;
}

bool ShardingSSTableBuilder::Add(const std::string& key,
                                 const std::string& value) {
  return AddPiece(key, value);
}

bool ShardingSSTableBuilder::AddPiece(const base::StringPiece& key,
                                      const base::StringPiece& value) {
  if (finisher_ == nullptr) return false;  // another build holds the set
  // The policies take the key as a string.
  key_scratch_.assign(key.data(), key.size());
  const int shard = ShardOf(key_scratch_);
  if (shard < 0) {
    return SetFailure(Status::InvalidArgument(
        "the sharding policy " + option_.ShardingPolicy() +
        " routes a key to no shard of " + std::to_string(shard_num_)));
  }
  added_ = true;
  // A table stores no entry of an empty key and value.
  if (key.empty() && value.empty()) return true;
  if (reads_hex_) CheckHexadecimal(key_scratch_);
  cut_total_ += static_cast<int64>(key.size() + value.size());
  bool ok;
  if (streaming_) {
    ok = Files()->Add(shard, key, value);
  } else if (!spilled_) {
    ok = Hold(shard, key, value);
  } else {
    TagKey(shard, &key_scratch_);
    ok = entries_->AddPiece(key_scratch_, value);
  }
  return ok || RecordFailure();
}

bool ShardingSSTableBuilder::Hold(int shard, const base::StringPiece& key,
                                  const base::StringPiece& value) {
  std::unique_ptr<CompositedSingleSSTableBuilder>& held = held_[shard];
  // Never spills on its own: the shared count below spills first.
  if (held == nullptr) {
    // Sorted with its share of the threads, since the held shards are
    // written several at once.
    SSTableBuildOption option = option_;
    option.SetBuildThreads(ThreadsPerShard(ShardsAtOnce()));
    held.reset(new CompositedSingleSSTableBuilder(
        option, std::numeric_limits<int64>::max()));
  }
  if (!held->AddPiece(key, value)) return false;
  held_bytes_ += static_cast<int64>(key.size() + value.size());
  return held_bytes_ < batch_size_ || SpillHeld();
}

bool ShardingSSTableBuilder::SpillHeld() {
  spilled_ = true;
  bool ok = true;
  for (int shard = 0; shard < shard_num_; ++shard) {
    if (held_[shard] == nullptr) continue;
    ok = ok && held_[shard]->FlushEntries(
                   [this, shard](const base::StringPiece& key,
                                 const base::StringPiece& value) {
                     key_scratch_.assign(key.data(), key.size());
                     TagKey(shard, &key_scratch_);
                     return entries_->AddPiece(key_scratch_, value);
                   });
    held_[shard].reset();
  }
  return ok;
}

int ShardingSSTableBuilder::ShardsAtOnce() const {
  return std::max(1, std::min({option_.BuildThreads(), shard_num_,
                               sstable::TableFile::Budget()}));
}

int ShardingSSTableBuilder::ThreadsPerShard(int at_once) const {
  return std::max(1, option_.BuildThreads() / std::max(at_once, 1));
}

bool ShardingSSTableBuilder::FlushHeld() {
  ShardFiles* files = Files();
  const int at_once = ShardsAtOnce();
  files->SetShardThreads(ThreadsPerShard(at_once));
  // Each of `at_once` threads takes the next unwritten shard, sorts it and
  // writes its file, until none is left or a walk failed (a failed shard
  // does not stop the others).
  std::atomic<int> next(0);
  std::atomic<bool> walked(true);
  sstable::ParallelFor(at_once, [&](int) {
    for (int shard = next++; shard < shard_num_ && walked; shard = next++) {
      if (held_[shard] == nullptr) continue;
      const bool ok = held_[shard]->FlushEntries(
          [files, shard](const base::StringPiece& key,
                         const base::StringPiece& value) {
            files->Add(shard, key, value);
            return true;
          });
      held_[shard].reset();
      if (!ok) walked = false;
      files->Finish(shard);
    }
  });
  return FinishSet(files->Done(walked));
}

void ShardingSSTableBuilder::AddMetaData(const std::string& key,
                                         const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_[key] = value;
}

void ShardingSSTableBuilder::Configure(const Settings& settings) {
  CHECK(files_ == nullptr) << "Configure after the first entry";
  settings_ = settings;
  // Cutting needs the total first: such a build spills.
  streaming_ = settings.sorted_input && !cutting_ &&
               shard_num_ <= sstable::TableFile::Budget();
}

bool ShardingSSTableBuilder::ShardWritten(int shard) const {
  CHECK(shard >= 0 && shard < shard_num_) << "no shard " << shard;
  return report_.status.ok() &&
         static_cast<size_t>(shard) < report_.shards.size() &&
         report_.shards[shard].written;
}

std::string ShardingSSTableBuilder::FailureReason() const {
  return status().message();
}

bool ShardingSSTableBuilder::RecordFailure() {
  // A shard file's failure first, else the spilling of the entries'.
  if (files_ != nullptr && !files_->failure().ok()) {
    return SetFailure(files_->failure());
  }
  for (const auto& held : held_) {
    if (held != nullptr && !held->status().ok()) {
      return SetFailure(held->status());
    }
  }
  if (entries_ != nullptr && !entries_->status().ok()) {
    return SetFailure(entries_->status());
  }
  return false;
}

bool ShardingSSTableBuilder::Finished(bool ok) {
  if (ok) return true;
  RecordFailure();
  // Nothing failed on the way: a shard without entries was refused.
  return SetFailure(Status::IOError("no entries in some shard of " +
                                    option_.GetPath() +
                                    ": the set is incomplete"));
}

bool ShardingSSTableBuilder::FinishSet(bool staged) {
  if (!staged) {
    finisher_->Abandon();
    RecordFailure();
    report_.status =
        status().ok()
            ? Status::IOError("cannot write the shards of " + option_.GetPath())
            : status();
    return false;
  }
  ShardSetFinisher::Options options;
  options.replace_earlier_sets = settings_.replace_earlier_sets;
  options.publish = settings_.publish;
  options.keep_versions = settings_.keep_versions;
  options.file_hashes = files_->hashes();
  if (!finisher_
           ->Finish(set_id_, option_.ShardingPolicy(), files_->entries(),
                    options, &report_)
           .ok()) {
    LOG(ERROR) << report_.status.message();
    return SetFailure(report_.status);
  }
  if (settings_.allow_empty_shards || !files_->AnyEmpty()) return true;
  LOG(WARNING) << "CompositedSingleSSTableBuilder flush with no data";
  return false;
}

ShardingSSTableBuilder::ShardFiles* ShardingSSTableBuilder::Files() {
  if (files_ == nullptr) {
    files_.reset(
        new ShardFiles(option_, settings_, finisher_.get(),
                       [this](int shard) { return ShardItems(shard); }));
    // Streamed shards are all open at once and share the threads.
    if (streaming_) files_->SetShardThreads(ThreadsPerShard(shard_num_));
  }
  return files_.get();
}

bool ShardingSSTableBuilder::FlushCut() {
  ShardFiles* files = Files();
  if (shard_num_ > sstable::TableFile::Budget()) {
    LOG(ERROR) << "a key-range set of " << shard_num_
               << " shards without split points needs as many open files, "
                  "more than the budget of "
               << sstable::TableFile::Budget()
               << " (sstable_max_open_files); give split points";
    return FinishSet(files->Done(false));
  }
  RangeCutter cutter(shard_num_, cut_total_, &split_points_);
  auto cut = [files, &cutter](const base::StringPiece& key,
                              const base::StringPiece& value) {
    files->Add(cutter.ShardOf(key, key.size() + value.size()), key, value);
    return true;  // A failed shard does not stop the walk.
  };
  // Every entry went to shard 0 (no split points route elsewhere).
  bool walked = true;
  if (!spilled_) {
    if (held_[0] != nullptr) walked = held_[0]->FlushEntries(cut);
    held_[0].reset();
  } else {
    walked = entries_->FlushEntries(
        [&cut](const base::StringPiece& key, const base::StringPiece& value) {
          return cut(base::StringPiece(key.data() + kShardTagSize,
                                       key.size() - kShardTagSize),
                     value);
        });
  }
  cutter.Finish();
  // The shards are finished now, with the split points in their items.
  KeyRanges()->SetSplitPoints(split_points_, nullptr);
  return FinishSet(files->Done(walked));
}

void ShardingSSTableBuilder::WarnNonHexadecimal() const {
  if (non_hex_keys_ == 0) return;
  LOG(WARNING) << non_hex_keys_ << " keys are not hexadecimal text, which the "
               << option_.ShardingPolicy()
               << " policy reads (first: " << Printable(first_non_hex_)
               << "); such keys mostly go to one shard";
}

bool ShardingSSTableBuilder::Flush() {
  if (finisher_ == nullptr) return false;  // another build holds the set
  WarnNonHexadecimal();
  if (cutting_) return Finished(FlushCut());
  ShardFiles* files = Files();
  if (streaming_) return Finished(FinishSet(files->Done(true)));
  if (!spilled_) return Finished(FlushHeld());
  int current = -1;
  const bool walked =
      entries_->FlushEntries([files, &current](const base::StringPiece& key,
                                               const base::StringPiece& value) {
        const int shard = ShardOfTag(key);
        if (shard != current && current >= 0) files->Finish(current);
        current = shard;
        // A failed shard does not stop the walk.
        files->Add(shard,
                   base::StringPiece(key.data() + kShardTagSize,
                                     key.size() - kShardTagSize),
                   value);
        return true;
      });
  return Finished(FinishSet(files->Done(walked)));
}

}  // namespace file
