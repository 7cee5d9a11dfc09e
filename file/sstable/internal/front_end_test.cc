// The rules shared by the front ends: metadata keys, codec names, entry
// checks, the choice of builder, table lists and the opening of tables.

#include "file/sstable/internal/front_end.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/spill_test_util.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::WriteTable;

// Several keys appear to mark a boundary: "sstable.foo" is refused for its prefix alone, while
// "hfile.other" passes because only particular "hfile." keys are reserved. "ShardID" appears with
// both flag values, since the flag alone changes its answer.
TEST(FrontEndTest, MetadataKeys) {
  const struct {
    const char* key;
    bool in_shard_set;
    bool accepted;
  } kCases[] = {
      {"user", false, true},           {"user", true, true},
      {"sstable.foo", false, false},   {"sstable.BLOOM", true, false},
      {"hfile.LASTKEY", false, false}, {"hfile.AVG_KEY_LEN", false, false},
      {"hfile.other", false, true},    {"ShardID", false, true},
      {"ShardID", true, false},        {"SSTableSetID", true, false},
      {"NumShard", true, false},       {"ShardingPolicy", true, false},
  };
  for (const auto& c : kCases) {
    const Status status = CheckMetaKey(c.key, c.in_shard_set);
    EXPECT_EQ(c.accepted, status.ok()) << c.key << " " << c.in_shard_set;
    if (!c.accepted) {
      EXPECT_TRUE(status.IsInvalidArgument()) << c.key;
      // The refusal has to name the key, so that a caller adding several can tell which one was
      // meant.
      EXPECT_NE(std::string::npos, status.message().find(c.key));
    }
  }
}

// One table of names, in the library's codec numbering, behind every
// lookup: by number, by name, the algorithm names and the flag's names.
TEST(FrontEndTest, CodecNames) {
  // The position in this array is the codec number, so its order is part of what is tested. A
  // codec added below kUnknown needs its name here, or the loop reads past the end.
  const char* const kNames[] = {"lzo", "zlib", "none", "gzip", "snappy"};
  // Starts one below the first number and includes kUnknown, so both out-of-range ends are seen to
  // give null.
  for (int codec = -1; codec <= Compression_Codec::kUnknown; ++codec) {
    const bool known = codec >= 0 && codec < Compression_Codec::kUnknown;
    ASSERT_EQ(known, Compression_Codec::Name(codec) != nullptr) << codec;
    if (!known) {
      EXPECT_EQ(nullptr, Compression_Codec::CodecName(codec));
      continue;
    }
    EXPECT_STREQ(kNames[codec], Compression_Codec::Name(codec));
    EXPECT_EQ(codec, Compression_Codec::FromName(kNames[codec]));
    if (codec != Compression_Codec::kUnCompress) {  // the library's own names
      EXPECT_STREQ(kNames[codec], Compression_Codec::CodecName(codec));
    } else {
      EXPECT_EQ(nullptr, Compression_Codec::CodecName(codec));
    }
    EXPECT_NE(std::string::npos,
              std::string(Compression_Codec::kNames).find(kNames[codec]));
    // The flag lookup knows fewer names than FromName: "gzip" and "snappy" have numbers of their
    // own, yet CodecFromFlag gives kUnCompress for them.
    const bool flag_names =
        codec == Compression_Codec::kLzo || codec == Compression_Codec::kZlib;
    EXPECT_EQ(flag_names ? codec : Compression_Codec::kUnCompress,
              Compression_Codec::CodecFromFlag(kNames[codec]));
  }
  // "Snappy" and "none " show that the match is exact in case and in blanks. FromName reports an
  // unknown name as -1, while CodecFromFlag falls back to kUnCompress.
  for (const char* name : {"", "brotli", "Snappy", "none "}) {
    EXPECT_EQ(-1, Compression_Codec::FromName(name)) << name;
    EXPECT_EQ(Compression_Codec::kUnCompress,
              Compression_Codec::CodecFromFlag(name));
  }
}

// Each case plays a builder's loop, Check and then Accept, and records the index of the first
// refused entry. The same descending keys "b", "a" pass unsorted and are refused at index 1 when
// sorted, which isolates the order rule. Repeated keys, and repeated empty keys, pass in sorted
// input.
TEST(FrontEndTest, EntryChecks) {
  // Only the length of an overlong part is looked at: no bytes behind it.
  const base::StringPiece huge("x", kMaxEntryPartSize + 1);
  const struct {
    bool sorted;
    std::vector<std::pair<base::StringPiece, base::StringPiece>> entries;
    int refused_at;  // -1: all accepted
  } kCases[] = {
      {false, {{"b", "1"}, {"a", "2"}, {"a", ""}, {"", "v"}}, -1},
      {false, {{"a", "1"}, {"", ""}}, 1},
      {true, {{"a", "1"}, {"a", "2"}, {"b", ""}}, -1},
      {true, {{"b", "1"}, {"a", "2"}}, 1},
      {true, {{"", "1"}, {"", "2"}, {"a", "3"}}, -1},
      {false, {{huge, "1"}}, 0},
      {true, {{"a", huge}}, 0},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    // A fresh check for each case, as the last accepted key would otherwise carry over into the
    // next.
    EntryCheck check(kCases[i].sorted);
    int refused_at = -1;
    // Stops at the first refusal, so later entries are not judged against a sequence with a gap.
    for (size_t j = 0; j < kCases[i].entries.size() && refused_at < 0; ++j) {
      const auto& e = kCases[i].entries[j];
      const Status status = check.Check(e.first, e.second);
      if (status.ok()) {
        // Accept must not run for a refused key, or a key out of order would become the new lower
        // bound.
        check.Accept(e.first);
      } else {
        EXPECT_TRUE(status.IsInvalidArgument()) << status.ToString();
        refused_at = static_cast<int>(j);
      }
    }
    EXPECT_EQ(kCases[i].refused_at, refused_at) << "case " << i;
  }
}

// Every memory limit has one meaning: 0 keeps every entry in memory.
TEST(FrontEndTest, BuilderChoice) {
  // Each kind except kRefused stands for one builder class, tested by dynamic_cast below. A
  // refused choice leaves the builder null, and a cast of null is null, so the same four checks
  // cover it.
  enum Kind { kRefused, kSorted, kStreaming, kSpilling, kSharding };
  // A limit of 1 is the smallest that spills, and a limit with sorted input still streams. The
  // rows with no shards carry an empty policy, which is accepted because only a shard set
  // validates it.
  const struct {
    bool sorted_input;
    int64 memory_limit;
    int shards;
    const char* policy;
    Kind kind;
  } kCases[] = {
      {false, 0, 0, "", kSorted},
      {false, 1, 0, "", kSpilling},
      {false, 64 << 20, 0, "", kSpilling},
      {true, 0, 0, "", kStreaming},
      {true, 1 << 20, 0, "", kStreaming},
      {false, -1, 0, "", kRefused},
      {false, 0, 4, "FingerprintSharding", kSharding},
      {false, 1 << 20, 2, "FingerprintSharding", kSharding},
      {false, 0, 2, "NoSuchPolicy", kRefused},
      {false, 0, -1, "FingerprintSharding", kRefused},
  };
  const std::string dir = ::testing::TempDir();
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    const auto& c = kCases[i];
    SSTableBuildOption option;
    // The path is never empty, so a refused row is refused for its limit, policy or shard count.
    option.SetPath(dir + "/choice_" + std::to_string(i) + ".sst");
    option.SetShardingPolicy(c.policy);
    BuildChoice choice;
    choice.sorted_input = c.sorted_input;
    choice.memory_limit = c.memory_limit;
    choice.shards = c.shards;
    std::unique_ptr<SSTableBuilder> builder;
    const Status status = NewBuilder(option, choice, &builder);
    EXPECT_EQ(c.kind == kRefused, status.IsInvalidArgument()) << "case " << i;
    SSTableBuilder* b = builder.get();
    // Each row checks all four casts, so a builder of a second kind fails the test as surely as a
    // missing one.
    EXPECT_EQ(c.kind == kSorted,
              dynamic_cast<SingleSSTableBuilder*>(b) != nullptr)
        << "case " << i;
    EXPECT_EQ(c.kind == kStreaming,
              dynamic_cast<UnsortedSSTableBuilder*>(b) != nullptr)
        << "case " << i;
    EXPECT_EQ(c.kind == kSpilling,
              dynamic_cast<CompositedSingleSSTableBuilder*>(b) != nullptr)
        << "case " << i;
    EXPECT_EQ(c.kind == kSharding,
              dynamic_cast<ShardingSSTableBuilder*>(b) != nullptr)
        << "case " << i;
  }
}

// A memory limit counts the batch being filled and one being written: a
// table or a set spills once the entries reach half of it.
TEST(FrontEndTest, MemoryLimitSpillsAtHalf) {
  // Runs for one table and for two shards with the same numbers, because the limit covers the
  // whole set: two shards do not get a batch of this size each.
  for (int shards : {0, 2}) {
    SCOPED_TRACE(shards);
    spill_testing::SpillDirs dirs;
    SSTableBuildOption option;
    option.SetPath(dirs.Path("half.sst"));
    option.SetShardingPolicy("FingerprintSharding");
    BuildChoice choice;
    // The limit of 200 gives a batch of 100 bytes. "key1000" and "abc" make 7 + 3 = 10 bytes, so
    // the tenth entry is the one that reaches the batch size.
    choice.memory_limit = 200;
    choice.shards = shards;
    std::unique_ptr<SSTableBuilder> builder;
    ASSERT_TRUE(NewBuilder(option, choice, &builder).ok());
    for (int i = 0; i < 10; ++i) {  // 10 bytes each
      // Checked before each Add, so it proves that up to nine entries, 90 bytes, leave no
      // temporary table behind.
      EXPECT_TRUE(dirs.TmpTables().empty()) << i;
      ASSERT_TRUE(builder->Add("key" + std::to_string(1000 + i), "abc"));
    }
    // Looked at before Flush, so that the one table seen comes from adding entries and not from
    // finishing the build.
    EXPECT_EQ(1u, dirs.TmpTables().size());
    EXPECT_TRUE(builder->Flush()) << builder->status().message();
  }
  // Half of 1 rounds down to 0 and is raised to 1; half of 101 rounds down to 50.
  EXPECT_EQ(1, BatchSizeOf(1));
  EXPECT_EQ(50, BatchSizeOf(101));
}

// A scratch directory of table files, made the current directory while the
// test runs (for lists of bare names).
class TableListTest : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so the old one is saved before the change
  // and TearDown goes back to it.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/front_end_XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string, and dir_
    // may be set only afterwards.
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    dir_ = tmpl;
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof(cwd_)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    // The bytes of one real table are written under every name below, so each file can be opened
    // and holds the single entry "k".
    const std::string table = ReadAll(WriteTable({{"k", "v"}})->path());
    // The names are chosen to be ambiguous: "new[1].sst" as a pattern matches "new1.sst",
    // "a,b.sst" as a list starts with the file "a", and "x*.sst" also matches "xa.sst". The two
    // names ending in ".sstmp" are unfinished tables, which patterns must pass over.
    for (const char* name : {"new[1].sst", "new1.sst", "a,b.sst", "a", "x*.sst",
                             "xa.sst", "xa.sst.sstmp", ".xb.sst.sstmp"}) {
      FILE* f = fopen(name, "wb");
      ASSERT_NE(nullptr, f);
      fwrite(table.data(), 1, table.size(), f);
      fclose(f);
    }
  }
  void TearDown() override {
    // Leaves the directory before it is removed, so that later tests do not run in one that is
    // gone.
    ASSERT_EQ(0, chdir(cwd_));
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }

  // A file that cannot be opened gives an empty string, not a failure.
  static std::string ReadAll(const std::string& path) {
    std::string data;
    FILE* f = fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
      data.append(buffer, n);
    }
    if (f != nullptr) fclose(f);
    return data;
  }

  std::string dir_;
  char cwd_[4096];
};

// The names are joined by "|"; a failure is the status code.
TEST_F(TableListTest, ExpandsByOneSetOfRules) {
  // The first three rows name existing files and must not be split or matched. "new[0-9].sst"
  // names no file, so it is a pattern and finds "new1.sst" only. ".xb*" matches nothing but an
  // unfinished table and so is NotFound, while the missing plain name is kept as a path. " , "
  // leaves two blank pieces and thus no table.
  const struct {
    std::string list;
    std::string paths;
    int code;
  } kCases[] = {
      {"new[1].sst", "new[1].sst", Status::kOk},
      {"a,b.sst", "a,b.sst", Status::kOk},
      {"x*.sst", "x*.sst", Status::kOk},
      {"a, new1.sst ,", "a|new1.sst", Status::kOk},
      {"xa*", "xa.sst", Status::kOk},
      {".xb*", "", Status::kNotFound},
      {"new[1].sst,xa.sst", "new[1].sst|xa.sst", Status::kOk},
      {"new[0-9].sst", "new1.sst", Status::kOk},
      {"missing.sst", "missing.sst", Status::kOk},
      {"nothing*", "", Status::kNotFound},
      {" , ", "", Status::kInvalidArgument},
      {dir_ + "/xa*", dir_ + "/xa.sst", Status::kOk},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> paths;
    const Status status = ExpandTableList(c.list, &paths);
    EXPECT_EQ(c.code, status.code()) << c.list << ": " << status.ToString();
    // After a failure the paths are not specified, so only the code is compared.
    if (!status.ok()) continue;
    std::string joined;
    for (const std::string& p : paths)
      joined += (joined.empty() ? "" : "|") + p;
    EXPECT_EQ(c.paths, joined) << c.list;
  }
}

// A file reached twice, by any spelling, pattern or link, is one table at
// its first place; other files stay, in order.
TEST_F(TableListTest, FileReachedTwiceIsOneTable) {
  // stat follows the symbolic link to the inode of "xa.sst", and the hard link shares that inode,
  // so all three names are one file.
  ASSERT_EQ(0, symlink("xa.sst", "soft.sst"));
  ASSERT_EQ(0, link("xa.sst", "hard.sst"));
  // The spelling that comes first is the one kept, even when it is a link. "new1.sst" has the same
  // bytes as "xa.sst" but its own inode, so it stays: files are compared, not contents. The
  // missing name stays twice because there is no inode to compare.
  const struct {
    std::vector<std::string> lists;
    std::string paths;
  } kCases[] = {
      {{"xa.sst,xa.sst"}, "xa.sst"},
      {{"xa.sst,xa*"}, "xa.sst"},
      {{"xa*,new1.sst,./xa.sst"}, "xa.sst|new1.sst"},
      {{"soft.sst,xa.sst,hard.sst"}, "soft.sst"},
      {{"hard.sst", "new1.sst", "xa.sst"}, "hard.sst|new1.sst"},
      {{"xa.sst", "xa.sst"}, "xa.sst"},
      {{"missing.sst", "missing.sst"}, "missing.sst|missing.sst"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> paths;
    // Rows with one list go through ExpandTableList and the others through ExpandTableLists, so
    // repeats are tested both within a list and across lists.
    const Status status = c.lists.size() == 1
                              ? ExpandTableList(c.lists[0], &paths)
                              : ExpandTableLists(c.lists, &paths);
    ASSERT_TRUE(status.ok()) << c.lists[0] << ": " << status.ToString();
    std::string joined;
    for (const std::string& p : paths)
      joined += (joined.empty() ? "" : "|") + p;
    EXPECT_EQ(c.paths, joined) << c.lists[0];
  }
  // Pieces given apart (the C interface's lists), and the view opened by
  // patterns, the same.
  std::vector<std::string> paths;
  ASSERT_TRUE(ExpandTablePieces({"xa.sst", "hard.sst"}, &paths).ok());
  EXPECT_EQ(std::vector<std::string>{"xa.sst"}, paths);
  MergedSSTable view;
  ASSERT_TRUE(
      view.OpenByPatterns("xa.sst,soft.sst,xa.*", SSTable::ON_DISK, false));
  view.GetPaths(&paths);
  EXPECT_EQ(1u, paths.size());
  // The table holds one entry; reading the file once for each of the three pieces would have
  // counted more.
  EXPECT_EQ(1, view.EntryCount());
}

// MergedSSTable::OpenByPatterns reads a file by its name first, whatever
// the name holds, as the tool and the C interface do.
TEST_F(TableListTest, OpenByPatternsTakesExistingNamesLiterally) {
  // Each name would mean something else if split or matched: "a,b.sst" would fall into two pieces,
  // and "x*.sst" would also bring in "xa.sst".
  for (const char* name : {"new[1].sst", "a,b.sst", "x*.sst"}) {
    MergedSSTable view;
    ASSERT_TRUE(view.OpenByPatterns(dir_ + "/" + name, SSTable::ON_DISK, false))
        << name;
    std::vector<std::string> paths;
    view.GetPaths(&paths);
    EXPECT_EQ(std::vector<std::string>{dir_ + "/" + name}, paths);
  }
}

// A failed open names the file and why; a view names the table that does
// not fit it.
TEST_F(TableListTest, OpenTablesNamesTheCause) {
  FILE* f = fopen("junk.sst", "wb");
  fputs("not a table, not at all, not even close", f);
  fclose(f);
  ASSERT_EQ(0, mkdir("dir.sst", 0755));
  // The two tables agree in their set ID, "7", and in their policy but not in their shard count, 2
  // against 3. Opened together, the second must be refused for that count, as the last row
  // expects.
  const std::string set_a = ReadAll(
      WriteTable({{"k", "v"}},
                 testing::ShardMeta("7", "FingerprintSharding", "2", "0"))
          ->path());
  const std::string set_b = ReadAll(
      WriteTable({{"k", "v"}},
                 testing::ShardMeta("7", "FingerprintSharding", "3", "1"))
          ->path());
  // The pairs hold pointers to the two strings, so the bytes are not copied; both strings outlive
  // the loop.
  for (const auto& named :
       {std::make_pair("s0.sst", &set_a), std::make_pair("s1.sst", &set_b)}) {
    f = fopen(named.first, "wb");
    fwrite(named.second->data(), 1, named.second->size(), f);
    fclose(f);
  }
  // In the failing rows with two paths the first one is good, so the message has to name the
  // second. "xa.sst" and "a" hold the same key and still open as one view.
  const struct {
    std::vector<std::string> paths;
    int code;
    const char* cause;
  } kCases[] = {
      {{"xa.sst"}, Status::kOk, ""},
      {{"xa.sst", "a"}, Status::kOk, ""},
      {{"missing.sst"}, Status::kNotFound, "missing.sst: No such file"},
      {{"xa.sst", "dir.sst"}, Status::kIOError, "dir.sst: is a directory"},
      {{"junk.sst"}, Status::kCorruption, "junk.sst: trailer"},
      {{"xa.sst", "junk.sst"}, Status::kCorruption, "junk.sst: trailer"},
      {{"s0.sst", "s1.sst"},
       Status::kInvalidArgument,
       "s1.sst: its shard count 3 differs from its set's, 2"},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<SSTable> table;
    const Status status = OpenTables(c.paths, SSTable::ON_DISK, false, &table);
    EXPECT_EQ(c.code, status.code()) << c.paths.back() << status.ToString();
    // A failed open must leave no table behind, and a successful one must give a table.
    EXPECT_EQ(status.ok(), table != nullptr);
    // Rows that succeed have an empty cause, which find() locates in any message, so this check
    // says nothing about them.
    EXPECT_NE(std::string::npos, status.message().find(c.cause))
        << status.ToString();
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
