// The merging iterators against a model of the merge (a std::multimap of
// the sub-iterators' entries, equal elements in insertion order) over a
// table of cases: table count, duplicate keys within and across tables,
// equal key-and-value pairs, codecs and block sizes; forwards, backwards,
// from Seek, after a live SeekKey and from ReverseSeek.

#include "file/sstable/internal/merged_iterator.h"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/merged_sstable.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::Paths;
using sstable::testing::TempFiles;
using sstable::testing::VectorTable;
using sstable::testing::WriteTable;

typedef std::pair<std::string, std::string> Entry;

// The merge as the view defines it: take the first waiting table's entry,
// advance that table and put it back after the equal ones waiting.
// `start[t]` is where table t starts (-1: nothing to give); backwards the
// tables are walked from their last entry.
template <typename Less>
Entries ModelMerge(const std::vector<Entries>& tables,
                   const std::vector<int>& start, bool backwards) {
  std::multimap<Entry, int, Less> waiting;
  std::vector<int> pos = start;
  auto put = [&](int t) {
    if (pos[t] >= 0 && pos[t] < static_cast<int>(tables[t].size())) {
      waiting.insert(std::make_pair(tables[t][pos[t]], t));
    }
  };
  for (size_t t = 0; t < tables.size(); ++t) put(static_cast<int>(t));
  Entries out;
  while (!waiting.empty()) {
    const int t = waiting.begin()->second;
    out.push_back(waiting.begin()->first);
    waiting.erase(waiting.begin());
    pos[t] += backwards ? -1 : 1;
    put(t);
  }
  return out;
}

Entries ModelForward(const std::vector<Entries>& tables,
                     const std::string& key) {
  std::vector<int> start;
  for (const Entries& t : tables) {
    start.push_back(
        static_cast<int>(sstable::testing::ModelLowerBound(t, key)));
  }
  return ModelMerge<std::less<Entry> >(tables, start, false);
}

Entries ModelBackward(const std::vector<Entries>& tables) {
  std::vector<int> start;
  for (const Entries& t : tables) start.push_back(int(t.size()) - 1);
  return ModelMerge<std::greater<Entry> >(tables, start, true);
}

// The backward merge from ReverseSeek(key, bound): every table starts at
// its last entry within the bound.
Entries ModelBackwardFrom(const std::vector<Entries>& tables,
                          const std::string& key, SSTable::ReverseBound bound) {
  const std::string limit = SSTable::ReverseLimit(key, bound);
  std::vector<int> start;
  for (const Entries& t : tables) {
    start.push_back(
        static_cast<int>(sstable::testing::ModelLowerBound(t, limit)) - 1);
  }
  return ModelMerge<std::greater<Entry> >(tables, start, true);
}

// Reads `it` to its end, checking that done() turns true exactly there and
// stays true.
Entries Drain(SSTable::Iterator* it) {
  Entries out;
  for (; !it->done(); it->Next()) out.emplace_back(it->key(), it->value());
  it->Next();
  EXPECT_TRUE(it->done());
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return out;
}

struct Case {
  const char* name;
  int tables;
  int entries;  // per table, at most
  int distinct_keys;
  int distinct_values;  // small: equal key-and-value pairs across tables
  int codec;
  size_t block_size;
  bool binary_keys = false;  // 1 to 18 bytes of '\0', '\1' and '\xff'
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Random sorted tables; keys may repeat inside a table with values in any
// order (as the builders store entries added for one key).
std::vector<Entries> MakeTables(const Case& c, std::mt19937* rng) {
  std::vector<Entries> tables(c.tables);
  for (Entries& t : tables) {
    const int n = 1 + static_cast<int>((*rng)() % c.entries);
    for (int i = 0; i < n; ++i) {
      std::string key;
      if (!c.binary_keys) {
        key = "k" + std::to_string((*rng)() % c.distinct_keys);
      } else {
        key.assign(1 + (*rng)() % 18, '\0');
        for (char& ch : key) ch = "\0\1\xff"[(*rng)() % 3];
        key.resize(1 + (*rng)() % key.size());  // prefixes of each other
      }
      t.emplace_back(key, std::string((*rng)() % c.distinct_values, 'v'));
    }
    std::stable_sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) {
      return a.first < b.first;
    });
  }
  return tables;
}

class MergedIteratorModelTest : public ::testing::TestWithParam<Case> {};

TEST_P(MergedIteratorModelTest, AgreesWithModel) {
  const Case& c = GetParam();
  std::mt19937 rng(c.tables * 7919 + c.entries);
  const std::vector<Entries> tables = MakeTables(c, &rng);
  TempFiles files;
  for (const Entries& t : tables) {
    files.push_back(WriteTable(t, Entries(), c.codec, c.block_size));
  }
  for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
    MergedSSTable view;
    ASSERT_TRUE(view.Open(Paths(files), type, false));
    scoped_ptr<SSTable::Iterator> all(view.NewIterator());
    EXPECT_EQ(ModelForward(tables, ""), Drain(all.get())) << type;
    std::vector<std::string> seeks = {"",
                                      "k",
                                      "k0",
                                      "k5",
                                      "k50",
                                      "z",
                                      std::string(9, '\0') + "\1",
                                      std::string("\1\xff", 2)};
    for (const std::string& key : seeks) {
      scoped_ptr<SSTable::Iterator> it(view.Seek(key));
      EXPECT_EQ(ModelForward(tables, key), Drain(it.get())) << key;
    }
    // Live SeekKey in the middle of a walk (forwards and backwards in key
    // order): the next entries are those of a new iterator; then a full
    // walk, and a SeekKey after the end.
    scoped_ptr<SSTable::Iterator> live(view.Seek("k3"));
    for (const char* key : {"k1", "k7", "k0", "k5"}) {
      for (int i = 0; i < 3 && !live->done(); ++i) live->Next();
      live->SeekKey(key);
      Entries want = ModelForward(tables, key), got;
      want.resize(std::min<size_t>(want.size(), 5));
      for (; got.size() < 5 && !live->done(); live->Next()) {
        got.emplace_back(live->key(), live->value());
      }
      EXPECT_EQ(want, got) << key;
    }
    for (const char* key : {"k2", "k"}) {
      live->SeekKey(key);
      EXPECT_EQ(ModelForward(tables, key), Drain(live.get())) << key;
    }
    if (type == SSTable::ON_DISK) {
      scoped_ptr<SSTable::Iterator> rev(view.NewReverseIterator());
      EXPECT_EQ(ModelBackward(tables), Drain(rev.get()));
    }
    // Reverse seeks, in memory too: equal keys across tables, keys between,
    // before the first and after the last.
    for (const std::string& key : seeks) {
      for (SSTable::ReverseBound bound :
           {SSTable::kBelow, SSTable::kAtOrBelow}) {
        scoped_ptr<SSTable::Iterator> rev(view.ReverseSeek(key, bound));
        EXPECT_EQ(ModelBackwardFrom(tables, key, bound), Drain(rev.get()))
            << key << " " << bound << " " << type;
      }
    }
    for (const Entries& t : tables) {
      for (const Entry& e : t) {
        scoped_ptr<SSTable::Iterator> rev(
            view.ReverseSeek(e.first, SSTable::kAtOrBelow));
        Entries want = ModelBackwardFrom(tables, e.first, SSTable::kAtOrBelow);
        want.resize(std::min<size_t>(want.size(), 4));
        Entries got;
        for (; got.size() < 4 && !rev->done(); rev->Next()) {
          got.emplace_back(rev->key(), rev->value());
        }
        EXPECT_EQ(want, got) << e.first;
      }
    }
  }
}

enum {
  kUn = sstable::testing::kUnCompress,
  kSnappy = sstable::testing::kSnappy
};

INSTANTIATE_TEST_SUITE_P(
    Cases, MergedIteratorModelTest,
    ::testing::Values(Case{"one_table", 1, 50, 20, 3, kUn, 64},
                      Case{"two_dups", 2, 60, 8, 2, kUn, 100},
                      Case{"three_mixed", 3, 80, 30, 4, kSnappy, 200},
                      Case{"five_crowded", 5, 40, 5, 2, kUn, 65536},
                      Case{"eight_blocks", 8, 120, 60, 5, kSnappy, 128},
                      Case{"seventeen", 17, 30, 40, 3, kUn, 150},
                      Case{"binary", 6, 80, 0, 3, kUn, 200, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.name);
    });

// The worked example: T1 = {a:1, c:3}, T2 = {b:2, c:0}.
TEST(MergedIteratorTest, TwoTableExample) {
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}, {"c", "3"}}));
  files.push_back(WriteTable({{"b", "2"}, {"c", "0"}}));
  MergedSSTable view;
  ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));
  scoped_ptr<SSTable::Iterator> fwd(view.NewIterator());
  const Entries forward = {{"a", "1"}, {"b", "2"}, {"c", "0"}, {"c", "3"}};
  EXPECT_EQ(forward, Drain(fwd.get()));
  scoped_ptr<SSTable::Iterator> rev(view.NewReverseIterator());
  const Entries backward = {{"c", "3"}, {"c", "0"}, {"b", "2"}, {"a", "1"}};
  EXPECT_EQ(backward, Drain(rev.get()));
  scoped_ptr<SSTable::Iterator> past(view.Seek("d"));
  EXPECT_TRUE(past->done());
}

// Entries equal in key and value come in the order their sub-iterators
// entered the merge; each entry is told by the address of the bytes it
// views. Table 0 gives its first entry and goes back after table 1, which
// is already waiting: table 0, table 1, table 0. Backwards the same.
TEST(MergedIteratorTest, EqualEntriesKeepInsertionOrder) {
  const Entries two = {{"k", "v"}, {"k", "v"}};
  const Entries one = {{"k", "v"}};
  MergedSSTable::Impl impl;
  auto* t0 = new VectorTable(two, Entries());
  auto* t1 = new VectorTable(one, Entries());
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(t0), false));
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(t1), false));
  const std::vector<const char*> forward = {
      t0->value_data(0), t1->value_data(0), t0->value_data(1)};
  const std::vector<const char*> backward = {
      t0->value_data(1), t1->value_data(0), t0->value_data(0)};
  MergedIterator fwd(&impl, "");
  MergedReverseIterator rev(&impl);
  struct Run {
    SSTable::Iterator* it;
    const std::vector<const char*>* want;
  };
  for (const Run& run : {Run{&fwd, &forward}, Run{&rev, &backward}}) {
    std::vector<const char*> seen;
    for (; !run.it->done(); run.it->Next()) {
      seen.push_back(run.it->value_piece().data());
    }
    EXPECT_EQ(*run.want, seen);
  }
}

// With ties in load order, entries equal in key and value come from the
// earlier-loaded table first however the walk advanced: table 0, table 0,
// table 1. Tables of equal keys whose values are in no order (as a table
// keeps them) then merge the same whether merged at once or in consecutive
// groups, which the default order does not give.
TEST(MergedIteratorTest, TiesInLoadOrderMergeTheSameInGroups) {
  const Entries two = {{"k", "v"}, {"k", "v"}};
  const Entries one = {{"k", "v"}};
  MergedSSTable::Impl impl;
  auto* t0 = new VectorTable(two, Entries());
  auto* t1 = new VectorTable(one, Entries());
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(t0), false));
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(t1), false));
  const std::vector<const char*> in_load_order = {
      t0->value_data(0), t0->value_data(1), t1->value_data(0)};
  MergedIterator stable(&impl, "", /*ties_in_load_order=*/true);
  std::vector<const char*> seen;
  for (; !stable.done(); stable.Next()) {
    seen.push_back(stable.value_piece().data());
  }
  EXPECT_EQ(in_load_order, seen);

  const std::vector<Entries> tables = {{{"k", "x"}, {"k", "x"}, {"k", "a"}},
                                       {{"k", "x"}, {"k", "y"}},
                                       {{"k", "b"}, {"k", "x"}}};
  TempFiles all;
  for (const Entries& t : tables) all.push_back(WriteTable(t));
  MergedSSTable at_once;
  ASSERT_TRUE(at_once.Open(Paths(all), SSTable::ON_DISK, false));
  scoped_ptr<SSTable::Iterator> once(at_once.SeekInLoadOrder(""));
  const Entries merged = Drain(once.get());
  const Entries expected = {{"k", "b"}, {"k", "x"}, {"k", "x"}, {"k", "a"},
                            {"k", "x"}, {"k", "x"}, {"k", "y"}};
  EXPECT_EQ(expected, merged);
  scoped_ptr<SSTable::Iterator> plain(at_once.NewIterator());
  EXPECT_NE(expected, Drain(plain.get()));
  // Tables 0 and 1 merged first, then with table 2.
  MergedSSTable first_two;
  ASSERT_TRUE(first_two.Open({all[0]->path(), all[1]->path()}, SSTable::ON_DISK,
                             false));
  scoped_ptr<SSTable::Iterator> pair(first_two.SeekInLoadOrder(""));
  TempFiles grouped;
  grouped.push_back(WriteTable(Drain(pair.get())));
  grouped.push_back(WriteTable(tables[2]));
  MergedSSTable in_groups;
  ASSERT_TRUE(in_groups.Open(Paths(grouped), SSTable::ON_DISK, false));
  scoped_ptr<SSTable::Iterator> again(in_groups.SeekInLoadOrder(""));
  EXPECT_EQ(merged, Drain(again.get()));
}

TEST(MergedIteratorDeathTest, ReverseSeekKeyIsFatal) {
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}}));
  MergedSSTable view;
  ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));
  scoped_ptr<SSTable::Iterator> rev(view.NewReverseIterator());
  EXPECT_DEATH(rev->SeekKey("a"), "Not supported!");
  scoped_ptr<SSTable::Iterator> seeked(view.ReverseSeek("b", SSTable::kBelow));
  EXPECT_EQ("a", seeked->key());
  EXPECT_DEATH(seeked->SeekKey("a"), "Not supported!");
}

}  // namespace
}  // namespace file
