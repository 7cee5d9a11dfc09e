// file::MergedSSTable: many table files seen as one read-only table.
//
// Open loads every file as a table of its own and groups the tables into
// sets by the sharding metadata each carries ("SSTableSetID",
// "ShardingPolicy", "NumShard", "ShardID"). A lookup asks the sets in
// ascending order of set id: a set with a sharding policy reads only the one
// shard that can hold the key; the set of tables without set id asks all of
// its tables (the smallest value wins). Iterators merge all tables in key
// order, then value order; entries present in several tables are all
// returned; a walk that meets a table it cannot read ends there, done with
// that table's failure as its status, having given the merged entries up to
// that table's last readable one. Metadata comes from the first table (in
// load order) that has a non-empty value; the entry count is the sum over
// all tables.
//
// Ownership: the view owns its tables. Iterators returned by Seek,
// NewIterator and NewReverseIterator are owned by the caller and must be
// destroyed before the view is opened again or destroyed.
//
// Thread-safety: Open, OpenByPatterns and LoadSSTable change the view and
// must not run while anything else uses it; once loaded, the view may be
// read from many threads at once (each thread with its own iterators).
#ifndef FILE_SSTABLE_PUBLIC_MERGED_SSTABLE_H_
#define FILE_SSTABLE_PUBLIC_MERGED_SSTABLE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/scoped_ptr.h"
#include "file/sstable/public/sstable.h"

namespace file {

class MergedSSTable : public SSTable {
 public:
  // The view's sets and tables (defined with the implementation).
  class Impl;

  // An empty view.
  MergedSSTable();
  ~MergedSSTable() override;

  // Value of `key` from the first table, in load order, where it is not
  // empty; empty when no table has one.
  const std::string GetMetaData(const std::string& key) const override;
  // Runs every table's IterMetaData with `callback`, in load order; a false
  // Call ends the current table's items only. The caller keeps `callback`.
  void IterMetaData(MetaDataCallback* callback) const override;
  // Sum of the entry counts of all tables, held at INT_MAX (INT_MIN) when
  // it does not fit in an int; TotalEntryCount gives it exactly.
  int EntryCount() const override;
  // Exact sum of the entry counts of all tables.
  int64 TotalEntryCount() const;
  // New merging iterator on the first entry not less than `key`.
  Iterator* Seek(const std::string& key) const override;
  // As Seek, except that entries equal in key and value come in the load
  // order of their tables, the earlier table first, however the walk has
  // advanced: merging consecutive runs of tables first and their results
  // after gives exactly the entries one merge of all gives.
  Iterator* SeekInLoadOrder(const std::string& key) const;
  // New merging iterator on the last entry, moving backwards (every table
  // must offer reverse iteration). Its SeekKey is fatal.
  Iterator* NewReverseIterator() const override;
  // New merging iterator moving backwards from the last entry within
  // `bound` of `key`: every table positions with its own ReverseSeek.
  // Its SeekKey is fatal.
  Iterator* ReverseSeek(const std::string& key,
                        ReverseBound bound) const override;
  // A walk of the keys k with from <= k < to (`has_to` false: no upper
  // bound) of any table: forwards from Seek(from), or backwards from the
  // last entry below `to` (ReverseSeek, kBelow) or the last entry. The
  // caller stops at the range's far end; the walk may end there on its own:
  // over a key-range set it never opens a shard whose keys all lie outside
  // the range. Caller owns the result.
  static Iterator* NewRangeWalk(const SSTable& table, const std::string& from,
                                const std::string& to, bool has_to,
                                bool reverse);

  // Routes `key` through the sets in ascending set id order; true with
  // *value from the first set that answers.
  bool Lookup(const std::string& key, std::string* value) const override;
  // As Lookup, but tells absence (NotFound) from a table that could not be
  // read (that table's failure).
  file::Status Get(const std::string& key, std::string* value) const override;

  // Forgets everything loaded before, then loads `paths` in order with
  // LoadSSTable. False at the first path that fails (the tables loaded
  // before it stay) and for an empty list.
  bool Open(const std::vector<std::string>& paths, SSTable::Type type,
            bool ignore_bad_files);
  // Open of the files matched by the comma-separated file patterns; a
  // pattern never matches an unfinished table (`*.sstmp`, the temporary
  // file of a build in progress, file::TemporaryFile).
  bool OpenByPatterns(const std::string& patterns, SSTable::Type type,
                      bool ignore_bad_files);
  // Adds the table at `path` to the view. False when the file cannot be
  // opened, is empty, carries damaged or unknown sharding metadata (unless
  // `ignore_bad_files`: then it is iterated but never looked up) or
  // contradicts its set. A second table for an occupied shard is dropped
  // and the result is true.
  bool LoadSSTable(const std::string& path, SSTable::Type type,
                   bool ignore_bad_files);
  // LoadSSTable that says why it returned false in *reason: the open's
  // failure (NotFound, IOError, Corruption, naming the file), or
  // InvalidArgument naming the file for an empty table, damaged or
  // unknown set items and a table that contradicts its set.
  bool LoadSSTable(const std::string& path, SSTable::Type type,
                   bool ignore_bad_files, Status* reason);
  // As LoadSSTable, for a table its caller opened: the view takes it.
  bool AddSSTable(SSTable* table, bool ignore_bad_files, Status* reason);
  // Replaces *paths with the path of every kept table, in load order.
  void GetPaths(std::vector<std::string>* paths) const;
  // Replaces *shards with the set id and the shard id text of every table
  // that GetDroppedPaths names, in its order (the table is no longer held).
  void GetDroppedShards(
      std::vector<std::pair<std::string, std::string> >* shards) const;
  // Replaces *tables with every kept table, in load order; the view owns
  // them. Lets a caller read each table's metadata and counts without
  // opening its file again.
  void GetTables(std::vector<const SSTable*>* tables) const;
  // Replaces *paths with the path of every table dropped since the last
  // Open because its shard was already taken (such a table is neither
  // iterated nor looked up), in load order.
  void GetDroppedPaths(std::vector<std::string>* paths) const;
  // Replaces *set_ids with (path, set id item) of every table loaded
  // since the last Open: the kept ones in load order, then the dropped
  // ones in theirs (empty id: the table carries none). Reads no file, so
  // that a front end can tell the sets of its tables (for instance with
  // ExaminePatternSets) without opening them again.
  void GetSetIds(
      std::vector<std::pair<std::string, std::string> >* set_ids) const;

 private:
  scoped_ptr<Impl> impl_;

  DISALLOW_COPY_AND_ASSIGN(MergedSSTable);
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_MERGED_SSTABLE_H_
