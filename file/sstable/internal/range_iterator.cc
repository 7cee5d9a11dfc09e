#include "file/sstable/internal/range_iterator.h"

#include "base/logging.h"

namespace file {

RangeIterator::RangeIterator(const util::KeyRangeSharding* policy,
                             const std::vector<const SSTable*>* shards,
                             bool reverse)
    : policy_(policy),
      shards_(shards),
      reverse_(reverse),
      end_shard_(reverse ? 0 : static_cast<int>(shards->size()) - 1),
      shard_(-1) {
  done_ = true;
}

RangeIterator* RangeIterator::Within(const util::KeyRangeSharding* policy,
                                     const std::vector<const SSTable*>* shards,
                                     const std::string& from,
                                     const std::string& to, bool has_to,
                                     bool reverse) {
  RangeIterator* it = new RangeIterator(policy, shards, reverse);
  // The shards that can hold a key of the range: from the one `from`
  // routes to up to the one that can hold the last key below `to`.
  const int first = static_cast<int>(policy->Shard(from));
  const int last = has_to ? policy->LastShardBelow(to, false)
                          : static_cast<int>(shards->size()) - 1;
  it->end_shard_ = reverse ? first : last;
  // An empty range: done, nothing opened.
  if (first > last || (has_to && to <= from)) return it;
  if (!reverse) {
    it->SeekKey(from);
    return it;
  }
  const SSTable* table = (*shards)[last];
  it->Start(last, table == nullptr ? nullptr
                  : has_to         ? table->ReverseSeek(to, SSTable::kBelow)
                                   : table->NewReverseIterator());
  return it;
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
    if (shard_ < 0 || shard_ >= count ||
        (reverse_ ? shard_ < end_shard_ : shard_ > end_shard_)) {
      break;
    }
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
