// Test support for the merged view: temporary tables with given metadata
// (written by the independent writer of sstable_test_util.h) and shard sets
// written by hand with the sorted builder, each entry routed with the same
// registered sharding policy the view uses. Header-only; for tests and
// benchmarks.
#ifndef FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_TEST_UTIL_H_

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace sstable {
namespace testing {

typedef std::vector<std::unique_ptr<TempFile> > TempFiles;

// A temporary table of `sorted` entries with user metadata `meta`.
inline std::unique_ptr<TempFile> WriteTable(const Entries& sorted,
                                            const Entries& meta = Entries(),
                                            int codec = kUnCompress,
                                            size_t block_size = 65536) {
  TableOptions opt;
  opt.codec = codec;
  opt.block_size = block_size;
  opt.meta = meta;
  return std::unique_ptr<TempFile>(new TempFile(BuildTable(sorted, opt)));
}

// The four sharding metadata items of shard `id`.
inline Entries ShardMeta(const std::string& set_id, const std::string& policy,
                         const std::string& num_shard,
                         const std::string& shard_id) {
  return {{kSSTableSetID, set_id},
          {kShardPolicy, policy},
          {kShardTotalNum, num_shard},
          {kShardID, shard_id}};
}

// Shard of `key` among `n` under the registered `policy`.
inline int ShardOf(const std::string& policy, int n, const std::string& key) {
  std::unique_ptr<util::ShardingPolicy> p(
      util::ShardingPolicyRegisterer::GetInstanceByName(policy));
  if (p == nullptr) abort();
  p->SetShardingNumber(n);
  return static_cast<int>(p->Shard(key));
}

// Writes `entries` as the `n` shards of set `set_id` with the sorted
// builder and appends the files to *out (shard i at out's old size + i).
// Every shard must receive at least one entry.
inline void WriteShardSet(const Entries& entries, const std::string& set_id,
                          const std::string& policy, int n, TempFiles* out,
                          int codec = kUnCompress, int block_size = 65536) {
  std::unique_ptr<util::ShardingPolicy> p(
      util::ShardingPolicyRegisterer::GetInstanceByName(policy));
  if (p == nullptr) abort();
  p->SetShardingNumber(n);
  std::vector<std::unique_ptr<SingleSSTableBuilder> > builders;
  for (int i = 0; i < n; ++i) {
    out->emplace_back(new TempFile(""));
    SSTableBuildOption option;
    option.SetPath(out->back()->path());
    option.SetCompressionCodec(codec);
    option.SetBlockSize(block_size);
    builders.emplace_back(new SingleSSTableBuilder(option));
    for (const auto& m :
         ShardMeta(set_id, policy, std::to_string(n), std::to_string(i))) {
      builders.back()->AddMetaData(m.first, m.second);
    }
  }
  for (const auto& e : entries) {
    builders[p->Shard(e.first)]->Add(e.first, e.second);
  }
  for (auto& b : builders) {
    if (!b->Flush()) abort();
  }
}

// A table over entries held in memory, for tests that need to see which
// table's bytes an iterator shows or that need a read to fail: from entry
// `fail_at` on, its iterators become done with an IOError status (as an
// on-disk table does at a block it cannot read). Keeps `meta` as its user
// metadata. Not thread-safe beyond the base contract.
class VectorTable : public SSTable {
 public:
  VectorTable(const Entries& sorted, const Entries& meta, int fail_at = -1)
      : entries_(sorted), meta_(meta), fail_at_(fail_at) {}

  const std::string GetMetaData(const std::string& key) const override {
    for (const auto& m : meta_) {
      if (m.first == key) return m.second;
    }
    return std::string();
  }
  int EntryCount() const override { return static_cast<int>(entries_.size()); }
  Iterator* Seek(const std::string& key) const override {
    return new Iter(this, static_cast<int>(ModelLowerBound(entries_, key)), 1);
  }
  Iterator* NewReverseIterator() const override {
    return new Iter(this, static_cast<int>(entries_.size()) - 1, -1);
  }
  // Address of the value bytes of entry i (to tell tables apart).
  const char* value_data(int i) const { return entries_[i].second.data(); }

 private:
  class Iter : public SSTable::Iterator {
   public:
    Iter(const VectorTable* table, int pos, int step)
        : table_(table), pos_(pos), step_(step) {
      Load();
    }
    void Next() override {
      if (done_) return;
      pos_ += step_;
      Load();
    }
    void SeekKey(const std::string& key) override {
      pos_ = static_cast<int>(ModelLowerBound(table_->entries_, key));
      Load();
    }

   private:
    void Load() {
      const int n = static_cast<int>(table_->entries_.size());
      done_ = pos_ < 0 || pos_ >= n;
      if (!done_ && table_->fail_at_ >= 0 && pos_ >= table_->fail_at_) {
        SetError(
            file::Status::IOError("cannot read entry " + std::to_string(pos_)));
        done_ = true;
      }
      if (!done_) {
        SetBorrowed(table_->entries_[pos_].first,
                    table_->entries_[pos_].second);
      }
    }
    const VectorTable* table_;
    int pos_;
    const int step_;
  };

  const Entries entries_;
  const Entries meta_;
  const int fail_at_;
};

// Paths of `files`, in order.
inline std::vector<std::string> Paths(const TempFiles& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f->path());
  return paths;
}

}  // namespace testing
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_MERGED_SSTABLE_TEST_UTIL_H_
