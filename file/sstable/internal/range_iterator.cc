#include "file/sstable/internal/range_iterator.h"

#include "base/logging.h"

namespace file {

RangeIterator::RangeIterator(const util::KeyRangeSharding* policy,
                             const std::vector<const SSTable*>* shards,
                             bool reverse)
    : policy_(policy), shards_(shards), reverse_(reverse), shard_(-1) {
  done_ = true;
}

RangeIterator::~RangeIterator() {}

RangeIterator* RangeIterator::Forward(const util::KeyRangeSharding* policy,
                                      const std::vector<const SSTable*>* shards,
                                      const std::string& key) {
  RangeIterator* it = new RangeIterator(policy, shards, false);
  it->SeekKey(key);
  return it;
}

RangeIterator* RangeIterator::Reverse(
    const util::KeyRangeSharding* policy,
    const std::vector<const SSTable*>* shards) {
  RangeIterator* it = new RangeIterator(policy, shards, true);
  const int last = static_cast<int>(shards->size()) - 1;
  const SSTable* table = last >= 0 ? (*shards)[last] : nullptr;
  it->Start(last, table != nullptr ? table->NewReverseIterator() : nullptr);
  return it;
}

RangeIterator* RangeIterator::ReverseFrom(
    const util::KeyRangeSharding* policy,
    const std::vector<const SSTable*>* shards, const std::string& key,
    SSTable::ReverseBound bound) {
  RangeIterator* it = new RangeIterator(policy, shards, true);
  // The last shard whose range can hold an entry within the bound.
  const int shard = policy->LastShardBelow(key, bound == SSTable::kAtOrBelow);
  const SSTable* table = (*shards)[shard];
  it->Start(shard, table != nullptr ? table->ReverseSeek(key, bound) : nullptr);
  return it;
}

void RangeIterator::SeekKey(const std::string& key) {
  if (reverse_) LOG(FATAL) << "Not supported!";
  const int shard = static_cast<int>(policy_->Shard(key));
  const SSTable* table = (*shards_)[shard];
  Start(shard, table != nullptr ? table->Seek(key) : nullptr);
}

void RangeIterator::Start(int shard, SSTable::Iterator* it) {
  // The current entry views the iterator that is about to go.
  ClearBorrowed();
  shard_ = shard;
  current_.reset(it);
  Settle();
}

void RangeIterator::Settle() {
  const int count = static_cast<int>(shards_->size());
  while (current_ == nullptr || current_->done()) {
    if (current_ != nullptr && !current_->status().ok()) {
      SetError(current_->status());
      break;
    }
    shard_ += reverse_ ? -1 : 1;
    if (shard_ < 0 || shard_ >= count) break;
    // The later shards' ranges lie wholly past the start: no seek needed.
    const SSTable* table = (*shards_)[shard_];
    if (table == nullptr) {
      current_.reset();
      continue;
    }
    current_.reset(reverse_ ? table->NewReverseIterator()
                            : table->NewIterator());
  }
  if (current_ == nullptr || current_->done()) {
    current_.reset();
    done_ = true;
    ClearBorrowed();
    return;
  }
  SetBorrowed(current_->key_piece(), current_->value_piece());
  done_ = false;
}

void RangeIterator::Next() {
  if (done_) return;
  SSTable::Iterator* it = current_.get();
  it->Next();
  // Within a shard: the next entry is the shard iterator's.
  if (!it->done()) {
    SetBorrowed(it->key_piece(), it->value_piece());
    return;
  }
  Settle();
}

}  // namespace file
