// Merging iterators: a loser tree of sub-iterators, one per table.

#include "file/sstable/internal/merged_iterator.h"

#include <cstring>
#include <utility>

#include "base/logging.h"
#include "file/sstable/internal/merged_sstable.h"

namespace file {

// ---------------------------------------------------------------- queue

template <typename Comp>
void MergeQueue<Comp>::Clear() {
  for (Slot& slot : slots_) delete slot.iter;
  slots_.clear();
  tree_.clear();
}

template <typename Comp>
void MergeQueue<Comp>::Fill(Slot* slot) {
  slot->key = slot->iter->key_piece();
  slot->value = slot->iter->value_piece();
  slot->prefix[0] = sstable::KeyWord(slot->key, 0);
  slot->prefix[1] = sstable::KeyWord(slot->key, 8);
}

template <typename Comp>
inline bool MergeQueue<Comp>::Before(int a, int b) const {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  if (y.iter == nullptr) return x.iter != nullptr;
  if (x.iter == nullptr) return false;
  int c;
  if (x.prefix[0] != y.prefix[0]) {
    c = x.prefix[0] < y.prefix[0] ? -1 : 1;
  } else if (x.prefix[1] != y.prefix[1]) {
    c = x.prefix[1] < y.prefix[1] ? -1 : 1;
  } else {
    c = IteratorComp::Compare(x.key, x.value, y.key, y.value);
  }
  if (Comp::kReverse) c = -c;
  return c != 0 ? c < 0 : x.seq < y.seq;
}

template <typename Comp>
void MergeQueue<Comp>::Reset(const std::vector<SSTable::Iterator*>& iters) {
  Clear();
  const int k = static_cast<int>(iters.size());
  if (k == 0) return;
  slots_.reserve(k);
  for (SSTable::Iterator* it : iters) {
    Slot slot{
        {0, 0}, base::StringPiece(), base::StringPiece(), it, next_seq_++};
    if (it != nullptr) Fill(&slot);
    slots_.push_back(slot);
  }
  // Play every match bottom-up: winners[n] is the winner below node n.
  tree_.assign(k, 0);
  std::vector<int> winners(2 * k);
  for (int i = 0; i < k; ++i) winners[k + i] = i;
  for (int n = k - 1; n >= 1; --n) {
    int a = winners[2 * n], b = winners[2 * n + 1];
    if (Before(b, a)) std::swap(a, b);
    winners[n] = a;
    tree_[n] = b;
  }
  tree_[0] = winners[1];
}

template <typename Comp>
void MergeQueue<Comp>::ReplaceTop() {
  int winner = tree_[0];
  Slot& slot = slots_[winner];
  if (slot.iter->done()) {
    delete slot.iter;
    slot.iter = nullptr;
  } else {
    Fill(&slot);
    // After the equal entries already waiting; or keeps its slot's place.
    if (!ties_by_slot_) slot.seq = next_seq_++;
    // In a table block the next entry's header and key follow the value:
    // fetch them now, while the other tables take their turns (a prefetch
    // never faults, wherever the bytes live; the second line covers a key
    // that starts on the next cache line).
    const char* next = slot.value.data() + slot.value.size();
    __builtin_prefetch(next);
    __builtin_prefetch(next + 24);
  }
  const int k = static_cast<int>(slots_.size());
  // Which side wins a match is data, not pattern: select without a jump.
  for (int n = (k + winner) / 2; n >= 1; n /= 2) {
    const int loser = tree_[n];
    const bool swap = Before(loser, winner);
    tree_[n] = swap ? winner : loser;
    winner = swap ? loser : winner;
  }
  tree_[0] = winner;
}

template class MergeQueue<IteratorComp>;
template class MergeQueue<ReverseIteratorComp>;

// ---------------------------------------------------------------- walk

template <typename Comp>
MergingIterator<Comp>::MergingIterator(const MergedSSTable::Impl* sstable,
                                       bool ties_by_table)
    : sstable_(sstable), iter_queue_(ties_by_table) {}

template <typename Comp>
MergingIterator<Comp>::~MergingIterator() {}

template <typename Comp>
void MergingIterator<Comp>::Start(
    const std::vector<SSTable::Iterator*>& iters) {
  std::vector<SSTable::Iterator*> live;
  live.reserve(iters.size());
  bool failed = false;
  for (SSTable::Iterator* it : iters) {
    if (!it->done()) {
      live.push_back(it);
      continue;
    }
    if (!it->status().ok()) {
      SetError(it->status());
      failed = true;
    }
    delete it;
  }
  // A table that failed at its first position might have held the first
  // entries: the walk has none to give.
  if (failed) {
    for (SSTable::Iterator* it : live) delete it;
    live.clear();
  }
  iter_queue_.Reset(live);
  LoadItem();
}

template <typename Comp>
void MergingIterator<Comp>::LoadItem() {
  if (iter_queue_.empty()) {
    done_ = true;
    ClearBorrowed();
    return;
  }
  SetBorrowed(iter_queue_.top_key(), iter_queue_.top_value());
  done_ = false;
}

template <typename Comp>
void MergingIterator<Comp>::Next() {
  if (done_) return;
  SSTable::Iterator* top = iter_queue_.top();
  top->Next();
  if (top->done() && !top->status().ok()) {
    // The entries that table could not read might come next: the walk
    // ends here rather than give the other tables' later entries.
    SetError(top->status());
    ClearBorrowed();
    iter_queue_.Clear();
  } else {
    iter_queue_.ReplaceTop();
  }
  LoadItem();
}

template class MergingIterator<IteratorComp>;
template class MergingIterator<ReverseIteratorComp>;

// ---------------------------------------------------------------- forward

MergedIterator::MergedIterator(const MergedSSTable::Impl* sstable,
                               const std::string& key, bool ties_in_load_order)
    : MergingIterator<IteratorComp>(sstable, ties_in_load_order) {
  SeekKey(key);
}

MergedIterator::~MergedIterator() {}

void MergedIterator::SeekKey(const std::string& key) {
  // The current entry views a sub-iterator that is about to go.
  ClearBorrowed();
  iter_queue_.Clear();
  std::vector<SSTable::Iterator*> iters;
  iters.reserve(sstable_->tables().size());
  for (const auto& table : sstable_->tables()) {
    iters.push_back(table->Seek(key));
  }
  Start(iters);
}

// ---------------------------------------------------------------- reverse

MergedReverseIterator::MergedReverseIterator(const MergedSSTable::Impl* sstable)
    : MergingIterator<ReverseIteratorComp>(sstable, false) {
  std::vector<SSTable::Iterator*> iters;
  iters.reserve(sstable_->tables().size());
  for (const auto& table : sstable_->tables()) {
    iters.push_back(table->NewReverseIterator());
  }
  Start(iters);
}

MergedReverseIterator::MergedReverseIterator(const MergedSSTable::Impl* sstable,
                                             const std::string& key,
                                             SSTable::ReverseBound bound)
    : MergingIterator<ReverseIteratorComp>(sstable, false) {
  std::vector<SSTable::Iterator*> iters;
  iters.reserve(sstable_->tables().size());
  for (const auto& table : sstable_->tables()) {
    iters.push_back(table->ReverseSeek(key, bound));
  }
  Start(iters);
}

MergedReverseIterator::~MergedReverseIterator() {}

void MergedReverseIterator::SeekKey(const std::string& /*key*/) {
  LOG(FATAL) << "Not supported!";
}

}  // namespace file
