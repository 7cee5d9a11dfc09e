// The sharding builder: one spilling builder per shard, keys routed by a
// named sharding policy, every shard marked as a member of one set.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace {

// The shard count of `name` when it is exactly the name that
// GetShardingPath gives for `base` and some shard, else -1.
int ShardCountOfName(const std::string& base, const std::string& name) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) {
    return -1;
  }
  long long index = -1, count = -1;
  if (sscanf(name.c_str() + base.size(), "-%10lld-of-%10lld", &index, &count) !=
          2 ||
      index < 0 || count < 1 || index >= count || count > INT_MAX) {
    return -1;
  }
  const int n = static_cast<int>(count);
  // Rejects signs, blanks, missing padding and trailing text.
  return ShardingSSTableBuilder::GetShardingPath(base, static_cast<int>(index),
                                                 n) == name
             ? n
             : -1;
}

// Removes `path`, a shard of a set of `count` shards; false (ERROR line)
// when it cannot be removed.
bool RemoveStaleShard(const std::string& path, int count) {
  if (unlink(path.c_str()) != 0) {
    LOG(ERROR) << "cannot remove " << path << ", a shard of an earlier set of "
               << count << " shards: " << strerror(errno);
    return false;
  }
  LOG(WARNING) << "removed " << path << ", a shard of an earlier set of "
               << count << " shards under the same name";
  return true;
}

// Lists the files (not directories) of path's directory that are named as
// shards of a set at `path`, with their shard counts, in name order; false
// (ERROR line) when the directory cannot be read.
bool ListShardFiles(const std::string& path,
                    std::vector<std::pair<std::string, int>>* files) {
  const size_t base_at = path.rfind('/') + 1;  // 0 without a slash
  const std::string prefix = path.substr(0, base_at);
  const std::string base = path.substr(base_at);
  DIR* listing = opendir(prefix.empty() ? "." : prefix.c_str());
  if (listing == nullptr) {
    LOG(ERROR) << "cannot list the directory of " << path << ": "
               << strerror(errno);
    return false;
  }
  while (const struct dirent* entry = readdir(listing)) {
    const int count = ShardCountOfName(base, entry->d_name);
    struct stat st;
    const std::string file = prefix + entry->d_name;
    if (count > 0 && lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      files->emplace_back(file, count);
    }
  }
  closedir(listing);
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  Init(CompositedSingleSSTableBuilder::kDefaultBatchSize);
}

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option,
                                               int64 total_in_memory)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  // Init refuses a shard count below 1; a limit of 0 spills every entry.
  Init(shard_num < 1 ? 1
                     : ShardMemoryLimit(std::max<int64>(1, total_in_memory),
                                        shard_num));
}

int64 ShardingSSTableBuilder::ShardMemoryLimit(int64 total_in_memory,
                                               int shard_num) {
  CHECK(shard_num >= 1) << "shard count must be at least 1: " << shard_num;
  if (total_in_memory <= 0) return 0;
  return std::max<int64>(1, total_in_memory / shard_num);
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
  const std::string& name = option_.ShardingPolicy();
  sharding_policy_.reset(
      util::ShardingPolicyRegisterer::GetInstanceByName(name));
  CHECK(sharding_policy_.get()) << "sharding policy is invalid: " << name;
  sharding_policy_->SetShardingNumber(static_cast<uint64>(shard_num_));
  const std::string path = option_.GetPath();
  set_id_ = NewSetID(path);
  for (int i = 0; i < shard_num_; ++i) {
    SSTableBuildOption shard_option = option_;
    shard_option.SetPath(GetShardingPath(path, i, shard_num_));
    builders_.emplace_back(
        new CompositedSingleSSTableBuilder(shard_option, batch_size));
  }
}

std::string ShardingSSTableBuilder::GetShardingPath(const std::string& path,
                                                    int shard_index,
                                                    int shard_num) {
  return StringPrintf("%s-%05d-of-%05d", path.c_str(), shard_index, shard_num);
}

bool ShardingSSTableBuilder::RemoveOtherShardCounts(
    const std::string& path, int shard_num, std::vector<std::string>* removed) {
  std::vector<std::pair<std::string, int>> stale;
  if (!ListShardFiles(path, &stale)) return false;
  bool ok = true;
  for (const auto& file : stale) {
    if (file.second == shard_num) continue;
    if (!RemoveStaleShard(file.first, file.second)) {
      ok = false;
    } else if (removed != nullptr) {
      removed->push_back(file.first);
    }
  }
  return ok;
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
  const int shard = ShardOf(key);
  return shard >= 0 && builders_[shard]->Add(key, value);
}

bool ShardingSSTableBuilder::AddPiece(const base::StringPiece& key,
                                      const base::StringPiece& value) {
  // The policies take the key as a string.
  key_scratch_.assign(key.data(), key.size());
  const int shard = ShardOf(key_scratch_);
  return shard >= 0 && builders_[shard]->AddPiece(key, value);
}

void ShardingSSTableBuilder::AddMetaData(const std::string& key,
                                         const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_[key] = value;
}

bool ShardingSSTableBuilder::Flush() {
  for (int i = 0; i < shard_num_; ++i) {
    SSTableBuilder* shard = builders_[i].get();
    for (const auto& item : file_info_meta_) {
      shard->AddMetaData(item.first, item.second);
    }
    shard->AddMetaData(sstable::kShardID, IntToString(i));
    shard->AddMetaData(sstable::kShardTotalNum, IntToString(shard_num_));
    shard->AddMetaData(sstable::kShardPolicy, option_.ShardingPolicy());
    shard->AddMetaData(sstable::kSSTableSetID, Int64ToString(set_id_));
  }
  bool ok = true;
  for (const auto& shard : builders_) {
    if (!shard->Flush()) ok = false;
  }
  return ok;
}

}  // namespace file
