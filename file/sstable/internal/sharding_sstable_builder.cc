// The sharding builder: one spilling builder per shard, keys routed by a
// named sharding policy, every shard marked as a member of one set.

#include <algorithm>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace file {

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  Init(CompositedSingleSSTableBuilder::kDefaultBatchSize);
}

ShardingSSTableBuilder::ShardingSSTableBuilder(int shard_num,
                                               const SSTableBuildOption& option,
                                               int64 total_in_memory)
    : SSTableBuilder(option), shard_num_(shard_num), set_id_(0) {
  // Init refuses a shard count below 1.
  Init(shard_num < 1 ? 1 : std::max<int64>(1, total_in_memory / shard_num));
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
