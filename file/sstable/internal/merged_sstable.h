// The state behind file::MergedSSTable: every kept table in load order, and
// the tables grouped into file::SSTableSets by set id.
//
// SSTableSet: the tables of one set id, keyed by shard id, with the set's
// sharding policy (when it names one) to route a key to its one shard. The
// set of tables without set id numbers its tables in load order and, having
// no policy, asks all of them on every lookup (the smallest value wins).
//
// Ownership: MergedSSTable::Impl owns every table and every set; a set only
// refers to tables. Thread-safety: loading changes the state and needs
// exclusive use; once loaded, Lookup and Get run on many threads at once
// (they only read the maps and call the tables' own thread-safe lookups).
#ifndef FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_H_
#define FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_H_

#include <gflags/gflags.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/sstable/internal/range_iterator.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

DECLARE_bool(ignore_sstable_setid);
DECLARE_bool(tolerate_sstable_open_failure);

namespace file {

class SSTableSet {
 public:
  // Stores the three values; a non-empty `sharding_policy` must be a
  // registered policy name (fatal otherwise: callers check it first).
  SSTableSet(const std::string& set_id, const std::string& sharding_policy,
             int num_shard);
  ~SSTableSet();

  // Places `sstable` (not owned) under shard `index`, or under the next
  // number for the set without id. False (one WARNING) when policy or shard
  // count differ from the set's or the shard is taken or out of range.
  // REQUIRES: set_id is this set's id.
  bool AddSSTable(SSTable* sstable, const std::string& set_id,
                  const std::string& sharding_policy, int num_shard, int index);
  // AddSSTable that says why it returned false in *fault.
  bool AddSSTable(SSTable* sstable, const std::string& set_id,
                  const std::string& sharding_policy, int num_shard, int index,
                  std::string* fault);
  // True (WARNING "index I is already in!") when shard `index` of a set
  // with an id is taken; warns about a differing policy or shard count.
  // REQUIRES: set_id is this set's id.
  bool AlreadyIn(const std::string& set_id, const std::string& sharding_policy,
                 int num_shard, int index) const;
  // True with *value when the set holds `key`: the routed shard's answer,
  // or the smallest value (an empty value taking over) without a policy.
  bool Lookup(const std::string& key, std::string* value) const;
  // As Lookup, telling absence (NotFound) from a failed read.
  file::Status Get(const std::string& key, std::string* value) const;

  // Key-range sets: takes the split points of the set's first table (the
  // item util::KeyRangeSharding::kSplitPointsKey) on the first call; on
  // later calls checks that a table carries the same ones. False (WARNING
  // "bad split points: ..." or "split points mismatch!") otherwise. True
  // for a set of another policy.
  bool TakeSplitPoints(const std::string& item, const std::string& path);
  // The set's key-range policy with its split points, or null when the set
  // routes otherwise.
  const util::KeyRangeSharding* KeyRanges() const { return key_ranges_; }
  // The table of every shard in shard order (null where none was added);
  // empty without a policy.
  const std::vector<const SSTable*>& routes() const { return routes_; }
  // The shards as the walks of a key-range set take them (see
  // RangeShards): the policy, routes() and, when every table placed under
  // a shard is an on-disk table, the same tables as on-disk tables.
  RangeShards WalkShards() const;
  // Tables placed in the set.
  size_t size() const { return tables_.size(); }

 private:
  // Lookup (with_status false: tables asked with Lookup) or Get.
  file::Status Find(const std::string& key, std::string* value,
                    bool with_status) const;
  // The one table that can hold `key` under the policy, or null.
  const SSTable* RoutedTable(const std::string& key) const;
  // WARNING "invalid sharding policy: ..." (every lookup without policy).
  void WarnNoPolicy() const;
  // Find without a policy: every table whose filter does not rule `key`
  // out is asked, in shard order.
  file::Status FindInEvery(const std::string& key, std::string* value,
                           bool with_status) const;
  // Records `sstable` as shard `index` in tables_ and, without a policy,
  // in the shard-ordered vectors.
  void Place(int index, SSTable* sstable);
  // Records `sstable` as the route of shard `index`.
  void Route(int index, SSTable* sstable);

  const std::string set_id_;
  const std::string sharding_policy_;
  int num_shard_;
  std::map<int, SSTable*> tables_;
  // With a policy: the table of each shard (null where none was added),
  // so that routing a key costs one index instead of a walk of the map.
  std::vector<const SSTable*> routes_;
  // routes_ as on-disk tables (null where a route is null or of another
  // kind), and the number of routes of another kind.
  std::vector<const sstable::OnDiskSSTable*> disk_routes_;
  int not_on_disk_ = 0;
  // Without a policy, the tables of tables_ in shard order, their shard
  // numbers and their filters, side by side: a lookup tests the filters of
  // a run of tables at once (sstable::BloomFilter::KeepMayContain) over
  // contiguous arrays instead of the map and each table's filter.
  std::vector<const SSTable*> in_order_;
  std::vector<int> order_index_;
  std::vector<const sstable::BloomFilter*> filters_;
  std::unique_ptr<util::ShardingPolicy> sharding_man_;
  // sharding_man_ as a key-range policy once its split points are taken.
  const util::KeyRangeSharding* key_ranges_ = nullptr;
  std::string split_item_;  // the item those split points came from

  DISALLOW_COPY_AND_ASSIGN(SSTableSet);
};

class MergedSSTable::Impl {
 public:
  Impl();
  ~Impl();

  // Destroys all sets and tables.
  void Clear();
  // MergedSSTable::LoadSSTable with its reason.
  file::Status LoadSSTable(const std::string& path, SSTable::Type type,
                           bool ignore_bad_files);
  // The steps of LoadSSTable after the file was opened: takes `table`
  // (dropped unless kept) and places it by its metadata; the reason
  // (InvalidArgument naming the table) when it is refused.
  file::Status AddTable(std::unique_ptr<SSTable> table, bool ignore_bad_files);
  // AddTable(...).ok().
  bool AddSSTable(std::unique_ptr<SSTable> table, bool ignore_bad_files);
  bool Lookup(const std::string& key, std::string* value) const;
  file::Status Get(const std::string& key, std::string* value) const;

  // Every kept table, in load order.
  const std::vector<std::unique_ptr<SSTable> >& tables() const {
    return tables_;
  }
  size_t set_count() const { return sets_.size(); }
  // The one set of the view when it is a key-range set holding every
  // table of the view, whose shards are then walked in order without a
  // merge; else null.
  const SSTableSet* RangeSet() const;
  // The view's iterators: walks of the range set, or merges of all tables.
  SSTable::Iterator* NewSeek(const std::string& key) const;
  SSTable::Iterator* NewReverse() const;
  SSTable::Iterator* NewReverseSeek(const std::string& key,
                                    SSTable::ReverseBound bound) const;
  // MergedSSTable::NewRangeWalk over this view.
  SSTable::Iterator* NewRangeWalk(const std::string& from,
                                  const std::string& to, bool has_to,
                                  bool reverse) const;

  // The path of every table dropped since Clear because its shard was
  // taken, in load order.
  const std::vector<std::string>& dropped() const { return dropped_; }
  // The set id and shard id text of each dropped table, in that order.
  const std::vector<std::pair<std::string, std::string> >& dropped_shards()
      const {
    return dropped_shards_;
  }

 private:
  // The sharding metadata of one table, as read and converted.
  struct ShardInfo;

  // Reads the four metadata items of `table`.
  static void ReadShardInfo(const SSTable& table, ShardInfo* info);
  // Converts the numbers and checks the policy name; false when the table
  // is bad (with its WARNING line and the last fault in *fault). Without
  // `ignore_bad_files` it stops at the first fault.
  bool CheckShardInfo(const SSTable& table, bool ignore_bad_files,
                      ShardInfo* info, std::string* fault) const;
  // Whether the table's policy name would be used by its set.
  bool PolicyUsed(const ShardInfo& info) const;
  // The set for info.set_id, created when there is none.
  SSTableSet* FindOrCreateSet(const ShardInfo& info);
  // Lookup (with_status false) or Get over the sets in set id order.
  file::Status Find(const std::string& key, std::string* value,
                    bool with_status) const;
  static file::Status AskSet(const SSTableSet& set, const std::string& key,
                             std::string* value);

  std::map<std::string, std::unique_ptr<SSTableSet> > sets_;
  std::vector<std::unique_ptr<SSTable> > tables_;
  std::vector<std::string> dropped_;
  std::vector<std::pair<std::string, std::string> > dropped_shards_;

  DISALLOW_COPY_AND_ASSIGN(Impl);
};

}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_H_
