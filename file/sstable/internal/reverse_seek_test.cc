// ReverseSeek of every single-file table kind (on-disk, mapped, Hadoop,
// in-memory) against a sorted model over a table of cases: codec x block
// size x key mix (duplicates straddling blocks, binary keys), with keys
// before the first, after the last, between, equal to and prefixes of the
// table's keys, for both bounds. A table whose upper blocks are damaged
// shows that a seek reads only the blocks it lands in.

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/on_hadoop_sstable.h"
#include "file/sstable/internal/sstable_impl.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::ModelLowerBound;
using testing::TableLayout;
using testing::TableOptions;
using testing::TempFile;

typedef std::pair<std::string, std::string> Entry;

enum KeyMix { kUnique, kDuplicates, kBinary };

// Entries sorted by key, values of one key in the order they were added.
Entries MakeEntries(KeyMix mix) {
  Entries e;
  std::mt19937 rng(static_cast<unsigned>(mix) + 11);
  for (int i = 0; i < 200; ++i) {
    std::string key;
    if (mix == kBinary) {
      key.assign(1 + rng() % 6, '\0');
      for (char& c : key) c = "\0\1a\xff"[rng() % 4];
    } else {
      char k[16];
      snprintf(k, sizeof(k), "k%04d", mix == kUnique ? i * 2 : i / 4);
      key = k;
    }
    const int copies = mix == kDuplicates ? 1 + static_cast<int>(rng() % 3) : 1;
    for (int r = 0; r < copies; ++r) {
      e.emplace_back(key, std::string(rng() % 30, 'v') + std::to_string(i) +
                              "." + std::to_string(r));
    }
  }
  std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
    return a.first < b.first;
  });
  return e;
}

// Every key, its neighbours in byte order, its prefixes, and keys outside
// the table's range.
std::vector<std::string> Probes(const Entries& e) {
  std::vector<std::string> p = {
      "", std::string("\0", 1), "\xff\xff\xff\xff", "zzzz", "a", "k"};
  for (const Entry& kv : e) {
    p.push_back(kv.first);
    p.push_back(kv.first + std::string("\0", 1));
    if (!kv.first.empty()) {
      p.push_back(kv.first.substr(0, kv.first.size() - 1));
      std::string below = kv.first;
      --below.back();
      p.push_back(below);
    }
  }
  return p;
}

// Index of the entry a reverse seek starts on, or -1 for a done iterator.
int ModelStart(const Entries& e, const std::string& key,
               SSTable::ReverseBound bound) {
  auto less = [](const Entry& a, const std::string& k) { return a.first < k; };
  auto greater = [](const std::string& k, const Entry& a) {
    return k < a.first;
  };
  const auto end = bound == SSTable::kBelow
                       ? std::lower_bound(e.begin(), e.end(), key, less)
                       : std::upper_bound(e.begin(), e.end(), key, greater);
  return static_cast<int>(end - e.begin()) - 1;
}

// Reads up to `max` entries of `it`, then checks that it is done exactly
// when the walk has reached its end.
Entries Take(SSTable::Iterator* it, size_t max) {
  Entries out;
  for (; !it->done() && out.size() < max; it->Next()) {
    out.emplace_back(it->key(), it->value_piece().as_string());
  }
  return out;
}

Entries ModelTake(const Entries& e, int start, size_t max) {
  Entries out;
  for (int i = start; i >= 0 && out.size() < max; --i) out.push_back(e[i]);
  return out;
}

// A Hadoop table over a path (nothing in the library opens one).
class HadoopTable : public OnHadoopSSTable {
 public:
  // What SSTable::Open does: open the file, then Init.
  bool Load(const std::string& path) {
    if (!impl_->LoadFile(path)) return false;
    Init();
    return true;
  }
};

// The kinds, opened over one file.
enum Kind { kOnDisk, kMapped, kHadoop, kInMemory };
const Kind kKinds[] = {kOnDisk, kMapped, kHadoop, kInMemory};

std::unique_ptr<SSTable> OpenKind(Kind kind, const std::string& path) {
  if (kind == kHadoop) {
    std::unique_ptr<HadoopTable> t(new HadoopTable);
    if (!t->Load(path)) return nullptr;
    return t;
  }
  static const SSTable::Type kTypes[] = {SSTable::ON_DISK,
                                         SSTable::ON_DISK_MAPPED,
                                         SSTable::ON_DISK, SSTable::IN_MEMORY};
  return std::unique_ptr<SSTable>(SSTable::Open(path, kTypes[kind]));
}

// Codec, block size, key mix.
typedef std::tuple<int, size_t, KeyMix> Case;

class ReverseSeekModelTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    entries_ = MakeEntries(std::get<2>(GetParam()));
    TableOptions opt;
    opt.codec = std::get<0>(GetParam());
    opt.block_size = std::get<1>(GetParam());
    file_.reset(new TempFile(testing::BuildTable(entries_, opt)));
  }

  Entries entries_;
  scoped_ptr<TempFile> file_;
};

TEST_P(ReverseSeekModelTest, EveryKindAgreesWithModel) {
  const std::vector<std::string> probes = Probes(entries_);
  for (Kind kind : kKinds) {
    std::unique_ptr<SSTable> t = OpenKind(kind, file_->path());
    ASSERT_TRUE(t != nullptr) << kind;
    for (const std::string& probe : probes) {
      for (SSTable::ReverseBound bound :
           {SSTable::kBelow, SSTable::kAtOrBelow}) {
        const int start = ModelStart(entries_, probe, bound);
        std::unique_ptr<SSTable::Iterator> it(t->ReverseSeek(probe, bound));
        ASSERT_EQ(ModelTake(entries_, start, 4), Take(it.get(), 4))
            << "kind " << kind << " bound " << bound << " probe " << probe;
        EXPECT_EQ(start < 4, it->done());
        EXPECT_TRUE(it->status().ok()) << it->status().ToString();
      }
    }
    // Whole walks from a few places, to the first entry.
    for (const std::string& probe :
         {entries_[entries_.size() / 2].first, entries_.back().first,
          std::string("\xff\xff\xff\xff")}) {
      std::unique_ptr<SSTable::Iterator> it(
          t->ReverseSeek(probe, SSTable::kAtOrBelow));
      const int start = ModelStart(entries_, probe, SSTable::kAtOrBelow);
      EXPECT_EQ(ModelTake(entries_, start, entries_.size()),
                Take(it.get(), entries_.size()));
      EXPECT_TRUE(it->done());
      it->Next();
      EXPECT_TRUE(it->done());
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kCodecs[] = {"lzo", "zlib", "none", "gzip",
                                        "snappy"};
  static const char* const kMixes[] = {"unique", "dups", "binary"};
  return std::string(kCodecs[std::get<0>(info.param)]) + "_b" +
         std::to_string(std::get<1>(info.param)) + "_" +
         kMixes[std::get<2>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ReverseSeekModelTest,
    ::testing::Combine(::testing::Values(0, 1, 2, 3, 4),
                       ::testing::Values(size_t{1}, size_t{200}, size_t{65536}),
                       ::testing::Values(kUnique, kDuplicates, kBinary)),
    CaseName);

// An empty table (the builder writes one empty block for it): every
// reverse seek is done at once, with status OK.
TEST(ReverseSeekTest, TableWithoutEntries) {
  TempFile f("");
  SSTableBuildOption option;
  option.SetPath(f.path());
  {
    UnsortedSSTableBuilder builder(option);
    ASSERT_TRUE(builder.Flush());
  }
  ::testing::internal::CaptureStderr();
  for (Kind kind : kKinds) {
    std::unique_ptr<SSTable> t = OpenKind(kind, f.path());
    ASSERT_TRUE(t != nullptr) << kind;
    std::unique_ptr<SSTable::Iterator> it(
        t->ReverseSeek("k", SSTable::kAtOrBelow));
    EXPECT_TRUE(it->done());
    EXPECT_TRUE(it->status().ok());
  }
  ::testing::internal::GetCapturedStderr();
}

// k000..k099, one per block, with every block from 60 on damaged: a seek
// below k060 must not touch them (a walk from the last entry fails at
// once), and one that lands in them reports the failure.
class DamagedTopTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 100; ++i) {
      char k[8];
      snprintf(k, sizeof(k), "k%03d", i);
      entries_.emplace_back(k, std::string("v") + k);
    }
    TableOptions opt;
    opt.codec = GetParam();
    opt.block_size = 1;
    TableLayout layout;
    std::string file = testing::BuildTable(entries_, opt, &layout);
    ASSERT_EQ(100u, layout.block_offsets.size());
    for (int b = 60; b < 100; ++b) {
      // The magic when stored as is, the coded payload otherwise.
      const size_t at = layout.block_offsets[b] + (GetParam() == 2 ? 0 : 8);
      for (size_t i = at; i < at + 6; ++i) file[i] = static_cast<char>(0xA5);
    }
    file_.reset(new TempFile(file));
  }

  // Checks seeks of `t` (whose entries below k060 are `model`).
  void CheckSeeks(const SSTable& t, const Entries& model) {
    for (const char* probe : {"k059", "k060", "k0595", "k030", "k000", "a"}) {
      for (SSTable::ReverseBound bound :
           {SSTable::kBelow, SSTable::kAtOrBelow}) {
        if (bound == SSTable::kAtOrBelow && std::string(probe) == "k060") {
          continue;
        }
        std::unique_ptr<SSTable::Iterator> it(t.ReverseSeek(probe, bound));
        const int start = ModelStart(model, probe, bound);
        EXPECT_EQ(ModelTake(model, start, model.size()),
                  Take(it.get(), model.size()))
            << probe << " " << bound;
        EXPECT_TRUE(it->status().ok()) << it->status().ToString();
      }
    }
    std::unique_ptr<SSTable::Iterator> into(
        t.ReverseSeek("k070", SSTable::kBelow));
    EXPECT_FALSE(into->status().ok());
  }

  Entries entries_;
  scoped_ptr<TempFile> file_;
};

TEST_P(DamagedTopTest, SeekReadsOnlyTheBlocksItLandsIn) {
  ::testing::internal::CaptureStderr();
  const Entries below(entries_.begin(), entries_.begin() + 60);
  for (Kind kind : {kOnDisk, kMapped, kHadoop}) {
    std::unique_ptr<SSTable> t = OpenKind(kind, file_->path());
    ASSERT_TRUE(t != nullptr);
    CheckSeeks(*t, below);
  }
  // A merged view of it and of a healthy table with one key between each
  // of its keys: every table seeks on its own.
  Entries other, merged = below;
  for (int i = 0; i < 100; ++i) {
    char k[8];
    snprintf(k, sizeof(k), "k%03d5", i);
    other.emplace_back(k, "o");
    if (i < 60) merged.emplace_back(k, "o");
  }
  std::sort(merged.begin(), merged.end());
  TempFile healthy(testing::BuildTable(other, TableOptions()));
  MergedSSTable view;
  ASSERT_TRUE(
      view.Open({file_->path(), healthy.path()}, SSTable::ON_DISK, false));
  CheckSeeks(view, merged);
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Codecs, DamagedTopTest,
                         ::testing::Values(0, 1, 2, 3, 4));

// The table of `layout` (`file`, every block from offset 0, the data
// index last before the trailer) with the data index naming `first_keys`.
std::string WithIndexKeys(const std::string& file, const TableLayout& layout,
                          const std::vector<std::string>& first_keys) {
  std::string index = "IDXBLK)+";
  const size_t blocks = layout.block_offsets.size();
  for (size_t b = 0; b < blocks; ++b) {
    const int64_t end =
        b + 1 < blocks ? layout.block_offsets[b + 1] : layout.file_info_offset;
    testing::PutInt64(&index, layout.block_offsets[b]);
    testing::PutInt32(&index,
                      static_cast<uint32_t>(end - layout.block_offsets[b]));
    testing::PutVint(&index, static_cast<int32_t>(first_keys[b].size()));
    index += first_keys[b];
  }
  return file.substr(0, layout.data_index_offset) + index +
         file.substr(file.size() - 60);
}

// A damaged index whose key of a block is below the block's real first key
// (still in order, so the table opens): just above the previous block's
// last key, or below even that, just above the previous block's first key.
// The index search then lands a block too far; a reverse seek still starts
// on the right entry, whatever the bound, with every kind that reads the
// index.
TEST(ReverseSeekTest, IndexKeyBelowItsBlocksFirstKey) {
  Entries e;
  for (int i = 0; i < 40; ++i) {
    char k[8];
    snprintf(k, sizeof(k), "k%03d", i);
    e.emplace_back(k, std::string("v") + k);
    if (i % 3 == 0) e.emplace_back(k, std::string("w") + k);  // duplicates
  }
  TableOptions opt;
  opt.block_size = 40;  // two or three entries a block
  TableLayout layout;
  const std::string file = testing::BuildTable(e, opt, &layout);
  ASSERT_GT(layout.block_offsets.size(), 10u);
  // The last key of each block, from the entries before the next one.
  std::vector<std::string> last(layout.first_keys.size());
  for (size_t b = 0; b + 1 < layout.first_keys.size(); ++b) {
    last[b] = e[ModelLowerBound(e, layout.first_keys[b + 1]) - 1].first;
  }
  for (bool below_previous : {false, true}) {
    std::vector<std::string> keys = layout.first_keys;
    for (size_t b = 1; b < keys.size(); ++b) {
      keys[b] = (below_previous ? layout.first_keys[b - 1] : last[b - 1]) +
                std::string("\1", 1);
    }
    TempFile damaged(WithIndexKeys(file, layout, keys));
    for (Kind kind : {kOnDisk, kMapped, kHadoop}) {
      std::unique_ptr<SSTable> t = OpenKind(kind, damaged.path());
      ASSERT_TRUE(t != nullptr) << kind;
      for (const std::string& probe : Probes(e)) {
        for (SSTable::ReverseBound bound :
             {SSTable::kBelow, SSTable::kAtOrBelow}) {
          const int start = ModelStart(e, probe, bound);
          std::unique_ptr<SSTable::Iterator> it(t->ReverseSeek(probe, bound));
          ASSERT_EQ(ModelTake(e, start, 3), Take(it.get(), 3))
              << "kind " << kind << " below_previous " << below_previous
              << " bound " << bound << " probe " << probe;
          EXPECT_TRUE(it->status().ok()) << it->status().ToString();
        }
      }
    }
  }
}

// A table kind that offers only a reverse iterator: ReverseSeek takes the
// base class's walk down from the last entry, which honours both bounds
// (kAtOrBelow keeps every entry of the key itself).
class ReverseOnlyTable : public SSTable {
 public:
  explicit ReverseOnlyTable(const Entries& sorted) : entries_(sorted) {}
  Iterator* Seek(const std::string& key) const override {
    return new Iter(entries_, static_cast<int>(ModelLowerBound(entries_, key)),
                    1);
  }
  Iterator* NewReverseIterator() const override {
    return new Iter(entries_, static_cast<int>(entries_.size()) - 1, -1);
  }

 private:
  class Iter : public SSTable::Iterator {
   public:
    Iter(const Entries& e, int pos, int step) : e_(e), pos_(pos), step_(step) {
      Load();
    }
    void Next() override {
      if (done_) return;
      pos_ += step_;
      Load();
    }
    void SeekKey(const std::string& key) override {
      pos_ = static_cast<int>(ModelLowerBound(e_, key));
      Load();
    }

   private:
    void Load() {
      done_ = pos_ < 0 || pos_ >= static_cast<int>(e_.size());
      if (!done_) SetBorrowed(e_[pos_].first, e_[pos_].second);
    }
    const Entries& e_;
    int pos_;
    const int step_;
  };

  const Entries entries_;
};

TEST(ReverseSeekTest, BaseClassWalkHonoursTheBound) {
  for (KeyMix mix : {kUnique, kDuplicates, kBinary}) {
    const Entries e = MakeEntries(mix);
    ReverseOnlyTable t(e);
    for (const std::string& probe : Probes(e)) {
      for (SSTable::ReverseBound bound :
           {SSTable::kBelow, SSTable::kAtOrBelow}) {
        const int start = ModelStart(e, probe, bound);
        std::unique_ptr<SSTable::Iterator> it(t.ReverseSeek(probe, bound));
        ASSERT_EQ(ModelTake(e, start, 5), Take(it.get(), 5))
            << "mix " << mix << " bound " << bound << " probe " << probe;
      }
    }
  }
}

// The iterators of ReverseSeek cannot be positioned again, as those of
// NewReverseIterator; NewReverseIterator stays unsupported in memory.
TEST(ReverseSeekDeathTest, SeekKeyIsFatal) {
  TempFile f(testing::BuildTable({{"a", "1"}, {"b", "2"}}, TableOptions()));
  for (Kind kind : kKinds) {
    std::unique_ptr<SSTable> t = OpenKind(kind, f.path());
    ASSERT_TRUE(t != nullptr);
    std::unique_ptr<SSTable::Iterator> it(t->ReverseSeek("b", SSTable::kBelow));
    EXPECT_EQ("a", it->key());
    EXPECT_DEATH(it->SeekKey("a"), "Not supported!");
  }
  std::unique_ptr<SSTable> m = OpenKind(kInMemory, f.path());
  EXPECT_DEATH(m->NewReverseIterator(), "NewReverseIterator not supported!");
}

}  // namespace
}  // namespace sstable
}  // namespace file
