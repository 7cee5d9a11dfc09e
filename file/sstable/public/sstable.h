// file::SSTable: the read interface of a sorted string table.
//
// A table is opened by path and kind with SSTable::Open and answers point
// lookups, hands out iterators in key order (unsigned byte order, a proper
// prefix first), and reports its entry count and user metadata. The on-disk
// table, the in-memory table and the merged view over many tables all
// implement this interface.
//
// Ownership: Open returns a table owned by the caller. Iterators returned by
// Seek, NewIterator and NewReverseIterator are owned by the caller and must be
// destroyed before their table.
//
// Thread-safety: a loaded table may be used from many threads at once (each
// thread with its own iterators); one iterator belongs to one thread at a
// time.
#ifndef FILE_SSTABLE_PUBLIC_SSTABLE_H_
#define FILE_SSTABLE_PUBLIC_SSTABLE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/callback.h"
#include "base/scoped_ptr.h"
#include "base/string_piece.h"
#include "file/file_base.h"

namespace file {

class SSTable;

namespace sstable {
class BloomFilter;

// False only when `table` keeps a Bloom filter that rules out the key whose
// 64-bit filter hash (BloomFilter::Hash, file/sstable/internal/
// bloom_filter.h) is `key_hash`; then the table holds no entry with that
// key. Lets a view that asks many tables for one key hash the key once.
bool FilterMayContain(const SSTable& table, uint64 key_hash);
// The Bloom filter `table` consults (an empty one when it keeps none), so
// that a view can test many tables' filters at once
// (BloomFilter::KeepMayContain). Valid while `table` lives.
const BloomFilter& FilterOf(const SSTable& table);
// Up to `parts` - 1 ascending, distinct first keys of data blocks that cut
// the single-file `table` into `parts` runs of about equal block counts
// (fewer when it has fewer blocks); empty for a view over many tables.
// Reading [key i - 1, key i) for each run then reads each block once.
std::vector<std::string> BlockCutKeys(const SSTable& table, int parts);
class TableExaminer;
}  // namespace sstable

class SSTable {
 public:
  // ON_DISK_MAPPED is the on-disk table with its file mapped read-only
  // whatever on_disk_sstable_mmap says (ON_DISK maps only with the flag); a
  // mapped file must not be truncated while the table is open.
  enum Type { ON_DISK = 0, IN_MEMORY = 1, ON_HADOOP = 2, ON_DISK_MAPPED = 3 };

  // Callback for IterMetaData: Call(key, value) returns false to stop.
  typedef base::ResultCallback2<bool, const std::string&, const std::string&>
      MetaDataCallback;

  // A position in a table. A new iterator is done until positioned. When not
  // done it stands on a current entry, read with key()/value() (copies) or
  // key_piece()/value_piece() (views, valid until the iterator moves, is
  // positioned again or is destroyed). Used by one thread at a time.
  class Iterator {
   public:
    virtual ~Iterator();
    // Moves to the following entry, or becomes done. No-op when done.
    virtual void Next() = 0;
    // Positions on the first entry whose key is not less than `key`.
    virtual void SeekKey(const std::string& key) = 0;

    bool done() const { return done_; }
    // Copies of the current entry's key and value.
    std::string key() const { return key_piece().as_string(); }
    std::string value() const { return value_piece().as_string(); }
    // Zero-copy views of the current entry's key and value.
    base::StringPiece key_piece() const {
      return borrowed_ ? key_ref_ : base::StringPiece(key_);
    }
    base::StringPiece value_piece() const {
      return borrowed_ ? value_ref_ : base::StringPiece(value_);
    }
    // OK while the iterator has met no failure; otherwise the first failure
    // (a block that could not be read or decoded, naming the table path and
    // the block). An iterator that fails becomes done, so a walk ends either
    // at the end of its data (status OK) or at a failure (status not OK).
    const file::Status& status() const { return status_; }

   protected:
    Iterator();

    // Records a failure; the first one sticks.
    void SetError(const file::Status& status) {
      if (status_.ok()) status_ = status;
    }

    // Makes the current entry the given bytes, owned elsewhere; the caller
    // keeps them alive while the iterator stands on them.
    void SetBorrowed(base::StringPiece key, base::StringPiece value) {
      key_ref_ = key;
      value_ref_ = value;
      borrowed_ = true;
    }
    // Makes key_ and value_ the current entry again.
    void ClearBorrowed() { borrowed_ = false; }
    // Copies a borrowed entry into key_ and value_, so that it outlives the
    // bytes it viewed (used before those bytes are released).
    void OwnCurrent() {
      if (!borrowed_) return;
      key_.assign(key_ref_.data(), key_ref_.size());
      value_.assign(value_ref_.data(), value_ref_.size());
      borrowed_ = false;
    }

    bool done_;
    std::string key_;
    std::string value_;

   private:
    base::StringPiece key_ref_;
    base::StringPiece value_ref_;
    bool borrowed_;
    file::Status status_;

    DISALLOW_COPY_AND_ASSIGN(Iterator);
  };

  virtual ~SSTable();
  // Loads whatever the table kind keeps in memory; called once by Open.
  virtual void Init();
  // Value of the first user metadata item `key`, or an empty string.
  virtual const std::string GetMetaData(const std::string& key) const;
  // Calls callback->Call for each user metadata item in file order until it
  // returns false. The callback stays owned by the caller.
  virtual void IterMetaData(MetaDataCallback* callback) const;
  // Number of entries recorded in the table.
  virtual int EntryCount() const;
  // New iterator on the first entry whose key is not less than `key`.
  virtual Iterator* Seek(const std::string& key) const = 0;
  // New iterator on the first entry.
  virtual Iterator* NewIterator() const;
  // New iterator on the last entry, moving backwards. Fatal for table kinds
  // without one.
  virtual Iterator* NewReverseIterator() const;

  // Where ReverseSeek starts: on the last entry whose key is less than the
  // given key (kBelow), or not greater than it (kAtOrBelow; of several
  // entries with that key, the last in file order, so that the walk
  // yields all of them).
  enum ReverseBound { kBelow, kAtOrBelow };
  // New iterator moving backwards from the last entry within `bound` of
  // `key`; done when there is none. Costs one index search and the blocks
  // it lands in, as Seek does; its SeekKey is fatal, as that of
  // NewReverseIterator's iterators. Here: NewReverseIterator, walked past
  // the entries above the bound (fatal for kinds without reverse
  // iteration); every table kind of the library positions directly.
  virtual Iterator* ReverseSeek(const std::string& key,
                                ReverseBound bound) const;
  // The key that entries within `bound` of `key` are all less than, and
  // no other entry is: `key` itself for kBelow, `key` followed by a zero
  // byte (the next key in byte order) for kAtOrBelow.
  static std::string ReverseLimit(const std::string& key, ReverseBound bound) {
    return bound == kBelow ? key : key + std::string(1, '\0');
  }
  // Stores the value of the first entry with `key` in *value and returns
  // true; false (value untouched) when there is none.
  virtual bool Lookup(const std::string& key, std::string* value) const;
  // Lookup that tells absence from failure: OK with *value set when `key`
  // is present, NotFound when it is absent, otherwise the read failure
  // (naming path and block) that kept the lookup from answering.
  virtual file::Status Get(const std::string& key, std::string* value) const;

  // Opens and validates the table at `path`. Returns null (with one ERROR
  // line) when the file cannot be opened or is not a valid table. An invalid
  // type is fatal.
  static SSTable* Open(const std::string& path, Type type);
  // Open that says why it failed: OK with *table set, or *table null and
  // NotFound (no such file), IOError (the file cannot be read) or
  // Corruption (not a valid table), the message beginning with the path
  // and naming the damaged part ("t.sst: data index: bad magic"). Logs the
  // same ERROR line as Open. An invalid type is fatal.
  static file::Status Open(const std::string& path, Type type,
                           std::unique_ptr<SSTable>* table);
  // Reads only trailer and file info of `path`: true when user item `key`
  // has a non-empty value, stored in *value.
  static bool GetMetaData(const std::string& path, const std::string& key,
                          std::string* value);
  // Reads only the trailer of `path`: true and *count on success.
  static bool GetEntryCount(const std::string& path, int* count);

  // Path given to Open.
  std::string GetPath() const;
  // Status of the most recent data block read.
  file::Status GetStatus() const;

 protected:
  class Impl;

  SSTable();

  friend const sstable::BloomFilter& sstable::FilterOf(const SSTable& table);
  friend std::vector<std::string> sstable::BlockCutKeys(const SSTable& table,
                                                        int parts);
  // Opens the parts of a table (Impl) without making a table.
  friend class sstable::TableExaminer;

  scoped_ptr<Impl> impl_;

 private:
  DISALLOW_COPY_AND_ASSIGN(SSTable);
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_SSTABLE_H_
