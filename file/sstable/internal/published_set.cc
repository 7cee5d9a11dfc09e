// A published shard set opened under its name: the manifest read once,
// each shard file opened (and checked) only when a lookup routes to it or
// a walk needs it. A key-range set is walked shard after shard over the
// set's own tables (range_iterator.h): on-disk shards then read as one
// on-disk iterator, with no layer between the walk and its caller. Other
// sets are walked through a merged view of the shards.

#include "file/sstable/public/published_set.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/string_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/published_set_walk.h"
#include "file/sstable/internal/range_iterator.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace {

// An iterator that is done from the start, with a failure as its status.
class FailedIterator : public SSTable::Iterator {
 public:
  explicit FailedIterator(const Status& status) {
    done_ = true;
    SetError(status);
  }
  void Next() override {}
  void SeekKey(const std::string&) override {}
};

// The policy of `m`, its shard count and parameters set; null with
// *status when it cannot be made.
util::ShardingPolicy* MakePolicy(const SetManifest& m, const std::string& name,
                                 Status* status) {
  std::unique_ptr<util::ShardingPolicy> policy(
      util::ShardingPolicyRegisterer::GetInstanceByName(m.policy));
  if (policy == nullptr) {
    *status =
        Status::Corruption(name + ": unknown sharding policy " + m.policy);
    return nullptr;
  }
  policy->SetShardingNumber(m.shards.size());
  auto* ranges = dynamic_cast<util::KeyRangeSharding*>(policy.get());
  const auto points = m.params.find(util::KeyRangeSharding::kSplitPointsKey);
  if (ranges != nullptr && points != m.params.end()) {
    std::vector<std::string> split;
    std::string reason;
    if (!util::KeyRangeSharding::DecodeSplitPoints(points->second, &split) ||
        !ranges->SetSplitPoints(split, &reason)) {
      *status = Status::Corruption(name + ": bad split points " + reason);
      return nullptr;
    }
  }
  return policy.release();
}

// A shard table the set holds, lent to a walk's view: the view reads
// through it, the set keeps owning the table.
class BorrowedTable : public SSTable {
 public:
  explicit BorrowedTable(const SSTable* table) : table_(table) {}

  const std::string GetMetaData(const std::string& key) const override {
    return table_->GetMetaData(key);
  }
  void IterMetaData(MetaDataCallback* callback) const override {
    table_->IterMetaData(callback);
  }
  int EntryCount() const override { return table_->EntryCount(); }
  Iterator* Seek(const std::string& key) const override {
    return table_->Seek(key);
  }
  Iterator* NewIterator() const override { return table_->NewIterator(); }
  Iterator* NewReverseIterator() const override {
    return table_->NewReverseIterator();
  }
  Iterator* ReverseSeek(const std::string& key,
                        ReverseBound bound) const override {
    return table_->ReverseSeek(key, bound);
  }
  bool Lookup(const std::string& key, std::string* value) const override {
    return table_->Lookup(key, value);
  }
  Status Get(const std::string& key, std::string* value) const override {
    return table_->Get(key, value);
  }

 private:
  const SSTable* const table_;
};

// A walk that owns the view it walks (a view of borrowed shard tables).
class ViewWalk : public SSTable::Iterator {
 public:
  ViewWalk(std::unique_ptr<MergedSSTable> view, SSTable::Iterator* it)
      : view_(std::move(view)), it_(it) {
    Load();
  }
  void Next() override {
    it_->Next();
    Load();
  }
  void SeekKey(const std::string& key) override {
    it_->SeekKey(key);
    Load();
  }

 private:
  // Takes the inner walk's entry, or its end and status.
  void Load() {
    done_ = it_->done();
    if (!it_->status().ok()) SetError(it_->status());
    if (done_) {
      ClearBorrowed();
    } else {
      SetBorrowed(it_->key_piece(), it_->value_piece());
    }
  }

  // The view outlives the walk over it: members go in reverse order.
  const std::unique_ptr<MergedSSTable> view_;
  const std::unique_ptr<SSTable::Iterator> it_;
};

// The shard tables a walk of a key-range set reads, in shard order: the
// set's own tables, null for the shards the walk leaves out.
struct WalkTables {
  std::vector<const SSTable*> tables;
  std::vector<const sstable::OnDiskSSTable*> on_disk;
  bool all_on_disk = true;  // every table in `tables` is an on-disk table
};

class PublishedSetTable : public SSTable {
 public:
  PublishedSetTable(const std::string& name, const SetManifest& manifest,
                    util::ShardingPolicy* policy, Type type,
                    bool ignore_bad_files)
      : name_(name),
        dir_(name.substr(0, name.rfind('/') + 1)),
        manifest_(manifest),
        policy_(policy),
        type_(type),
        ignore_bad_files_(ignore_bad_files),
        ranges_(KeyRanges(manifest, *policy)),
        slots_(manifest.shards.size()) {
    for (auto& slot : slots_) slot.reset(new Slot);
  }

  const std::string GetMetaData(const std::string& key) const override {
    const SSTable* first = FirstShard();
    return first == nullptr ? std::string() : first->GetMetaData(key);
  }
  void IterMetaData(MetaDataCallback* callback) const override {
    const SSTable* first = FirstShard();
    if (first != nullptr) first->IterMetaData(callback);
  }
  int EntryCount() const override {
    return static_cast<int>(std::min<int64>(manifest_.entries(), INT_MAX));
  }
  Iterator* Seek(const std::string& key) const override {
    if (ranges_ != nullptr) {
      const WalkTables* all = AllShards();
      return all == nullptr ? new FailedIterator(all_status_)
                            : NewRangeForward(ShardsOf(*all), key);
    }
    const MergedSSTable* all = All();
    return all == nullptr ? new FailedIterator(all_status_) : all->Seek(key);
  }
  Iterator* NewReverseIterator() const override {
    if (ranges_ != nullptr) {
      const WalkTables* all = AllShards();
      return all == nullptr ? new FailedIterator(all_status_)
                            : NewRangeReverse(ShardsOf(*all));
    }
    const MergedSSTable* all = All();
    return all == nullptr ? new FailedIterator(all_status_)
                          : all->NewReverseIterator();
  }
  Iterator* ReverseSeek(const std::string& key,
                        ReverseBound bound) const override {
    if (ranges_ != nullptr) {
      const WalkTables* all = AllShards();
      return all == nullptr ? new FailedIterator(all_status_)
                            : NewRangeReverseFrom(ShardsOf(*all), key, bound);
    }
    const MergedSSTable* all = All();
    return all == nullptr ? new FailedIterator(all_status_)
                          : all->ReverseSeek(key, bound);
  }
  bool Lookup(const std::string& key, std::string* value) const override {
    return Get(key, value).ok();
  }
  Status Get(const std::string& key, std::string* value) const override {
    const uint64 shard = policy_->Shard(key);
    if (shard >= slots_.size() || manifest_.shards[shard].empty) {
      return Status::NotFound("");
    }
    Status status;
    const SSTable* table = Shard(static_cast<int>(shard), &status);
    if (table == nullptr)
      return ignore_bad_files_ ? Status::NotFound("") : status;
    return table->Get(key, value);
  }

  // MergedSSTable::NewRangeWalk over the shards whose keys meet the range.
  Iterator* RangeWalk(const std::string& from, const std::string& to,
                      bool has_to, bool reverse) const {
    std::vector<int> shards;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (Meets(manifest_.shards[i], from, to, has_to)) {
        shards.push_back(static_cast<int>(i));
      }
    }
    if (ranges_ != nullptr) {
      // The walk keeps its tables alive. The shards whose keys miss the
      // range stay unopened: the walk never enters those past the range's
      // ends by the split points and reads the others as empty.
      auto tables = std::make_shared<WalkTables>();
      const Status status = TablesOf(shards, tables.get());
      if (!status.ok()) return new FailedIterator(status);
      RangeShards walk = ShardsOf(*tables);
      walk.keep = std::move(tables);
      return NewRangeWithin(walk, from, to, has_to, reverse);
    }
    std::unique_ptr<MergedSSTable> view;
    const Status status = ViewOf(shards, &view);
    if (!status.ok()) return new FailedIterator(status);
    Iterator* walk =
        MergedSSTable::NewRangeWalk(*view, from, to, has_to, reverse);
    return new ViewWalk(std::move(view), walk);
  }

  std::vector<std::string> dropped() const {
    std::lock_guard<std::mutex> lock(dropped_mu_);
    return dropped_;
  }

 private:
  struct Slot {
    std::once_flag once;
    std::unique_ptr<SSTable> table;
    Status status;
  };

  // The policy as a key-range policy routing by the manifest's split
  // points, or null when the set is of another policy (or has none).
  static const util::KeyRangeSharding* KeyRanges(
      const SetManifest& m, const util::ShardingPolicy& policy) {
    const auto* ranges = dynamic_cast<const util::KeyRangeSharding*>(&policy);
    if (ranges == nullptr || !ranges->Ready() ||
        m.params.count(util::KeyRangeSharding::kSplitPointsKey) == 0) {
      return nullptr;
    }
    return ranges;
  }

  std::string PathOf(int shard) const {
    return dir_ + manifest_.shards[shard].file;
  }

  // Checks and opens shard `shard` once; null with *status when it is
  // missing, truncated, foreign or unreadable.
  const SSTable* Shard(int shard, Status* status) const {
    Slot* slot = slots_[shard].get();
    std::call_once(slot->once, [this, shard, slot] {
      slot->status = OpenShard(shard, &slot->table);
      if (!slot->status.ok() && ignore_bad_files_) {
        std::lock_guard<std::mutex> lock(dropped_mu_);
        dropped_.push_back(slot->status.message());
      }
    });
    *status = slot->status;
    return slot->table.get();
  }

  Status OpenShard(int shard, std::unique_ptr<SSTable>* table) const {
    const SetManifest::Shard& entry = manifest_.shards[shard];
    const std::string path = PathOf(shard);
    const std::string of =
        StringPrintf("shard %d of version %lld of %s", shard,
                     static_cast<long long>(manifest_.version), name_.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // Not NotFound: a lookup must not take a lost shard for an absent key.
      return Status::IOError(path + ": " + of +
                                 " is gone (its version was removed, or the "
                                 "file was lost)",
                             errno);
    }
    if (st.st_size != entry.size) {
      return Status::Corruption(
          path + StringPrintf(": %lld bytes, not the %lld the manifest lists "
                              "(truncated or replaced)",
                              static_cast<long long>(st.st_size),
                              static_cast<long long>(entry.size)));
    }
    Status status = SSTable::Open(path, type_, table);
    if (!status.ok()) return status;
    if ((*table)->GetMetaData(sstable::kSSTableSetID) !=
            Int64ToString(manifest_.set_id) ||
        (*table)->GetMetaData(sstable::kShardID) != IntToString(shard)) {
      table->reset();
      return Status::Corruption(path + ": not " + of + " (a foreign file)");
    }
    // Lookups and walks route by the manifest's split points: a shard cut
    // at others would be read in the wrong places.
    if (ranges_ != nullptr &&
        (*table)->GetMetaData(util::KeyRangeSharding::kSplitPointsKey) !=
            manifest_.params.at(util::KeyRangeSharding::kSplitPointsKey)) {
      table->reset();
      return Status::Corruption(
          path + ": " + of +
          " is cut at other split points than the manifest's");
    }
    return Status::OK();
  }

  // The first written shard, opened; null when there is none or it fails.
  const SSTable* FirstShard() const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (manifest_.shards[i].empty) continue;
      Status status;
      return Shard(static_cast<int>(i), &status);
    }
    return nullptr;
  }

  // Whether written shard `s` holds a key of [from, to) by its bounds.
  static bool Meets(const SetManifest::Shard& s, const std::string& from,
                    const std::string& to, bool has_to) {
    if (s.empty || (has_to && to <= from)) return false;
    return s.last_key >= from && (!has_to || s.first_key < to);
  }

  // The shards `shards` (written ones, ascending), opened and checked, as
  // one merged view of the set's own tables (each file opened once); the
  // first shard that fails unless ignore_bad_files drops it.
  Status ViewOf(const std::vector<int>& shards,
                std::unique_ptr<MergedSSTable>* view) const {
    view->reset(new MergedSSTable);
    return EachShard(shards, [&view](int, const SSTable* table) {
      Status reason;
      if ((*view)->AddSSTable(new BorrowedTable(table), false, &reason)) {
        return Status::OK();
      }
      return reason;
    });
  }

  // The shards `shards` (written ones, ascending), opened and checked, as
  // the tables of a key-range walk; the first shard that fails unless
  // ignore_bad_files drops it (it then reads as empty).
  Status TablesOf(const std::vector<int>& shards, WalkTables* walk) const {
    walk->tables.assign(slots_.size(), nullptr);
    walk->on_disk.assign(slots_.size(), nullptr);
    return EachShard(shards, [walk](int shard, const SSTable* table) {
      walk->tables[shard] = table;
      walk->on_disk[shard] = dynamic_cast<const sstable::OnDiskSSTable*>(table);
      if (walk->on_disk[shard] == nullptr) walk->all_on_disk = false;
      return Status::OK();
    });
  }

  // Opens and checks the shards `shards` in turn and hands each to `take`;
  // the first failure (of a shard, unless ignore_bad_files drops it, or of
  // `take`).
  template <typename Take>
  Status EachShard(const std::vector<int>& shards, Take take) const {
    for (int shard : shards) {
      Status status;
      const SSTable* table = Shard(shard, &status);
      if (table == nullptr) {
        if (ignore_bad_files_) continue;
        return status;
      }
      status = take(shard, table);
      if (!status.ok()) return status;
    }
    return Status::OK();
  }

  // `walk` as the shards of a key-range walk.
  RangeShards ShardsOf(const WalkTables& walk) const {
    RangeShards shards;
    shards.policy = ranges_;
    shards.tables = &walk.tables;
    shards.on_disk = walk.all_on_disk ? &walk.on_disk : nullptr;
    return shards;
  }

  // Every written shard, checked, as the tables of key-range walks.
  const WalkTables* AllShards() const {
    std::call_once(all_once_, [this] {
      std::unique_ptr<WalkTables> tables(new WalkTables);
      all_status_ = TablesOf(WrittenShards(), tables.get());
      if (all_status_.ok()) all_shards_ = std::move(tables);
    });
    return all_shards_.get();
  }

  // The written shards, ascending.
  std::vector<int> WrittenShards() const {
    std::vector<int> shards;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!manifest_.shards[i].empty) shards.push_back(static_cast<int>(i));
    }
    return shards;
  }

  // Every written shard, checked, as one merged view for walks.
  const MergedSSTable* All() const {
    std::call_once(all_once_, [this] {
      std::unique_ptr<MergedSSTable> view;
      all_status_ = ViewOf(WrittenShards(), &view);
      if (all_status_.ok()) all_ = std::move(view);
    });
    return all_.get();
  }

  const std::string name_;
  const std::string dir_;
  const SetManifest manifest_;
  const std::unique_ptr<util::ShardingPolicy> policy_;
  const Type type_;
  const bool ignore_bad_files_;
  // policy_ as a key-range policy (see KeyRanges), or null.
  const util::KeyRangeSharding* const ranges_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // Every written shard for walks of the whole set, made once: a key-range
  // set's tables, or a merged view of another set; all_status_ when that
  // fails.
  mutable std::once_flag all_once_;
  mutable std::unique_ptr<WalkTables> all_shards_;
  mutable std::unique_ptr<MergedSSTable> all_;
  mutable Status all_status_;
  mutable std::mutex dropped_mu_;
  mutable std::vector<std::string> dropped_;
};

}  // namespace

Status OpenPublishedSet(const std::string& name, SSTable::Type type,
                        bool ignore_bad_files,
                        std::unique_ptr<SSTable>* table) {
  std::unique_ptr<SSTable> manifest;
  const Status status = SSTable::Open(name, SSTable::ON_DISK, &manifest);
  if (!status.ok()) return status;
  return OpenPublishedSet(std::move(manifest), type, ignore_bad_files, table);
}

Status OpenPublishedSet(std::unique_ptr<SSTable> manifest_table,
                        SSTable::Type type, bool ignore_bad_files,
                        std::unique_ptr<SSTable>* table) {
  const std::string name = manifest_table->GetPath();
  SetManifest manifest;
  Status status = ReadSetManifest(*manifest_table, &manifest);
  manifest_table.reset();
  if (!status.ok()) return status;
  util::ShardingPolicy* policy = MakePolicy(manifest, name, &status);
  if (policy == nullptr) return status;
  table->reset(
      new PublishedSetTable(name, manifest, policy, type, ignore_bad_files));
  return Status::OK();
}

SSTable::Iterator* NewPublishedSetWalk(const SSTable& table,
                                       const std::string& from,
                                       const std::string& to, bool has_to,
                                       bool reverse) {
  const auto* set = dynamic_cast<const PublishedSetTable*>(&table);
  return set == nullptr ? nullptr : set->RangeWalk(from, to, has_to, reverse);
}

std::vector<std::string> DroppedShardFiles(const SSTable& table) {
  const auto* set = dynamic_cast<const PublishedSetTable*>(&table);
  return set == nullptr ? std::vector<std::string>() : set->dropped();
}

}  // namespace file
