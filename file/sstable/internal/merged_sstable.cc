// Merged view: loading tables into sets by their sharding metadata, and
// routed lookups.

#include "file/sstable/internal/merged_sstable.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file_enumerator.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/merged_iterator.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/published_set_walk.h"
#include "file/sstable/internal/range_iterator.h"
#include "file/sstable/public/types.h"

// Matters only for tables whose set id is empty. When true, the first such table gives their
// common set its policy and shard count (FindOrCreateSet), and the load order stands in for the
// shard id. When false, that set gets no policy, and a lookup asks its tables one by one.
DEFINE_bool(ignore_sstable_setid, false, "If true, ignore sstable's setid");
DEFINE_bool(tolerate_sstable_open_failure, false,
            "whether to tolerate sstable open failure");

namespace file {

namespace {

// One table's answer for `key` in the form of Get: through Lookup (a miss
// is NotFound) or through Get (a read failure is reported).
file::Status AskTable(const SSTable& table, const std::string& key,
                      std::string* value, bool with_status) {
  if (with_status) return table.Get(key, value);
  return table.Lookup(key, value) ? file::Status::OK()
                                  : file::Status::NotFound("key not found");
}

}  // namespace

// ---------------------------------------------------------------- set

SSTableSet::SSTableSet(const std::string& set_id,
                       const std::string& sharding_policy, int num_shard)
    : set_id_(set_id),
      sharding_policy_(sharding_policy),
      num_shard_(num_shard) {
  // Without a policy sharding_man_ stays null and routes_ stays empty. Both are tested later: Find
  // then asks every table, and Place keeps the ordered arrays that this needs.
  if (sharding_policy_.empty()) return;
  sharding_man_.reset(
      util::ShardingPolicyRegisterer::GetInstanceByName(sharding_policy_));
  // Ends the process on an unregistered name. AddTable never gets this far with one, because
  // CheckShardInfo marks the table unknown_policy and no set is made for it.
  CHECK(sharding_man_.get())
      << "Can get inst of sharding_polity named:" << sharding_policy_;
  // A count of 0 or below routes nothing (see RoutedTable).
  sharding_man_->SetShardingNumber(std::max(num_shard_, 0));
  // One slot per shard, null until its table is loaded. disk_routes_ runs parallel to it, and
  // Route fills both at the same index.
  routes_.assign(std::max(num_shard_, 0), nullptr);
  disk_routes_.assign(routes_.size(), nullptr);
}

SSTableSet::~SSTableSet() {}

bool SSTableSet::AddSSTable(SSTable* sstable, const std::string& set_id,
                            const std::string& sharding_policy, int num_shard,
                            int index) {
  std::string fault;
  return AddSSTable(sstable, set_id, sharding_policy, num_shard, index, &fault);
}

// The set keeps the plain pointer and does not own the table; Impl's tables_ does. A refusal
// returns false with the reason in fault and leaves the set unchanged. A set id other than the
// set's own is a caller's error and ends the process.
bool SSTableSet::AddSSTable(SSTable* sstable, const std::string& set_id,
                            const std::string& sharding_policy, int num_shard,
                            int index, std::string* fault) {
  CHECK(set_id == set_id_) << "wrong set id: " << set_id;
  if (set_id.empty()) {
    // Tables without a set id are numbered as they come, so the third gets index 2 and none can
    // collide; their policy, count and index arguments are not looked at. If the set has a policy
    // with 2 shards, that third table is placed but gets no route.
    const int next = static_cast<int>(tables_.size());
    Place(next, sstable);
    // With ignore_sstable_setid the load order is the shard number.
    if (next < static_cast<int>(routes_.size())) Route(next, sstable);
    return true;
  }
  if (sharding_policy != sharding_policy_) {
    LOG(WARNING) << "sharding policy mismatch!";
    *fault = "its sharding policy " + sharding_policy +
             " differs from its set's, " + sharding_policy_;
    return false;
  }
  if (num_shard != num_shard_) {
    LOG(WARNING) << "sharding number mismatch!";
    *fault = "its shard count " + std::to_string(num_shard) +
             " differs from its set's, " + std::to_string(num_shard_);
    return false;
  }
  // AddTable has already dropped duplicates through AlreadyIn, so this guards direct callers:
  // overwriting the slot would leave the earlier table in the ordered arrays.
  if (tables_.count(index) != 0) {
    LOG(WARNING) << "index " << index << " is already in!";
    *fault = "shard " + std::to_string(index) + " of its set is taken";
    return false;
  }
  // With 4 shards, indexes 0 to 3 pass. A count of 0 or below refuses every table. routes_ is
  // empty for a set that has an id but no policy, hence the test before Route.
  if (index >= 0 && index < num_shard_) {
    Place(index, sstable);
    if (!routes_.empty()) Route(index, sstable);
    return true;
  }
  LOG(WARNING) << "index out of range: " << index << "[0, " << num_shard_
               << "]";
  *fault = "its shard id " + std::to_string(index) + " is outside [0, " +
           std::to_string(num_shard_) + ")";
  return false;
}

// Tells AddTable whether to drop a table before taking it in. A differing policy or count is only
// logged here: if the index is free, AddSSTable refuses the table for it later, and if the index
// is taken, the table counts as a duplicate.
bool SSTableSet::AlreadyIn(const std::string& set_id,
                           const std::string& sharding_policy, int num_shard,
                           int index) const {
  CHECK(set_id == set_id_) << "wrong set id: " << set_id;
  // Tables without an id are numbered by load order, so none can repeat another's index.
  if (set_id.empty()) return false;
  if (sharding_policy != sharding_policy_) {
    LOG(WARNING) << "sharding policy mismatch!";
  }
  if (num_shard != num_shard_) LOG(WARNING) << "sharding number mismatch!";
  if (tables_.count(index) == 0) return false;
  LOG(WARNING) << "index " << index << " is already in!";
  return true;
}

// The index must be inside routes_; both callers check that. Each index is routed once, which
// keeps not_on_disk_ an exact count of routed tables that are not OnDiskSSTable.
void SSTableSet::Route(int index, SSTable* sstable) {
  routes_[index] = sstable;
  disk_routes_[index] = dynamic_cast<const sstable::OnDiskSSTable*>(sstable);
  if (disk_routes_[index] == nullptr) ++not_on_disk_;
}

// Hands out pointers into this set, not copies, so the result is good only while the set lives.
RangeShards SSTableSet::WalkShards() const {
  RangeShards shards;
  shards.policy = key_ranges_;
  shards.tables = &routes_;
  // All or nothing: a single routed table of another kind withholds the whole array. When it is
  // given, a null slot therefore means a shard with no table loaded, not a table of the wrong
  // type.
  shards.on_disk = not_on_disk_ == 0 ? &disk_routes_ : nullptr;
  return shards;
}

const SSTable* SSTableSet::RoutedTable(const std::string& key) const {
  // The policies reduce modulo the count: without a positive count there is
  // no shard to go to.
  if (num_shard_ <= 0) return nullptr;
  const uint64 shard = sharding_man_->Shard(key);
  // Null both for a shard number beyond the routes and for a shard whose table was not loaded.
  // Find turns either into NotFound, so a partly loaded set answers for the shards it has.
  return shard < routes_.size() ? routes_[shard] : nullptr;
}

// The first table of a key-range set supplies the split points, and each later one must carry the
// identical item. Returns false if the item is unusable or differs, and the table must then stay
// out of the set.
bool SSTableSet::TakeSplitPoints(const std::string& item,
                                 const std::string& path) {
  util::KeyRangeSharding* ranges =
      dynamic_cast<util::KeyRangeSharding*>(sharding_man_.get());
  // Policies of another kind have no split points, so their tables pass whatever the item holds.
  if (ranges == nullptr) return true;
  // A non-null key_ranges_ doubles as the sign that the points are settled. From then on the raw
  // items are compared, without decoding.
  if (key_ranges_ != nullptr) {
    if (item == split_item_) return true;
    LOG(WARNING) << "split points mismatch! path: " << path;
    return false;
  }
  // The steps below depend on their order: decoding fills points, SetSplitPoints applies them, and
  // only then can Ready be asked. The preset reason is the one logged when decoding itself fails.
  std::vector<std::string> points;
  std::string reason = "malformed item";
  if (!util::KeyRangeSharding::DecodeSplitPoints(item, &points) ||
      !ranges->SetSplitPoints(points, &reason) || !ranges->Ready()) {
    if (reason.empty()) reason = "none for the shard count";
    LOG(WARNING) << "bad split points: " << reason << ", path: " << path;
    return false;
  }
  // Recorded only after every step has passed, so a failed table leaves key_ranges_ null and the
  // next table may still supply the points.
  key_ranges_ = ranges;
  split_item_ = item;
  return true;
}

void SSTableSet::WarnNoPolicy() const {
  // Runs on every lookup; a line that no destination takes is not built
  // (the logging layer decides before formatting).
  LOG(WARNING) << "invalid sharding policy: " << sharding_policy_
               << ", the performance may suffer! (table #: " << tables_.size()
               << ")";
}

// With a policy exactly one table is asked, and a key it lacks is not looked for elsewhere. Only a
// set without a policy pays for the search through all tables.
file::Status SSTableSet::Find(const std::string& key, std::string* value,
                              bool with_status) const {
  if (sharding_man_.get() != nullptr) {
    const SSTable* table = RoutedTable(key);
    if (table == nullptr) return file::Status::NotFound("key not found");
    return AskTable(*table, key, value, with_status);
  }
  WarnNoPolicy();
  return FindInEvery(key, value, with_status);
}

// Asks the tables in index order, skipping those whose filter rules the key out, and keeps the
// smallest value found. Answers "b", "a", "c" give "a"; answers "b", "", "c" give "c", as the
// empty one replaces "b" and then yields to "c". If a read failure ends the search, value may
// already hold an earlier table's answer.
file::Status SSTableSet::FindInEvery(const std::string& key, std::string* value,
                                     bool with_status) const {
  // An empty value also means that nothing is held yet, so it must not keep the caller's old text.
  // Since a stored value can itself be empty, found records the hit separately.
  value->clear();
  bool found = false;
  std::string scratch;
  // Every table is asked for the same key: hash it for the filters once.
  const uint64 key_hash = sstable::BloomFilter::Hash(key);
  // Tables are filtered in runs so that ids can be a fixed array on the stack. 150 tables make
  // runs of 64, 64 and 22.
  const size_t kRun = 64;
  uint32 ids[kRun];
  for (size_t start = 0; start < in_order_.size(); start += kRun) {
    const size_t n = std::min(kRun, in_order_.size() - start);
    // The ids count from the start of the run, because the filter array is passed from
    // &filters_[start]. In the run starting at 128, id 5 is table 133, which is why start is added
    // back when the table is fetched.
    for (size_t j = 0; j < n; ++j) ids[j] = static_cast<uint32>(j);
    const size_t kept = sstable::BloomFilter::KeepMayContain(&filters_[start],
                                                             key_hash, ids, n);
    // KeepMayContain has moved the surviving ids to the front, so only the first kept entries are
    // meaningful.
    for (size_t j = 0; j < kept; ++j) {
      const SSTable& table = *in_order_[start + ids[j]];
      const file::Status s = AskTable(table, key, &scratch, with_status);
      if (s.IsNotFound()) continue;
      // A table that could not answer might have held the smallest value.
      if (!s.ok()) return s;
      // The smallest value wins, but an empty answer gives way to the next.
      if (value->empty() || *value > scratch) value->swap(scratch);
      found = true;
    }
  }
  return found ? file::Status::OK() : file::Status::NotFound("key not found");
}

// Registers the table under its index and, in a set without a policy, also in order_index_,
// in_order_ and filters_. These three are parallel and sorted by index, and FindInEvery relies on
// position i meaning the same table in the last two.
void SSTableSet::Place(int index, SSTable* sstable) {
  tables_[index] = sstable;
  if (sharding_man_ != nullptr) return;  // A lookup goes to one shard.
  // Tables may arrive in any order. With indexes 0, 2, 5 present, index 3 gets position 2, and all
  // three arrays are shifted at that same position.
  const size_t at =
      std::lower_bound(order_index_.begin(), order_index_.end(), index) -
      order_index_.begin();
  order_index_.insert(order_index_.begin() + at, index);
  in_order_.insert(in_order_.begin() + at, sstable);
  filters_.insert(filters_.begin() + at, &sstable::FilterOf(*sstable));
}

bool SSTableSet::Lookup(const std::string& key, std::string* value) const {
  return Find(key, value, false).ok();
}

file::Status SSTableSet::Get(const std::string& key, std::string* value) const {
  return Find(key, value, true);
}

// ---------------------------------------------------------------- Impl

struct MergedSSTable::Impl::ShardInfo {
  // The four texts are kept as the table stores them, beside the parsed numbers: fault messages
  // quote them, and id_text goes into the list of dropped shards.
  std::string set_id;
  std::string policy;
  std::string num_text;
  std::string id_text;
  int num_shard = 0;
  int shard_id = 0;
  // The policy is used by the set but not registered.
  bool unknown_policy = false;
};

MergedSSTable::Impl::Impl() {}

MergedSSTable::Impl::~Impl() {}

void MergedSSTable::Impl::Clear() {
  // The sets hold plain pointers to the tables that tables_ owns, so they go first and never point
  // at destroyed tables.
  sets_.clear();
  tables_.clear();
  dropped_.clear();
  dropped_shards_.clear();
}

// Fills only the texts. num_shard and shard_id stay 0 until CheckShardInfo parses them.
void MergedSSTable::Impl::ReadShardInfo(const SSTable& table, ShardInfo* info) {
  info->set_id = table.GetMetaData(sstable::kSSTableSetID);
  info->policy = table.GetMetaData(sstable::kShardPolicy);
  info->num_text = table.GetMetaData(sstable::kShardTotalNum);
  info->id_text = table.GetMetaData(sstable::kShardID);
  if (info->set_id.empty()) LOG(WARNING) << "sstable with empty set id";
  VLOG(2) << "set_id: " << info->set_id << ", policy: " << info->policy
          << ", num_shard: " << info->num_text
          << ", shard_id: " << info->id_text;
}

// Parses the numbers and judges the set items. Without ignore_bad_files a bad number returns at
// once, as the table will be refused; with it, checking goes on so that info is filled as far as
// possible and fault ends up with the last problem found.
bool MergedSSTable::Impl::CheckShardInfo(const SSTable& table,
                                         bool ignore_bad_files, ShardInfo* info,
                                         std::string* fault) const {
  // Only a table with set id can be bad; a failed conversion leaves the
  // number read from the start of the text.
  const bool has_id = !info->set_id.empty();
  bool good = true;
  // The conversion stands before has_id on purpose: a table without an id still needs its count
  // parsed, because under ignore_sstable_setid that count sizes the set. It just cannot be faulted
  // for it.
  if (!StringToInt(info->num_text, &info->num_shard) && has_id) {
    LOG(WARNING) << "bad num shard: " << info->num_text
                 << ", path: " << table.GetPath();
    *fault = "bad shard count in its set items: " + info->num_text;
    if (!ignore_bad_files) return false;
    good = false;
  }
  if (!StringToInt(info->id_text, &info->shard_id) && has_id) {
    LOG(WARNING) << "bad shard id: " << info->id_text;
    *fault = "bad shard id in its set items: " + info->id_text;
    if (!ignore_bad_files) return false;
    good = false;
  }
  if (PolicyUsed(*info) &&
      !util::ShardingPolicyRegisterer::IsValid(info->policy)) {
    LOG(WARNING) << "unknown sharding policy: " << info->policy
                 << ", path: " << table.GetPath();
    *fault = "unknown sharding policy in its set items: " + info->policy;
    // Kept apart from the return value because AddTable may go on with a bad table, but must not
    // build a set from a name the registry does not know.
    info->unknown_policy = true;
    good = false;
  }
  return good;
}

// Has to run before FindOrCreateSet: an absent entry in sets_ is how the first table without an id
// is recognized.
bool MergedSSTable::Impl::PolicyUsed(const ShardInfo& info) const {
  if (info.policy.empty()) return false;
  if (!info.set_id.empty()) return true;
  // Tables without id: only the first one's policy, and only when the flag
  // gives the set a policy.
  return FLAGS_ignore_sstable_setid && sets_.count(info.set_id) == 0;
}

SSTableSet* MergedSSTable::Impl::FindOrCreateSet(const ShardInfo& info) {
  // Indexing creates the entry if it is missing, so call this only when the set is really wanted;
  // RangeSet counts entries, and PolicyUsed tests for them. An existing set is returned even if
  // this table's policy or count differs, which AddSSTable checks.
  std::unique_ptr<SSTableSet>& set = sets_[info.set_id];
  if (set != nullptr) return set.get();
  if (!info.set_id.empty() || FLAGS_ignore_sstable_setid) {
    set.reset(new SSTableSet(info.set_id, info.policy, info.num_shard));
  } else {
    set.reset(new SSTableSet("", "", 0));
  }
  return set.get();
}

file::Status MergedSSTable::Impl::LoadSSTable(const std::string& path,
                                              SSTable::Type type,
                                              bool ignore_bad_files) {
  std::unique_ptr<SSTable> table;
  // A failed open is returned as it is, whatever ignore_bad_files says; that option concerns the
  // set items of tables that did open.
  const file::Status opened = SSTable::Open(path, type, &table);
  if (!opened.ok()) {
    LOG(ERROR) << "Failed to open sstable:" << path;
    return opened;
  }
  return AddTable(std::move(table), ignore_bad_files);
}

bool MergedSSTable::Impl::AddSSTable(std::unique_ptr<SSTable> table,
                                     bool ignore_bad_files) {
  return AddTable(std::move(table), ignore_bad_files).ok();
}

// Takes ownership of the table. The order is: refuse empty tables, check the set items, drop
// duplicates, keep the table, then enter it into its set for lookups. OK does not imply that the
// table was kept or can be looked up, as a dropped duplicate and a tolerated bad table return OK
// too.
file::Status MergedSSTable::Impl::AddTable(std::unique_ptr<SSTable> table,
                                           bool ignore_bad_files) {
  // A copy, since the messages at the end still need the path after table has been moved from.
  const std::string path = table->GetPath();
  if (table->EntryCount() == 0) {
    LOG(WARNING) << "sstable " << path << " is empty.";
    return file::Status::InvalidArgument(
        path + ": holds no entries (a merged view refuses empty tables)");
  }
  ShardInfo info;
  ReadShardInfo(*table, &info);
  std::string fault;
  const bool good = CheckShardInfo(*table, ignore_bad_files, &info, &fault);
  if (!good && !ignore_bad_files) {
    return file::Status::InvalidArgument(path + ": " + fault);
  }
  // A table naming an unknown policy must not create or join a set.
  SSTableSet* set = info.unknown_policy ? nullptr : FindOrCreateSet(info);
  if (set != nullptr &&
      set->AlreadyIn(info.set_id, info.policy, info.num_shard, info.shard_id)) {
    // The two lists grow together, so entry i of both describes the same table; GetSetIds depends
    // on it. The table itself is destroyed on return.
    dropped_.push_back(path);
    dropped_shards_.emplace_back(info.set_id, info.id_text);
    return file::Status::OK();
  }
  // The plain pointer is needed because the next line moves table away. From then on tables_ owns
  // it, and a later error return leaves it there, iterated but not in its set.
  SSTable* kept = table.get();
  tables_.push_back(std::move(table));
  // A bad table is iterated but never reached by a lookup.
  if (!good) return file::Status::OK();
  // set cannot be null here: only an unknown policy makes it null, and that also makes good false,
  // which has returned already. The split points come before AddSSTable so that a table with other
  // boundaries never gets a route.
  if (!set->TakeSplitPoints(
          kept->GetMetaData(util::KeyRangeSharding::kSplitPointsKey),
          kept->GetPath())) {
    // Then iterated only, as a bad table.
    return ignore_bad_files ? file::Status::OK()
                            : file::Status::InvalidArgument(
                                  path +
                                  ": its key-range split points are "
                                  "damaged or differ from its set's");
  }
  // A refusal here, for another policy or count or a shard id out of range, is reported even with
  // ignore_bad_files.
  if (set->AddSSTable(kept, info.set_id, info.policy, info.num_shard,
                      info.shard_id, &fault)) {
    return file::Status::OK();
  }
  return file::Status::InvalidArgument(path + ": " + fault);
}

// Returns the set if its shards can be walked by key range instead of merged, otherwise null. That
// takes a single set with split points that holds every loaded table. With 4 tables loaded and one
// of them kept for iteration only, the sizes are 3 and 4, and a walk over the set would miss that
// table's entries.
const SSTableSet* MergedSSTable::Impl::RangeSet() const {
  if (sets_.size() != 1) return nullptr;
  const SSTableSet& set = *sets_.begin()->second;
  if (set.KeyRanges() == nullptr || set.size() != tables_.size()) {
    return nullptr;
  }
  return &set;
}

// The iterator is newly allocated and belongs to the caller, as in the other New methods here.
SSTable::Iterator* MergedSSTable::Impl::NewSeek(const std::string& key) const {
  const SSTableSet* set = RangeSet();
  if (set == nullptr) return new MergedIterator(this, key);
  return NewRangeForward(set->WalkShards(), key);
}

SSTable::Iterator* MergedSSTable::Impl::NewReverse() const {
  const SSTableSet* set = RangeSet();
  if (set == nullptr) return new MergedReverseIterator(this);
  return NewRangeReverse(set->WalkShards());
}

// Only the range walk gets both ends. The merging fallback uses just the end it starts from:
// forward ignores to, reverse ignores from, so the caller must stop at the other end itself.
// has_to decides whether to counts at all, so its text is not tested for emptiness.
SSTable::Iterator* MergedSSTable::Impl::NewRangeWalk(const std::string& from,
                                                     const std::string& to,
                                                     bool has_to,
                                                     bool reverse) const {
  const SSTableSet* set = RangeSet();
  if (set == nullptr) {
    if (!reverse) return NewSeek(from);
    return has_to ? NewReverseSeek(to, SSTable::kBelow) : NewReverse();
  }
  return NewRangeWithin(set->WalkShards(), from, to, has_to, reverse);
}

SSTable::Iterator* MergedSSTable::Impl::NewReverseSeek(
    const std::string& key, SSTable::ReverseBound bound) const {
  const SSTableSet* set = RangeSet();
  if (set == nullptr) return new MergedReverseIterator(this, key, bound);
  return NewRangeReverseFrom(set->WalkShards(), key, bound);
}

// Returns the first answer that is not NotFound, so between sets the order of sets_ decides,
// unlike the smallest value rule inside a set. With with_status false, AskSet turns every failure
// into NotFound, so Lookup goes on to later sets where Get stops and reports.
file::Status MergedSSTable::Impl::Find(const std::string& key,
                                       std::string* value,
                                       bool with_status) const {
  VLOG(2) << "Lookup " << key << ", set num: " << sets_.size();
  for (const auto& set : sets_) {
    const file::Status s = with_status ? set.second->Get(key, value)
                                       : AskSet(*set.second, key, value);
    // A set that could not read might have held the key: say so rather
    // than answer from a later set.
    if (!s.IsNotFound()) return s;
  }
  return file::Status::NotFound("key not found");
}

file::Status MergedSSTable::Impl::AskSet(const SSTableSet& set,
                                         const std::string& key,
                                         std::string* value) {
  return set.Lookup(key, value) ? file::Status::OK()
                                : file::Status::NotFound("key not found");
}

bool MergedSSTable::Impl::Lookup(const std::string& key,
                                 std::string* value) const {
  return Find(key, value, false).ok();
}

file::Status MergedSSTable::Impl::Get(const std::string& key,
                                      std::string* value) const {
  return Find(key, value, true);
}

// ---------------------------------------------------------------- view

MergedSSTable::MergedSSTable() : impl_(new Impl) {}

MergedSSTable::~MergedSSTable() {}

// The first table in load order with a non-empty value wins, so an item stored empty counts the
// same as a missing one.
const std::string MergedSSTable::GetMetaData(const std::string& key) const {
  for (const auto& table : impl_->tables()) {
    std::string value = table->GetMetaData(key);
    if (!value.empty()) return value;
  }
  return std::string();
}

void MergedSSTable::IterMetaData(MetaDataCallback* callback) const {
  // Items are not merged: a key present in several tables is reported for each of them.
  for (const auto& table : impl_->tables()) table->IterMetaData(callback);
}

// Clamps instead of wrapping: 3000000000 entries are reported as 2147483647. Use TotalEntryCount
// where the exact sum matters.
int MergedSSTable::EntryCount() const {
  const int64 count = TotalEntryCount();
  if (count > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  if (count < std::numeric_limits<int>::min()) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(count);
}

int64 MergedSSTable::TotalEntryCount() const {
  int64 count = 0;  // 2^31 tables of 2^31 entries fit
  for (const auto& table : impl_->tables()) count += table->EntryCount();
  return count;
}

SSTable::Iterator* MergedSSTable::Seek(const std::string& key) const {
  return impl_->NewSeek(key);
}

SSTable::Iterator* MergedSSTable::SeekInLoadOrder(
    const std::string& key) const {
  // Goes straight to the merge, even for a set that could be walked by range, because only the
  // merging iterator takes the tie rule.
  return new MergedIterator(impl_.get(), key, /*ties_in_load_order=*/true);
}

SSTable::Iterator* MergedSSTable::NewReverseIterator() const {
  return impl_->NewReverse();
}

SSTable::Iterator* MergedSSTable::ReverseSeek(const std::string& key,
                                              ReverseBound bound) const {
  return impl_->NewReverseSeek(key, bound);
}

// Picks the cheapest walk for the kind of table: a merged view decides by its sets, then a
// published set is tried, and a plain table is sought directly. As in Impl's version, the last two
// fallbacks use only the starting end of the range.
SSTable::Iterator* MergedSSTable::NewRangeWalk(const SSTable& table,
                                               const std::string& from,
                                               const std::string& to,
                                               bool has_to, bool reverse) {
  const MergedSSTable* view = dynamic_cast<const MergedSSTable*>(&table);
  if (view != nullptr) {
    return view->impl_->NewRangeWalk(from, to, has_to, reverse);
  }
  // A published set opens only the shards the range meets.
  Iterator* walk = NewPublishedSetWalk(table, from, to, has_to, reverse);
  // Null means that the table is not one this walk handles, not that the range is empty.
  if (walk != nullptr) return walk;
  if (!reverse) return table.Seek(from);
  return has_to ? table.ReverseSeek(to, kBelow) : table.NewReverseIterator();
}

bool MergedSSTable::Lookup(const std::string& key, std::string* value) const {
  return impl_->Lookup(key, value);
}

file::Status MergedSSTable::Get(const std::string& key,
                                std::string* value) const {
  return impl_->Get(key, value);
}

// Replaces whatever was loaded before. It stops at the first path that fails, and the tables
// loaded up to then stay in the view. An empty list of paths gives false.
bool MergedSSTable::Open(const std::vector<std::string>& paths,
                         SSTable::Type type, bool ignore_bad_files) {
  impl_->Clear();
  for (const std::string& path : paths) {
    if (!impl_->LoadSSTable(path, type, ignore_bad_files).ok()) return false;
  }
  VLOG(2) << "loaded " << impl_->tables().size() << " sstables.";
  return !impl_->tables().empty();
}

bool MergedSSTable::OpenByPatterns(const std::string& patterns,
                                   SSTable::Type type, bool ignore_bad_files) {
  // The front ends' rules: an existing file is taken literally, unfinished
  // tables never match.
  std::vector<std::string> paths;
  // Patterns without a match are skipped rather than reported; if none matches, Open sees an empty
  // list and returns false.
  sstable::ExpandTableList(patterns, &paths, sstable::Unmatched::kSkip);
  return Open(paths, type, ignore_bad_files);
}

// Adds to the tables already loaded; only Open clears them.
bool MergedSSTable::LoadSSTable(const std::string& path, SSTable::Type type,
                                bool ignore_bad_files) {
  return impl_->LoadSSTable(path, type, ignore_bad_files).ok();
}

bool MergedSSTable::LoadSSTable(const std::string& path, SSTable::Type type,
                                bool ignore_bad_files, Status* reason) {
  *reason = impl_->LoadSSTable(path, type, ignore_bad_files);
  return reason->ok();
}

// Takes ownership of table in every case, failure included, so the caller must not delete it. A
// duplicate returns true although it has been destroyed, so the pointer should not be used
// afterwards either.
bool MergedSSTable::AddSSTable(SSTable* table, bool ignore_bad_files,
                               Status* reason) {
  *reason = impl_->AddTable(std::unique_ptr<SSTable>(table), ignore_bad_files);
  return reason->ok();
}

// Lists the tables kept, in load order, including those that are only iterated. Dropped duplicates
// are reported by GetDroppedPaths.
void MergedSSTable::GetPaths(std::vector<std::string>* paths) const {
  paths->clear();
  for (const auto& table : impl_->tables()) {
    paths->push_back(table->GetPath());
  }
}

void MergedSSTable::GetDroppedShards(
    std::vector<std::pair<std::string, std::string> >* shards) const {
  *shards = impl_->dropped_shards();
}

// The pointers stay owned by the view and end with it or with the next Open.
void MergedSSTable::GetTables(std::vector<const SSTable*>* tables) const {
  tables->clear();
  for (const auto& table : impl_->tables()) tables->push_back(table.get());
}

void MergedSSTable::GetDroppedPaths(std::vector<std::string>* paths) const {
  *paths = impl_->dropped();
}

void MergedSSTable::GetSetIds(
    std::vector<std::pair<std::string, std::string> >* set_ids) const {
  set_ids->clear();
  for (const auto& table : impl_->tables()) {
    set_ids->emplace_back(table->GetPath(),
                          table->GetMetaData(sstable::kSSTableSetID));
  }
  const std::vector<std::string>& dropped = impl_->dropped();
  // Dropped tables follow the loaded ones. They no longer exist to be asked for metadata, so their
  // set id comes from the pair saved when they were dropped.
  for (size_t i = 0; i < dropped.size(); ++i) {
    set_ids->emplace_back(dropped[i], impl_->dropped_shards()[i].first);
  }
}

}  // namespace file
