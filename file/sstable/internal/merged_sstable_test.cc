// The merged view: grouping tables into sets by their sharding metadata,
// routed lookups (one shard read per key), the set of tables without set
// id, damaged metadata, and lookups and walks that report failed reads.

#include "file/sstable/public/merged_sstable.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/merged_iterator.h"
#include "file/sstable/internal/merged_sstable.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/public/types.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using sstable::testing::Entries;
using sstable::testing::Paths;
using sstable::testing::ShardMeta;
using sstable::testing::ShardOf;
using sstable::testing::TempFiles;
using sstable::testing::VectorTable;
using sstable::testing::WriteShardSet;
using sstable::testing::WriteTable;

// Standard error written while `fn` runs.
std::string LogOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

Entries Numbered(const std::string& prefix, int n) {
  Entries e;
  for (int i = 0; i < n; ++i) {
    char k[32];
    snprintf(k, sizeof(k), "%s%05d", prefix.c_str(), i);
    e.emplace_back(k, "value-" + std::to_string(i));
  }
  return e;
}

// ------------------------------------------------------------ shard sets

class ShardSetTest : public ::testing::TestWithParam<const char*> {};

// Every key is found; then, with no block cache and every other shard file
// truncated, keys of the intact shards are still found (and Get reports no
// failure, so no damaged shard was read) while keys of the truncated shards
// are not.
TEST_P(ShardSetTest, EveryKeyFoundReadingOneShard) {
  const std::string policy = GetParam();
  const int kShards = 4;
  // Decimal digits: DocIDSharding reads a key as a hexadecimal number.
  const Entries e = Numbered("", 400);
  TempFiles files;
  WriteShardSet(e, "set-1", policy, kShards, &files, sstable::testing::kSnappy);
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = 0;
  MergedSSTable view;
  const bool opened = view.Open(Paths(files), SSTable::ON_DISK, false);
  FLAGS_on_disk_sstable_block_cache = saved;
  ASSERT_TRUE(opened);
  EXPECT_EQ(400, view.EntryCount());
  std::vector<std::string> paths;
  view.GetPaths(&paths);
  EXPECT_EQ(Paths(files), paths);
  EXPECT_EQ("", view.GetPath());
  const std::string log = LogOf([&] {
    std::string v;
    for (const auto& entry : e) {
      EXPECT_TRUE(view.Lookup(entry.first, &v)) << entry.first;
      EXPECT_EQ(entry.second, v);
    }
    EXPECT_FALSE(view.Lookup("0000", &v));
    EXPECT_TRUE(view.Get("zzz", &v).IsNotFound());
  });
  EXPECT_FALSE(Has(log, "invalid sharding policy")) << log;

  for (int s = 1; s < kShards; s += 2) {
    ASSERT_EQ(0, truncate(files[s]->path().c_str(), 0));
  }
  for (const auto& entry : e) {
    std::string v;
    const bool intact = ShardOf(policy, kShards, entry.first) % 2 == 0;
    EXPECT_EQ(intact, view.Lookup(entry.first, &v)) << entry.first;
    const Status s = view.Get(entry.first, &v);
    EXPECT_EQ(intact, s.ok()) << entry.first << ": " << s.ToString();
    EXPECT_FALSE(s.IsNotFound()) << entry.first;
    if (intact) {
      EXPECT_EQ(entry.second, v);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, ShardSetTest,
                         ::testing::Values("FingerprintSharding",
                                           "DocIDSharding",
                                           "TavrinWordIDSharding"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

TEST(MergedSSTableTest, TwoSetsAnswerFromTheFirstId) {
  Entries b = Numbered("b", 50), a = Numbered("a", 50);
  b.emplace_back("shared", "from-b");
  a.emplace_back("shared", "from-a");
  TempFiles files;
  WriteShardSet(b, "set-b", "FingerprintSharding", 2, &files);
  WriteShardSet(a, "set-a", "DocIDSharding", 3, &files);
  MergedSSTable view;
  ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));
  std::string v;
  ASSERT_TRUE(view.Lookup("shared", &v));
  EXPECT_EQ("from-a", v);
  EXPECT_TRUE(view.Get("b00049", &v).ok());
  EXPECT_EQ("value-49", v);
  EXPECT_EQ(102, view.EntryCount());  // "shared" counts once per table
  EXPECT_EQ("set-b", view.GetMetaData(sstable::kSSTableSetID));
  EXPECT_EQ("2", view.GetMetaData(sstable::kShardTotalNum));
}

TEST(MergedSSTableTest, SameShardTwiceIsKeptOnce) {
  TempFiles files;
  WriteShardSet(Numbered("k", 40), "s", "FingerprintSharding", 2, &files);
  std::vector<std::string> paths = Paths(files);
  paths.push_back(files[0]->path());
  MergedSSTable view;
  const std::string log =
      LogOf([&] { EXPECT_TRUE(view.Open(paths, SSTable::ON_DISK, false)); });
  EXPECT_TRUE(Has(log, "index 0 is already in!")) << log;
  std::vector<std::string> kept;
  view.GetPaths(&kept);
  EXPECT_EQ(Paths(files), kept);
  EXPECT_EQ(40, view.EntryCount());
}

// Two builds that share a set id and a shard count: the second build's
// shards find their places taken and are dropped, and the view names them.
TEST(MergedSSTableTest, DroppedFilesAreNamed) {
  TempFiles files;
  WriteShardSet(Numbered("a", 20), "s", "FingerprintSharding", 2, &files);
  WriteShardSet(Numbered("e", 20), "s", "FingerprintSharding", 2, &files);
  const std::vector<std::string> paths = Paths(files);
  MergedSSTable view;
  std::vector<std::string> dropped = {"stale"};
  view.GetDroppedPaths(&dropped);
  EXPECT_TRUE(dropped.empty());
  ASSERT_TRUE(view.Open(paths, SSTable::ON_DISK, false));
  view.GetDroppedPaths(&dropped);
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 2, paths.end()), dropped);
  EXPECT_EQ(20, view.EntryCount());
  // Adding a kept file again drops it once more.
  ASSERT_TRUE(view.LoadSSTable(paths[0], SSTable::ON_DISK, false));
  view.GetDroppedPaths(&dropped);
  EXPECT_EQ(3u, dropped.size());
  EXPECT_EQ(paths[0], dropped.back());
  // A new Open forgets what the old one dropped.
  ASSERT_TRUE(view.Open({paths[0], paths[1]}, SSTable::ON_DISK, false));
  view.GetDroppedPaths(&dropped);
  EXPECT_TRUE(dropped.empty());
}

// A good shard 0 of set "s" (2 shards), then one table with the given
// metadata and the key "extra".
struct BadMeta {
  const char* name;
  Entries meta;
  bool ignore_bad_files;
  bool opens;
  std::string line;  // "%" stands for the table's path
};

TEST(MergedSSTableTest, ContradictingOrDamagedMetadata) {
  const std::string fp = "FingerprintSharding";
  const std::vector<BadMeta> cases = {
      {"count", ShardMeta("s", fp, "3", "1"), false, false,
       "sharding number mismatch!"},
      {"policy", ShardMeta("s", "DocIDSharding", "2", "1"), false, false,
       "sharding policy mismatch!"},
      {"range", ShardMeta("s", fp, "2", "2"), false, false,
       "index out of range: 2[0, 2]"},
      {"negative", ShardMeta("s", fp, "2", "-1"), false, false,
       "index out of range: -1[0, 2]"},
      {"num", ShardMeta("s", fp, "2x", "1"), false, false,
       "bad num shard: 2x, path: %"},
      {"num_kept", ShardMeta("s", fp, "2x", "1"), true, true,
       "bad num shard: 2x, path: %"},
      {"id", ShardMeta("s", fp, "2", "1x"), false, false, "bad shard id: 1x"},
      {"id_kept", ShardMeta("s", fp, "2", "1x"), true, true,
       "bad shard id: 1x"},
      {"unknown", ShardMeta("u", "NoSuchSharding", "2", "0"), false, false,
       "unknown sharding policy: NoSuchSharding, path: %"},
      {"unknown_kept", ShardMeta("u", "NoSuchSharding", "2", "0"), true, true,
       "unknown sharding policy: NoSuchSharding, path: %"},
  };
  TempFiles set;
  WriteShardSet(Numbered("k", 40), "s", fp, 2, &set);
  int shard0_count = 0;
  ASSERT_TRUE(SSTable::GetEntryCount(set[0]->path(), &shard0_count));
  for (const BadMeta& c : cases) {
    std::unique_ptr<sstable::testing::TempFile> extra =
        WriteTable({{"extra", "x"}}, c.meta);
    std::string line = c.line;
    const size_t at = line.find('%');
    if (at != std::string::npos) line.replace(at, 1, extra->path());
    MergedSSTable view;
    const std::vector<std::string> paths = {set[0]->path(), extra->path()};
    bool opened = false;
    const std::string log = LogOf([&] {
      opened = view.Open(paths, SSTable::ON_DISK, c.ignore_bad_files);
    });
    EXPECT_EQ(c.opens, opened) << c.name;
    EXPECT_TRUE(Has(log, line)) << c.name << ": " << log;
    if (!opened) continue;
    // Kept for iteration, never reached by a lookup.
    std::string v;
    EXPECT_FALSE(view.Lookup("extra", &v)) << c.name;
    EXPECT_EQ(shard0_count + 1, view.EntryCount()) << c.name;
    scoped_ptr<SSTable::Iterator> it(view.Seek("extra"));
    ASSERT_FALSE(it->done()) << c.name;
    EXPECT_EQ("extra", it->key());
  }
}

// ------------------------------------------------------ tables without id

struct NoIdCase {
  std::vector<const char*> values;  // per table; null: key absent
  bool found;
  std::string answer;
};

TEST(MergedSSTableTest, TablesWithoutSetIdAskAllTables) {
  const std::vector<NoIdCase> cases = {
      {{"b", "a"}, true, "a"},          {{"a", "b"}, true, "a"},
      {{"b", nullptr, "a"}, true, "a"}, {{"b", ""}, true, ""},
      {{"b", "", "c"}, true, "c"},      {{"", "b"}, true, "b"},
      {{nullptr, nullptr}, false, ""},
  };
  for (const NoIdCase& c : cases) {
    TempFiles files;
    for (const char* value : c.values) {
      Entries e = {{"a", "filler"}};
      if (value != nullptr) e.emplace_back("k", value);
      files.push_back(WriteTable(e));
    }
    MergedSSTable view;
    std::string log = LogOf(
        [&] { ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false)); });
    EXPECT_TRUE(Has(log, "sstable with empty set id")) << log;
    std::string v = "junk";
    log = LogOf([&] { EXPECT_EQ(c.found, view.Lookup("k", &v)); });
    if (c.found) {
      EXPECT_EQ(c.answer, v);
    }
    const std::string warning =
        "invalid sharding policy: , the performance may suffer! (table #: " +
        std::to_string(c.values.size()) + ")";
    EXPECT_TRUE(Has(log, warning)) << log;
    const Status s = view.Get("k", &v);
    EXPECT_EQ(c.found, s.ok());
    if (c.found) {
      EXPECT_EQ(c.answer, v);
    }
  }
}

// A set with an id but no policy asks its shards in shard order, however
// its files were loaded: the answer depends on the order when an empty
// value gives way to the next ("", "b", "a" gives "a"; the load order
// "a", "", "b" would give "b").
TEST(MergedSSTableTest, SetWithoutPolicyAsksShardsInShardOrder) {
  const char* const kValues[] = {"", "b", "a"};  // by shard
  TempFiles files;
  for (int shard : {2, 0, 1}) {
    files.push_back(WriteTable({{"k", kValues[shard]}},
                               ShardMeta("s", "", "3", std::to_string(shard))));
  }
  MergedSSTable view;
  ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));
  std::string v;
  LogOf([&] { EXPECT_TRUE(view.Lookup("k", &v)); });
  EXPECT_EQ("a", v);
  LogOf([&] { EXPECT_TRUE(view.Get("k", &v).ok()); });
  EXPECT_EQ("a", v);
}

// With ignore_sstable_setid the set without id takes the first such
// table's policy and count and numbers its tables in load order.
TEST(MergedSSTableTest, IgnoreSetIdRoutesByLoadOrder) {
  const std::string fp = "FingerprintSharding";
  Entries shard[2];
  for (const auto& entry : Numbered("k", 60)) {
    shard[ShardOf(fp, 2, entry.first)].push_back(entry);
  }
  const Entries meta = {{sstable::kShardPolicy, fp},
                        {sstable::kShardTotalNum, "2"}};
  const Entries no_count = {{sstable::kShardPolicy, fp}};
  for (bool with_count : {true, false}) {
    TempFiles files;
    files.push_back(WriteTable(shard[0], with_count ? meta : no_count));
    files.push_back(WriteTable(shard[1], meta));
    FLAGS_ignore_sstable_setid = true;
    MergedSSTable view;
    const bool opened = view.Open(Paths(files), SSTable::ON_DISK, false);
    FLAGS_ignore_sstable_setid = false;
    ASSERT_TRUE(opened);
    const std::string log = LogOf([&] {
      for (int s = 0; s < 2; ++s) {
        for (const auto& entry : shard[s]) {
          std::string v;
          // Without a shard count no key can be routed.
          EXPECT_EQ(with_count, view.Lookup(entry.first, &v));
          EXPECT_EQ(with_count, view.Get(entry.first, &v).ok());
        }
      }
    });
    EXPECT_FALSE(Has(log, "invalid sharding policy")) << log;
  }
}

// ------------------------------------------------------------ open

// A valid table without entries: no data block, an index of its magic only.
std::unique_ptr<sstable::testing::TempFile> EmptyTable() {
  std::string bytes =
      sstable::testing::BuildTable(Entries(), sstable::testing::TableOptions());
  bytes.insert(bytes.size() - 60, "IDXBLK)+");
  return std::unique_ptr<sstable::testing::TempFile>(
      new sstable::testing::TempFile(bytes));
}

TEST(MergedSSTableTest, EmptyTableFailsOpen) {
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}}));
  files.push_back(EmptyTable());
  scoped_ptr<SSTable> alone(SSTable::Open(files[1]->path(), SSTable::ON_DISK));
  ASSERT_TRUE(alone.get() != nullptr);
  EXPECT_EQ(0, alone->EntryCount());
  for (bool ignore : {false, true}) {
    MergedSSTable view;
    const std::string log = LogOf([&] {
      EXPECT_FALSE(view.Open(Paths(files), SSTable::ON_DISK, ignore));
    });
    EXPECT_TRUE(Has(log, "sstable " + files[1]->path() + " is empty.")) << log;
    EXPECT_EQ(1, view.EntryCount());  // what was loaded before stays
  }
}

// A table of one entry whose trailer claims `count` entries (the
// big-endian field 12 bytes before the end).
std::unique_ptr<sstable::testing::TempFile> TableCounting(int32 count) {
  std::string bytes = sstable::testing::BuildTable(
      {{"k", "v"}}, sstable::testing::TableOptions());
  const uint32 u = static_cast<uint32>(count);
  const char field[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                         static_cast<char>(u >> 8), static_cast<char>(u)};
  bytes.replace(bytes.size() - 12, 4, field, 4);
  return std::unique_ptr<sstable::testing::TempFile>(
      new sstable::testing::TempFile(bytes));
}

// The sum is exact in 64 bits; the int result stops at INT_MAX (INT_MIN).
TEST(MergedSSTableTest, EntryCountBeyondAnInt) {
  const int32 kMax = std::numeric_limits<int32>::max();
  const int32 kMin = std::numeric_limits<int32>::min();
  const struct {
    int32 a, b;
    int64 total;
    int count;
  } kCases[] = {
      {1500000000, 1500000000, 3000000000LL, kMax},
      {kMax, 1, int64{kMax} + 1, kMax},
      {kMax - 1, 1, kMax, kMax},
      {5, 7, 12, 12},
      {kMin, -1, int64{kMin} - 1, kMin},
  };
  for (const auto& c : kCases) {
    TempFiles files;
    files.push_back(TableCounting(c.a));
    files.push_back(TableCounting(c.b));
    MergedSSTable view;
    ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));
    EXPECT_EQ(c.total, view.TotalEntryCount()) << c.a << " + " << c.b;
    EXPECT_EQ(c.count, view.EntryCount()) << c.a << " + " << c.b;
  }
}

TEST(MergedSSTableTest, OpenEdges) {
  MergedSSTable view;
  EXPECT_FALSE(view.Open({}, SSTable::ON_DISK, false));
  EXPECT_EQ(0, view.EntryCount());
  EXPECT_EQ("", view.GetMetaData(sstable::kSSTableSetID));
  scoped_ptr<SSTable::Iterator> none(view.NewIterator());
  EXPECT_TRUE(none->done());
  const std::string log = LogOf([&] {
    EXPECT_FALSE(view.Open({"/nonexistent/t.sst"}, SSTable::ON_DISK, true));
  });
  EXPECT_TRUE(Has(log, "Failed to open sstable:/nonexistent/t.sst")) << log;

  // A new Open forgets the tables loaded before.
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}}, {{"m", "first"}}));
  files.push_back(WriteTable({{"b", "2"}, {"c", "3"}}, {{"m", "second"}}));
  ASSERT_TRUE(view.Open({files[0]->path()}, SSTable::ON_DISK, false));
  ASSERT_TRUE(view.Open({files[1]->path()}, SSTable::IN_MEMORY, false));
  EXPECT_EQ(2, view.EntryCount());
  EXPECT_EQ("second", view.GetMetaData("m"));
  std::string v;
  EXPECT_FALSE(view.Lookup("a", &v));
}

// Collects user items "key=value" and stops after the item "m".
struct StopAtM : public SSTable::MetaDataCallback {
  bool Call(const std::string& k, const std::string& v) override {
    if (k.compare(0, 6, "hfile.") == 0) return true;
    seen.push_back(k + "=" + v);
    return k != "m";
  }
  std::vector<std::string> seen;
};

TEST(MergedSSTableTest, OpenByPatternsAndMetaData) {
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}}, {{"m", "1"}, {"n", "x"}}));
  files.push_back(WriteTable({{"b", "2"}}, {{"m", "2"}}));
  MergedSSTable view;
  ASSERT_TRUE(view.OpenByPatterns(files[0]->path() + "," + files[1]->path(),
                                  SSTable::ON_DISK, false));
  EXPECT_EQ(2, view.EntryCount());
  // A false Call ends the current table's items only.
  StopAtM stop_at_m;
  view.IterMetaData(&stop_at_m);
  EXPECT_EQ((std::vector<std::string>{"m=1", "m=2"}), stop_at_m.seen);
}

// A pattern never picks up an unfinished table beside the finished one (a
// build's OUT.sstmp, also a hidden one).
TEST(MergedSSTableTest, OpenByPatternsSkipsUnfinishedTables) {
  TempFiles files;
  files.push_back(WriteTable({{"a", "1"}}, {}));
  const std::string path = files[0]->path();
  const size_t slash = path.rfind('/');
  const std::string hidden =
      path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".sstmp";
  for (const std::string& unfinished : {path + ".sstmp", hidden}) {
    FILE* f = fopen(unfinished.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("half a table", f);
    fclose(f);
  }
  const std::string dir = path.substr(0, slash + 1);
  MergedSSTable view;
  EXPECT_TRUE(view.OpenByPatterns(
      path + "*," + dir + "." + path.substr(slash + 1) + "*", SSTable::ON_DISK,
      false));
  EXPECT_EQ(1, view.EntryCount());
  remove((path + ".sstmp").c_str());
  remove(hidden.c_str());
}

// ------------------------------------------------------------ failures

// Sets of tables whose reads fail: Get reports the failure where a failed
// table could have held the answer; Lookup keeps answering as before.
TEST(MergedSSTableTest, GetReportsFailedReads) {
  const std::string fp = "FingerprintSharding";
  // Keys "k0".."k9" in two shards of set "b"; shard 1 cannot be read.
  Entries shard[2];
  for (const auto& entry : Numbered("k", 10)) {
    shard[ShardOf(fp, 2, entry.first)].push_back(entry);
  }
  MergedSSTable::Impl impl;
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                  shard[0], ShardMeta("b", fp, "2", "0"))),
                              false));
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                  shard[1], ShardMeta("b", fp, "2", "1"), 0)),
                              false));
  for (int s = 0; s < 2; ++s) {
    for (const auto& entry : shard[s]) {
      std::string v;
      const Status status = impl.Get(entry.first, &v);
      EXPECT_EQ(s == 0, status.ok()) << status.ToString();
      EXPECT_FALSE(status.IsNotFound()) << status.ToString();
      EXPECT_EQ(s == 0, impl.Lookup(entry.first, &v));
    }
  }
  // Tables without id: a failed table might have held a smaller value.
  MergedSSTable::Impl no_id;
  ASSERT_TRUE(no_id.AddSSTable(
      std::unique_ptr<SSTable>(new VectorTable({{"k", "b"}}, Entries())),
      false));
  ASSERT_TRUE(no_id.AddSSTable(
      std::unique_ptr<SSTable>(new VectorTable({{"k", "a"}}, Entries(), 0)),
      false));
  std::string v;
  EXPECT_TRUE(no_id.Lookup("k", &v));
  EXPECT_EQ("b", v);
  const Status s = no_id.Get("k", &v);
  EXPECT_FALSE(s.ok() || s.IsNotFound()) << s.ToString();
}

// A walk ends at the first failure: the failed table's unread entries
// might come next, so none of the other tables' later entries is given.
TEST(MergedSSTableTest, IteratorReportsFirstFailure) {
  MergedSSTable::Impl impl;
  ASSERT_TRUE(
      impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                          {{"a", ""}, {"c", ""}, {"e", ""}}, Entries())),
                      false));
  ASSERT_TRUE(impl.AddSSTable(std::unique_ptr<SSTable>(new VectorTable(
                                  {{"b", ""}, {"d", ""}}, Entries(), 1)),
                              false));
  MergedIterator it(&impl, "");
  std::string keys;
  for (; !it.done(); it.Next()) {
    keys += it.key();
    EXPECT_TRUE(it.status().ok()) << keys;
  }
  EXPECT_EQ("ab", keys);
  EXPECT_EQ("cannot read entry 1", it.status().message());
  it.Next();  // done stays done, the status stays
  EXPECT_TRUE(it.done());
  EXPECT_EQ("cannot read entry 1", it.status().message());
  // A table that fails at the seek already: nothing to give.
  MergedIterator late(&impl, "d");
  EXPECT_TRUE(late.done());
  EXPECT_FALSE(late.status().ok());
  MergedReverseIterator rev(&impl);
  EXPECT_TRUE(rev.done());
  EXPECT_FALSE(rev.status().ok());
}

// A zlib table with one damaged block beside a good table: the walk gives
// every entry it could read, in order, and ends with the failure naming
// the damaged table; Get of a key in the damaged block reports it.
TEST(MergedSSTableTest, DamagedBlockEndsWalkWithFailure) {
  const Entries even = Numbered("e", 200), odd = Numbered("o", 200);
  sstable::testing::TableOptions opt;
  opt.codec = sstable::testing::kZlib;
  opt.block_size = 512;
  sstable::testing::TableLayout layout;
  std::string bytes = sstable::testing::BuildTable(odd, opt, &layout);
  ASSERT_GT(layout.block_offsets.size(), 3u);
  bytes[layout.block_offsets[1] + 10] ^= 0x5a;
  TempFiles files;
  files.push_back(WriteTable(even, Entries(), sstable::testing::kZlib, 512));
  files.emplace_back(new sstable::testing::TempFile(bytes));
  MergedSSTable view;
  ASSERT_TRUE(view.Open(Paths(files), SSTable::ON_DISK, false));

  Entries want = even;
  for (const auto& entry : odd) {
    if (entry.first < layout.first_keys[1]) want.push_back(entry);
  }
  std::sort(want.begin(), want.end());
  Entries got;
  scoped_ptr<SSTable::Iterator> it(view.NewIterator());
  for (; !it->done(); it->Next()) got.emplace_back(it->key(), it->value());
  EXPECT_EQ(want, got);
  EXPECT_FALSE(it->status().ok());
  EXPECT_TRUE(Has(it->status().message(), files[1]->path()))
      << it->status().ToString();

  std::string v;
  const Status s = view.Get(layout.first_keys[1], &v);
  EXPECT_FALSE(s.ok() || s.IsNotFound()) << s.ToString();
  EXPECT_FALSE(view.Lookup(layout.first_keys[1], &v));
}

TEST(MergedSSTableDeathTest, MisuseOfSets) {
  SSTableSet set("s", "FingerprintSharding", 2);
  EXPECT_DEATH(set.AddSSTable(nullptr, "t", "FingerprintSharding", 2, 0),
               "wrong set id: t");
  EXPECT_DEATH(SSTableSet("s", "NoSuchSharding", 2),
               "Can get inst of sharding_polity named:NoSuchSharding");
}

}  // namespace
}  // namespace file
