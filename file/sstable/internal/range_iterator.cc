#include "file/sstable/internal/range_iterator.h"

#include <memory>

#include "base/basictypes.h"
#include "base/logging.h"
#include "file/sstable/internal/on_disk_sstable.h"

namespace file {
namespace {

// Where a walk starts and how far it may go.
struct Start {
  enum Kind {
    kNothing,    // an empty range: done, no shard entered
    kAtOrAfter,  // the first entry not less than `key`
    kLast,       // the last entry
    kWithin,     // the last entry within `bound` of `key`
  };
  Kind kind = kNothing;
  int shard = 0;  // the shard positioned
  // The last shard the walk may enter: the highest forwards, the lowest
  // backwards.
  int end_shard = 0;
  std::string key;
  SSTable::ReverseBound bound = SSTable::kBelow;
};

// The shards a walk enters after its first, in its order, up to its end
// shard.
class ShardCursor {
 public:
  ShardCursor(int count, bool reverse)
      : count_(count), reverse_(reverse), end_shard_(0), shard_(-1) {}

  // Makes `shard` the current shard and `end_shard` the last one.
  void Reset(int shard, int end_shard) {
    shard_ = shard;
    end_shard_ = end_shard;
  }
  // Moves to the next shard; false past the end shard.
  bool Advance() {
    shard_ += reverse_ ? -1 : 1;
    return shard_ >= 0 && shard_ < count_ &&
           (reverse_ ? shard_ >= end_shard_ : shard_ <= end_shard_);
  }
  int shard() const { return shard_; }
  int end_shard() const { return end_shard_; }
  bool reverse() const { return reverse_; }

 private:
  const int count_;
  const bool reverse_;
  int end_shard_;
  int shard_;
};

// The start of SeekKey(key) on a forward walk: the first entry not less
// than `key`, from the shard that holds it, up to the walk's end shard.
Start SeekStart(const RangeShards& shards, const ShardCursor& cursor,
                const std::string& key) {
  if (cursor.reverse()) LOG(FATAL) << "Not supported!";
  Start start;
  start.kind = Start::kAtOrAfter;
  start.shard = static_cast<int>(shards.policy->Shard(key));
  start.end_shard = cursor.end_shard();
  start.key = key;
  return start;
}

// The walk of shards of any kind: it holds the current shard's iterator
// and hands out its entries.
class ShardIteratorWalk final : public SSTable::Iterator {
 public:
  ShardIteratorWalk(const RangeShards& shards, bool reverse)
      : shards_(shards),
        cursor_(static_cast<int>(shards.tables->size()), reverse) {}

  void Begin(const Start& start);
  void Next() override;
  void SeekKey(const std::string& key) override;

 private:
  // Takes `it` (the current shard's iterator, may be null or done) and
  // moves on past empty shards until an entry or the end.
  void Take(SSTable::Iterator* it);
  // Moves to the following shard while the current one is done; loads the
  // current entry or marks the walk done.
  void Settle();

  const RangeShards shards_;
  ShardCursor cursor_;
  std::unique_ptr<SSTable::Iterator> current_;

  DISALLOW_COPY_AND_ASSIGN(ShardIteratorWalk);
};

void ShardIteratorWalk::Begin(const Start& start) {
  cursor_.Reset(start.shard, start.end_shard);
  if (start.kind == Start::kNothing) return;
  const SSTable* table = (*shards_.tables)[start.shard];
  if (table == nullptr) {
    Take(nullptr);
  } else if (start.kind == Start::kAtOrAfter) {
    Take(table->Seek(start.key));
  } else if (start.kind == Start::kLast) {
    Take(table->NewReverseIterator());
  } else {
    Take(table->ReverseSeek(start.key, start.bound));
  }
}

void ShardIteratorWalk::SeekKey(const std::string& key) {
  Begin(SeekStart(shards_, cursor_, key));
}

void ShardIteratorWalk::Take(SSTable::Iterator* it) {
  // The current entry views the iterator that is about to go.
  ClearBorrowed();
  current_.reset(it);
  Settle();
}

void ShardIteratorWalk::Settle() {
  while (current_ == nullptr || current_->done()) {
    if (current_ != nullptr && !current_->status().ok()) {
      SetError(current_->status());
      break;
    }
    if (!cursor_.Advance()) break;
    // The later shards' ranges lie wholly past the start: no seek needed.
    const SSTable* table = (*shards_.tables)[cursor_.shard()];
    if (table == nullptr) {
      current_.reset();
      continue;
    }
    current_.reset(cursor_.reverse() ? table->NewReverseIterator()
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

void ShardIteratorWalk::Next() {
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

// The walk of on-disk shards: one on-disk iterator whose steps past the
// end of a shard's table go on in the next shard's table, so that within
// a shard an entry costs what it costs in a walk of one table.
class OnDiskShardWalk final : public sstable::OnDiskIteratorCore {
 public:
  OnDiskShardWalk(const RangeShards& shards, bool reverse)
      : OnDiskIteratorCore(nullptr, !reverse),
        shards_(shards),
        cursor_(static_cast<int>(shards.on_disk->size()), reverse) {}

  void Begin(const Start& start);
  void SeekKey(const std::string& key) override;

 private:
  bool NextTable() override;

  const RangeShards shards_;
  ShardCursor cursor_;

  DISALLOW_COPY_AND_ASSIGN(OnDiskShardWalk);
};

void OnDiskShardWalk::Begin(const Start& start) {
  done_ = true;
  cursor_.Reset(start.shard, start.end_shard);
  if (start.kind == Start::kNothing) return;
  const sstable::OnDiskSSTable* table = (*shards_.on_disk)[start.shard];
  if (table == nullptr) {
    if (!NextTable()) return;
  } else if (table != sstable_) {
    EnterTable(table);
  }
  // A later table (the start shard had none) holds only entries past the
  // start: the positionings land on its first or last entry.
  if (start.kind == Start::kAtOrAfter) {
    PositionAtOrAfter(start.key);
  } else if (start.kind == Start::kLast) {
    PositionAtLast();
  } else {
    PositionBelow(SSTable::ReverseLimit(start.key, start.bound));
  }
}

void OnDiskShardWalk::SeekKey(const std::string& key) {
  Begin(SeekStart(shards_, cursor_, key));
}

bool OnDiskShardWalk::NextTable() {
  while (cursor_.Advance()) {
    const sstable::OnDiskSSTable* table = (*shards_.on_disk)[cursor_.shard()];
    if (table != nullptr) {
      EnterTable(table);
      return true;
    }
  }
  return false;
}

SSTable::Iterator* NewWalk(const RangeShards& shards, bool reverse,
                           const Start& start) {
  if (shards.on_disk != nullptr) {
    OnDiskShardWalk* walk = new OnDiskShardWalk(shards, reverse);
    walk->Begin(start);
    return walk;
  }
  ShardIteratorWalk* walk = new ShardIteratorWalk(shards, reverse);
  walk->Begin(start);
  return walk;
}

int LastShard(const RangeShards& shards) {
  return static_cast<int>(shards.tables->size()) - 1;
}

}  // namespace

SSTable::Iterator* NewRangeForward(const RangeShards& shards,
                                   const std::string& key) {
  Start start;
  start.kind = Start::kAtOrAfter;
  start.shard = static_cast<int>(shards.policy->Shard(key));
  start.end_shard = LastShard(shards);
  start.key = key;
  return NewWalk(shards, false, start);
}

SSTable::Iterator* NewRangeReverse(const RangeShards& shards) {
  Start start;
  start.kind = LastShard(shards) >= 0 ? Start::kLast : Start::kNothing;
  start.shard = LastShard(shards);
  start.end_shard = 0;
  return NewWalk(shards, true, start);
}

SSTable::Iterator* NewRangeReverseFrom(const RangeShards& shards,
                                       const std::string& key,
                                       SSTable::ReverseBound bound) {
  Start start;
  start.kind = Start::kWithin;
  // The last shard whose range can hold an entry within the bound.
  start.shard =
      shards.policy->LastShardBelow(key, bound == SSTable::kAtOrBelow);
  start.end_shard = 0;
  start.key = key;
  start.bound = bound;
  return NewWalk(shards, true, start);
}

SSTable::Iterator* NewRangeWithin(const RangeShards& shards,
                                  const std::string& from,
                                  const std::string& to, bool has_to,
                                  bool reverse) {
  // The shards that can hold a key of the range: from the one `from`
  // routes to up to the one that can hold the last key below `to`.
  const int first = static_cast<int>(shards.policy->Shard(from));
  const int last =
      has_to ? shards.policy->LastShardBelow(to, false) : LastShard(shards);
  Start start;
  start.shard = reverse ? last : first;
  start.end_shard = reverse ? first : last;
  if (first > last || (has_to && to <= from)) {
    // An empty range: done, nothing entered.
  } else if (!reverse) {
    start.kind = Start::kAtOrAfter;
    start.key = from;
  } else if (has_to) {
    start.kind = Start::kWithin;
    start.key = to;
  } else {
    start.kind = Start::kLast;
  }
  return NewWalk(shards, reverse, start);
}

}  // namespace file
