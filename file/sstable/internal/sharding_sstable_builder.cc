// The sharding builder: keys routed by a named sharding policy into one
// spilling builder shared by all shards, shard files written one after
// another, every shard marked as a member of one set.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/file_base.h"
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

// Writes the shard files of a set one after another, each through a
// streaming builder, from tagged entries that arrive in shard order: only
// one shard file is open at a time. A shard that fails is dropped (its
// unfinished file removed) and the others are still written.
class ShardsInTurn {
 public:
  typedef std::function<std::map<std::string, std::string>(int shard)> ItemsOf;

  ShardsInTurn(const SSTableBuildOption& option, int shard_num, ItemsOf items)
      : option_(option),
        items_(items),
        written_(shard_num, false),
        shard_(-1),
        ok_(true) {}

  // Adds a tagged entry to its shard; true (a failed shard does not stop
  // the walk).
  bool Add(const base::StringPiece& key, const base::StringPiece& value) {
    const int shard = ShardOfTag(key);
    if (shard != shard_) {
      FinishShard();
      Start(shard);
    }
    if (builder_ != nullptr &&
        !builder_->AddPiece(base::StringPiece(key.data() + kShardTagSize,
                                              key.size() - kShardTagSize),
                            value)) {
      Abandon();
    }
    return true;
  }

  // Writes the last shard when the walk was complete, else drops it. True
  // when every shard received entries and was written.
  bool Finish(bool walked) {
    if (walked) {
      FinishShard();
    } else {
      Abandon();
    }
    for (size_t i = 0; walked && i < written_.size(); ++i) {
      if (written_[i]) continue;
      if (ok_)
        LOG(WARNING) << "CompositedSingleSSTableBuilder flush with no data";
      ok_ = false;
    }
    return walked && ok_;
  }

 private:
  void Start(int shard) {
    shard_ = shard;
    SSTableBuildOption option = option_;
    option.SetPath(ShardingSSTableBuilder::GetShardingPath(
        option_.GetPath(), shard, static_cast<int>(written_.size())));
    builder_.reset(new UnsortedSSTableBuilder(option));
  }

  void FinishShard() {
    if (builder_ == nullptr) return;
    for (const auto& item : items_(shard_)) {
      builder_->AddMetaData(item.first, item.second);
    }
    if (builder_->Flush()) {
      written_[shard_] = true;
      builder_.reset();
    } else {
      Abandon();
    }
  }

  // Drops the current shard and removes its unfinished file (under its
  // lock, so a live writer of the same name is left alone).
  void Abandon() {
    if (builder_ == nullptr) return;
    ok_ = false;
    builder_.reset();
    const std::string temp =
        SSTableBuilder::TemporaryPath(ShardingSSTableBuilder::GetShardingPath(
            option_.GetPath(), shard_, static_cast<int>(written_.size())));
    std::unique_ptr<FileBase> held(FileBase::OpenTemporary(temp));
    if (held) remove(temp.c_str());
  }

  const SSTableBuildOption option_;
  const ItemsOf items_;
  std::vector<bool> written_;
  std::unique_ptr<UnsortedSSTableBuilder> builder_;
  int shard_;
  bool ok_;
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
  const std::string& name = option_.ShardingPolicy();
  sharding_policy_.reset(
      util::ShardingPolicyRegisterer::GetInstanceByName(name));
  CHECK(sharding_policy_.get()) << "sharding policy is invalid: " << name;
  sharding_policy_->SetShardingNumber(static_cast<uint64>(shard_num_));
  set_id_ = NewSetID(option_.GetPath());
  entries_.reset(new CompositedSingleSSTableBuilder(option_, batch_size));
}

std::map<std::string, std::string> ShardingSSTableBuilder::ShardItems(
    int shard) const {
  std::map<std::string, std::string> items = file_info_meta_;
  items[sstable::kShardID] = IntToString(shard);
  items[sstable::kShardTotalNum] = IntToString(shard_num_);
  items[sstable::kShardPolicy] = option_.ShardingPolicy();
  items[sstable::kSSTableSetID] = Int64ToString(set_id_);
  return items;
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
  return AddPiece(key, value);
}

bool ShardingSSTableBuilder::AddPiece(const base::StringPiece& key,
                                      const base::StringPiece& value) {
  // The policies take the key as a string.
  key_scratch_.assign(key.data(), key.size());
  const int shard = ShardOf(key_scratch_);
  if (shard < 0) return false;
  // A table stores no entry of an empty key and value.
  if (key.empty() && value.empty()) return true;
  TagKey(shard, &key_scratch_);
  return entries_->AddPiece(key_scratch_, value);
}

void ShardingSSTableBuilder::AddMetaData(const std::string& key,
                                         const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_[key] = value;
}

bool ShardingSSTableBuilder::Flush() {
  ShardsInTurn shards(option_, shard_num_,
                      [this](int shard) { return ShardItems(shard); });
  const bool walked = entries_->FlushEntries(
      [&shards](const base::StringPiece& key, const base::StringPiece& value) {
        return shards.Add(key, value);
      });
  return shards.Finish(walked);
}

}  // namespace file
