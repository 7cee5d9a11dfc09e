// file::sstable::InMemorySSTable: the table kind that reads every data block
// once when opened and keeps all entries in memory, grouped by key, so that
// lookups and iteration never touch the file again.
//
// InMemoryIterator walks the groups in key order and the values of a group in
// file order; InMemoryReverseIterator (from ReverseSeek) walks them the
// other way. Their key_piece()/value_piece() view the table's own storage.
//
// Ownership: iterators are owned by the caller and must be destroyed before
// the table. Thread-safety: after Open the table is read-only and may be used
// from many threads at once; one iterator belongs to one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_IN_MEMORY_SSTABLE_H_
#define FILE_SSTABLE_INTERNAL_IN_MEMORY_SSTABLE_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "file/sstable/public/sstable.h"

namespace file {
namespace sstable {

// Groups of (key, all values stored under the key) in file order.
typedef std::vector<std::pair<std::string, std::vector<std::string> > >
    InMemoryDataVector;
// Key -> position of the key's first group in InMemoryDataVector.
typedef std::map<std::string, size_t> InMemoryDataIndex;

class InMemorySSTable : public SSTable {
 public:
  InMemorySSTable();
  ~InMemorySSTable() override;

  // Loads every data block of the opened file; called once by Open.
  void Init() override;
  // New iterator on the first value of the first key not less than `key`.
  SSTable::Iterator* Seek(const std::string& key) const override;
  // New iterator moving backwards from the last value of the last key
  // within `bound` of `key` (one search of the index). NewReverseIterator
  // stays unsupported for this kind.
  SSTable::Iterator* ReverseSeek(const std::string& key,
                                 ReverseBound bound) const override;

 private:
  friend class InMemoryIterator;
  friend class InMemoryReverseIterator;

  InMemoryDataIndex index_;
  InMemoryDataVector data_;

  DISALLOW_COPY_AND_ASSIGN(InMemorySSTable);
};

class InMemoryIterator : public SSTable::Iterator {
 public:
  InMemoryIterator(const InMemorySSTable* sstable, const std::string& key);
  ~InMemoryIterator() override;

  void Next() override;
  // Positions on the first value of the first key not less than `key`; done
  // when every key is less.
  void SeekKey(const std::string& key) override;

 private:
  bool NextItem();
  void LoadItem();

  const InMemorySSTable* sstable_;
  InMemoryDataVector::const_iterator cur_it_;
  int pos_;

  DISALLOW_COPY_AND_ASSIGN(InMemoryIterator);
};

// Walks the groups backwards, the values of a group from its last; SeekKey
// is fatal ("Not supported!"), as for the on-disk reverse iterator.
class InMemoryReverseIterator : public SSTable::Iterator {
 public:
  // Positions on the last value of the last key less than `limit` (see
  // SSTable::ReverseLimit), or is done when there is none.
  InMemoryReverseIterator(const InMemorySSTable* sstable,
                          const std::string& limit);
  ~InMemoryReverseIterator() override;

  void Next() override;
  void SeekKey(const std::string& key) override;

 private:
  // Makes value pos_ of group group_ the current entry.
  void LoadItem();

  const InMemorySSTable* sstable_;
  size_t group_;
  size_t pos_;

  DISALLOW_COPY_AND_ASSIGN(InMemoryReverseIterator);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_IN_MEMORY_SSTABLE_H_
