// The merging iterators of file::MergedSSTable: a k-way merge over one
// sub-iterator per table of the view.
//
// Output order: forwards by key, then by value (backwards: both
// descending); entries equal in key and value in the order their
// sub-iterators entered the merge: at the start the earlier-loaded table
// first, afterwards a sub-iterator that was advanced and put back after
// those already waiting (or, for an iterator made with ties in load order,
// always the earlier-loaded table first). Nothing is merged away.
//
// The sub-iterators wait in a tournament (loser) tree ordered by (entry,
// insertion number), which keeps exactly that order: every insertion takes
// a new, larger number. A step costs ceil(log2 k) comparisons of views
// cached in the tree's slots; the current entry is a view of the bytes of
// the sub-iterator that stands on it, which is advanced only by the next
// Next() or SeekKey, so the view stays valid exactly as long as the
// iterator's own key_piece()/value_piece() contract requires, and no entry
// is copied.
//
// Status: the first failure of any sub-iterator (checked when it becomes
// done, at seek time too). A failed sub-iterator ends the walk at once: the
// entries its table could not read might sort anywhere after its last one,
// so the walk gives exactly the merged entries up to that table's last
// readable entry and is then done with the failure.
//
// Ownership: an iterator owns its sub-iterators and must be destroyed
// before its view. Thread-safety: one iterator belongs to one thread.
#ifndef FILE_SSTABLE_INTERNAL_MERGED_ITERATOR_H_
#define FILE_SSTABLE_INTERNAL_MERGED_ITERATOR_H_

#include <cstring>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/internal/key_bytes.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"

namespace file {

// Forward order of sub-iterators: key, then value, ascending.
struct IteratorComp {
  static constexpr bool kReverse = false;
  // Three-way comparison of entries (ak, av) and (bk, bv).
  static int Compare(base::StringPiece ak, base::StringPiece av,
                     base::StringPiece bk, base::StringPiece bv) {
    const int c = sstable::CompareBytes(ak, bk);
    return c != 0 ? c : sstable::CompareBytes(av, bv);
  }
};

// Reverse order of sub-iterators: key, then value, descending (the forward
// comparison, negated).
struct ReverseIteratorComp {
  static constexpr bool kReverse = true;
};

// Owned sub-iterators ordered by Comp, ties by insertion number (or, with
// `ties_by_slot`, by slot: the order of Reset's list): a loser tree over a
// fixed number of slots, one per table; a slot whose iterator is done holds
// null and loses every match.
template <typename Comp>
class MergeQueue {
 public:
  explicit MergeQueue(bool ties_by_slot = false)
      : next_seq_(0), ties_by_slot_(ties_by_slot) {}
  ~MergeQueue() { Clear(); }

  // Destroys every sub-iterator.
  void Clear();
  // Replaces the content with `iters` (owned from now on; null entries are
  // allowed), inserted in their order.
  void Reset(const std::vector<SSTable::Iterator*>& iters);
  bool empty() const {
    return tree_.empty() || slots_[tree_[0]].iter == nullptr;
  }
  // The first sub-iterator. REQUIRES: !empty().
  SSTable::Iterator* top() const { return slots_[tree_[0]].iter; }
  // Views of the first sub-iterator's entry. REQUIRES: !empty().
  base::StringPiece top_key() const { return slots_[tree_[0]].key; }
  base::StringPiece top_value() const { return slots_[tree_[0]].value; }
  // Puts the first sub-iterator back after it moved: placed by its new
  // entry after the equal ones waiting (with ties by slot, among them by
  // its slot), or destroyed when it is done.
  void ReplaceTop();

 private:
  // A sub-iterator with views of its current entry and the entry's first
  // 16 key bytes as two big-endian words (zero-padded), kept here so that
  // most matches are decided by two integer comparisons inside one array,
  // without reaching the iterators or the key bytes. One cache line.
  struct Slot {
    uint64 prefix[2];
    base::StringPiece key;
    base::StringPiece value;
    SSTable::Iterator* iter;
    uint64 seq;
  };

  // Takes the current entry of slot->iter (not done) into the slot.
  static void Fill(Slot* slot);
  // True when slot a goes before slot b (done slots go last).
  bool Before(int a, int b) const;

  std::vector<Slot> slots_;
  // tree_[0]: the winning slot; tree_[n] (1 <= n < k): the loser of the
  // match at node n, whose children are nodes 2n and 2n + 1; slot i is
  // node k + i.
  std::vector<int> tree_;
  uint64 next_seq_;
  const bool ties_by_slot_;

  DISALLOW_COPY_AND_ASSIGN(MergeQueue);
};

// Shared walk of both merging iterators; Comp decides the direction.
template <typename Comp>
class MergingIterator : public SSTable::Iterator {
 public:
  ~MergingIterator() override;

  // Advances past the current entry; done when no sub-iterator is left.
  void Next() override;

 protected:
  // `ties_by_table`: entries equal in key and value always come in table
  // load order (MergeQueue's ties by slot).
  MergingIterator(const MergedSSTable::Impl* sstable, bool ties_by_table);

  // Replaces the sub-iterators with `iters` (owned; done ones are
  // destroyed after their status is taken) and loads the first entry.
  void Start(const std::vector<SSTable::Iterator*>& iters);

  const MergedSSTable::Impl* sstable_;
  MergeQueue<Comp> iter_queue_;

 private:
  // Makes the first sub-iterator's entry the current one, or marks done.
  void LoadItem();

  DISALLOW_COPY_AND_ASSIGN(MergingIterator);
};

class MergedIterator : public MergingIterator<IteratorComp> {
 public:
  // Positions on the first entry not less than `key` over every table of
  // `sstable` (not owned; must outlive the iterator); with
  // `ties_in_load_order`, entries equal in key and value come in table load
  // order.
  MergedIterator(const MergedSSTable::Impl* sstable, const std::string& key,
                 bool ties_in_load_order = false);
  ~MergedIterator() override;

  // Drops the sub-iterators, seeks every table again and positions on the
  // first entry not less than `key` (as a new iterator would).
  void SeekKey(const std::string& key) override;

 private:
  DISALLOW_COPY_AND_ASSIGN(MergedIterator);
};

class MergedReverseIterator : public MergingIterator<ReverseIteratorComp> {
 public:
  // Positions on the last entry over every table of `sstable` (not owned;
  // must outlive the iterator). Fatal for a table without reverse
  // iteration.
  explicit MergedReverseIterator(const MergedSSTable::Impl* sstable);
  // Positions on the last entry within `bound` of `key` over every table
  // (each table's ReverseSeek), or is done when there is none.
  MergedReverseIterator(const MergedSSTable::Impl* sstable,
                        const std::string& key, SSTable::ReverseBound bound);
  ~MergedReverseIterator() override;

  // Fatal: "Not supported!".
  void SeekKey(const std::string& key) override;

 private:
  DISALLOW_COPY_AND_ASSIGN(MergedReverseIterator);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_MERGED_ITERATOR_H_
