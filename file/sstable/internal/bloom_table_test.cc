// Tables that carry a Bloom filter: what the builders write, lookups that
// the filter answers without reading a block, damaged filters, and views
// over many tables without a sharding policy.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_parts_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"

namespace file {
namespace sstable {
namespace {

typedef std::vector<std::pair<std::string, std::string> > Entries;

using base::testing_util::ReadFile;

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  fclose(f);
}

std::string Key(const char* prefix, int i) {
  char key[32];
  snprintf(key, sizeof(key), "%s%06d", prefix, i);
  return key;
}

// Keys "<prefix><i>" for i = first, first + step, ... (n of them).
Entries MakeEntries(const char* prefix, int first, int step, int n) {
  Entries entries;
  for (int i = 0; i < n; ++i) {
    const int k = first + i * step;
    entries.emplace_back(Key(prefix, k), "v" + std::to_string(k));
  }
  return entries;
}

struct Build {
  bool sorted = true;
  int codec = 2;
  bool bloom = true;
  bool checksums = true;
};

bool BuildTable(const Build& b, const std::string& path, const Entries& entries,
                const Entries& meta = Entries()) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(b.codec);
  option.SetBlockSize(256);
  option.SetWriteBlockChecksums(b.checksums);
  option.SetWriteBloomFilter(b.bloom);
  std::unique_ptr<SSTableBuilder> builder;
  if (b.sorted) {
    builder.reset(new SingleSSTableBuilder(option));
  } else {
    builder.reset(new UnsortedSSTableBuilder(option));
  }
  builder->AddMetaData("owner", "me");
  for (const auto& m : meta) builder->AddMetaData(m.first, m.second);
  for (const auto& e : entries) {
    if (!builder->Add(e.first, e.second)) return false;
  }
  return builder->Flush();
}

using table_parts::Parse;
using table_parts::Parts;

// Flips the last stored byte of every data block: with block checksums,
// any block read is then a Corruption, so a NotFound proves no block was
// read.
void DamageEveryBlock(const std::string& path) {
  std::string bytes = ReadFile(path);
  Parts parts;
  Parse(bytes, &parts);
  for (int b = 0; b < parts.index.GetBlockSize(); ++b) {
    const int64 end = b + 1 < parts.index.GetBlockSize()
                          ? parts.index.GetOffset(b + 1)
                          : parts.trailer.file_info_offset();
    bytes[end - 1] ^= 0x20;
  }
  WriteFile(path, bytes);
}

// The filter that the table at `path` carries.
void ReadFilter(const std::string& path, BloomFilter* filter) {
  Parts parts;
  Parse(ReadFile(path), &parts);
  const std::string* value = FindBloomFilter(parts.info.meta_items);
  ASSERT_NE(nullptr, value);
  ASSERT_TRUE(filter->Decode(*value));
}

class BloomTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FLAGS_use_bloom_filters = true;
    FLAGS_sstable_bloom_filters = false;
  }
  std::string Path(const std::string& name) { return dir_.Sub(name); }
  base::testing_util::ScratchDir dir_;
};

// With the option every builder adds the filter of the table's keys as the
// last user item, after the checksums; the blocks and the other items stay
// as without it. The flag asks for it in every build.
TEST_F(BloomTableTest, BuildersWriteTheFilterOfTheKeysLast) {
  const Entries entries = MakeEntries("k", 0, 1, 500);
  BloomFilterBuilder expected;
  for (const auto& e : entries) expected.Add(e.first);
  for (int codec : {2, 4}) {
    for (bool sorted : {true, false}) {
      for (int how : {0, 1, 2}) {  // option, flag, neither
        SCOPED_TRACE(std::to_string(codec) + (sorted ? " sorted " : " ") +
                     std::to_string(how));
        Build b;
        b.sorted = sorted;
        b.codec = codec;
        b.bloom = how == 0;
        FLAGS_sstable_bloom_filters = how == 1;
        ASSERT_TRUE(BuildTable(b, Path("f"), entries));
        b.bloom = false;
        FLAGS_sstable_bloom_filters = false;
        ASSERT_TRUE(BuildTable(b, Path("plain"), entries));
        const std::string with = ReadFile(Path("f"));
        const std::string plain = ReadFile(Path("plain"));
        Parts p, q;
        Parse(with, &p);
        Parse(plain, &q);
        ASSERT_EQ(q.trailer.file_info_offset(), p.trailer.file_info_offset());
        EXPECT_EQ(plain.substr(0, q.trailer.file_info_offset()),
                  with.substr(0, p.trailer.file_info_offset()));
        ASSERT_EQ(2u, q.info.meta_items.size());
        ASSERT_EQ(how == 2 ? 2u : 3u, p.info.meta_items.size());
        EXPECT_EQ(q.info.meta_items[1], p.info.meta_items[1]);
        if (how == 2) continue;
        EXPECT_EQ(kBloomFilterKey, p.info.meta_items[2].first);
        EXPECT_EQ(expected.Encode(), p.info.meta_items[2].second);
      }
    }
  }
}

// A key the filter rules out is answered NotFound without reading a block
// (every block of the table is damaged, so a read would be a Corruption);
// a key it lets through is read. Without the filter (flag off) every
// lookup reads a block.
TEST_F(BloomTableTest, AbsentKeyReadsNoBlock) {
  const Entries entries = MakeEntries("k", 0, 2, 2000);
  ASSERT_TRUE(BuildTable(Build(), Path("t"), entries));
  BloomFilter filter;
  ReadFilter(Path("t"), &filter);
  DamageEveryBlock(Path("t"));
  for (bool use : {true, false}) {
    FLAGS_use_bloom_filters = use;
    std::unique_ptr<SSTable> table(SSTable::Open(Path("t"), SSTable::ON_DISK));
    ASSERT_NE(nullptr, table);
    std::string value;
    // Lookup has no status of its own, but every block read records the
    // table's: lookups of ruled-out keys leave it untouched.
    for (int i = 1; i < 4000; i += 2) {
      const std::string key = Key("k", i);
      if (use && filter.MayContain(key)) continue;
      EXPECT_FALSE(table->Lookup(key, &value)) << key;
    }
    EXPECT_EQ(use, table->GetStatus().ok()) << table->GetStatus().ToString();
    int skipped = 0;
    for (int i = 1; i < 4000; i += 2) {  // the odd keys are absent
      const std::string key = Key("k", i);
      const file::Status s = table->Get(key, &value);
      const bool ruled_out = use && !filter.MayContain(key);
      EXPECT_EQ(ruled_out, s.IsNotFound()) << key << " " << s.ToString();
      EXPECT_EQ(!ruled_out, s.IsCorruption()) << key << " " << s.ToString();
      EXPECT_EQ(false, table->Lookup(key, &value) && ruled_out) << key;
      skipped += ruled_out;
    }
    if (use) {
      EXPECT_GT(skipped, 1950);  // about 99% of 2000
    } else {
      EXPECT_EQ(0, skipped);
    }
    // A present key is never ruled out: its block is read.
    EXPECT_TRUE(table->Get(entries[100].first, &value).IsCorruption());
  }
}

// FilterMayContain, which a view asks with one hash of the key for all its
// tables, gives the table's filter's answer for every kind of table; a
// table without a filter, or read with filters turned off, may hold any
// key.
TEST_F(BloomTableTest, FilterMayContainAnswersFromTheKeysHash) {
  const Entries entries = MakeEntries("k", 0, 2, 1000);
  ASSERT_TRUE(BuildTable(Build(), Path("f"), entries));
  Build plain;
  plain.bloom = false;
  ASSERT_TRUE(BuildTable(plain, Path("plain"), entries));
  BloomFilter filter;
  ReadFilter(Path("f"), &filter);
  for (bool use : {true, false}) {
    FLAGS_use_bloom_filters = use;
    for (SSTable::Type type :
         {SSTable::ON_DISK, SSTable::IN_MEMORY, SSTable::ON_DISK_MAPPED}) {
      std::unique_ptr<SSTable> with(SSTable::Open(Path("f"), type));
      std::unique_ptr<SSTable> without(SSTable::Open(Path("plain"), type));
      ASSERT_NE(nullptr, with);
      ASSERT_NE(nullptr, without);
      int ruled_out = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::string key = Key("k", i);
        const uint64 hash = BloomFilter::Hash(key);
        const bool may = FilterMayContain(*with, hash);
        EXPECT_EQ(!use || filter.MayContain(key), may) << key;
        EXPECT_TRUE(FilterMayContain(*without, hash)) << key;
        ruled_out += !may;
      }
      EXPECT_GT(ruled_out, use ? 950 : -1);  // about 99% of the odd keys
      EXPECT_EQ(0, use ? 0 : ruled_out);
    }
  }
}

// The table whose file info holds `value` as its filter item (after the
// checksums), built from the table at `from`.
void WithFilterItem(const std::string& from, const std::string& value,
                    const std::string& to) {
  const std::string bytes = ReadFile(from);
  Parts parts;
  Parse(bytes, &parts);
  FileInfo info;
  for (const auto& item : parts.info.meta_items) {
    info.AddItem(item.first,
                 item.first == kBloomFilterKey ? value : item.second);
  }
  const int64 info_offset = parts.trailer.file_info_offset();
  const std::string new_info = info.ToString();
  const int64 index_offset = parts.trailer.data_index_offset();
  FileTrailer trailer;
  trailer.set_file_info_offset(info_offset);
  trailer.set_data_index_offset(info_offset + new_info.size());
  trailer.set_data_index_count(parts.index.GetBlockSize());
  trailer.set_total_uncompressed_bytes(
      parts.trailer.total_uncompressed_bytes());
  trailer.set_entry_count(parts.trailer.entry_count());
  trailer.set_compression_codec(parts.trailer.compression_codec());
  WriteFile(to,
            bytes.substr(0, info_offset) + new_info +
                bytes.substr(index_offset, bytes.size() - 60 - index_offset) +
                trailer.ToString());
}

// A filter item that is damaged (wrong length, bad header, altered bits)
// makes the table unreadable, as a damaged checksum item does: it is never
// trusted into a wrong "not found". With the filter turned off the table
// reads as one without it.
TEST_F(BloomTableTest, DamagedFilterIsRefused) {
  const Entries entries = MakeEntries("k", 0, 1, 300);
  ASSERT_TRUE(BuildTable(Build(), Path("t"), entries));
  Parts parts;
  Parse(ReadFile(Path("t")), &parts);
  const std::string good = *FindBloomFilter(parts.info.meta_items);
  std::string zeroed = good;
  for (size_t i = 10; i < zeroed.size(); ++i) zeroed[i] = 0;
  const std::string damaged[] = {good.substr(0, good.size() - 1),
                                 good.substr(0, 9), "\x02" + good.substr(1),
                                 zeroed};
  for (const std::string& value : damaged) {
    WithFilterItem(Path("t"), value, Path("bad"));
    for (SSTable::Type type : {SSTable::ON_DISK, SSTable::IN_MEMORY}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(nullptr, SSTable::Open(Path("bad"), type));
      EXPECT_NE(std::string::npos,
                testing::internal::GetCapturedStderr().find(
                    "bloom filter is damaged: " + Path("bad")));
    }
    FLAGS_use_bloom_filters = false;
    std::unique_ptr<SSTable> table(
        SSTable::Open(Path("bad"), SSTable::ON_DISK));
    ASSERT_NE(nullptr, table);
    std::string v;
    for (const auto& e : entries) {
      ASSERT_TRUE(table->Lookup(e.first, &v)) << e.first;
      EXPECT_EQ(e.second, v);
    }
    FLAGS_use_bloom_filters = true;
  }
  // The untouched item rebuilt the same way opens.
  WithFilterItem(Path("t"), good, Path("same"));
  EXPECT_NE(nullptr, std::unique_ptr<SSTable>(
                         SSTable::Open(Path("same"), SSTable::ON_DISK)));
}

// A view of a base table and 30 small tables, none with a set id: every
// key of the model is found with its value, in memory and on disk; an
// absent key is answered without a block read when every filter rules
// it out.
TEST_F(BloomTableTest, MergedViewOfTablesWithoutAPolicy) {
  std::multimap<std::string, std::string> model;
  std::vector<std::string> paths;
  std::vector<Entries> tables;
  tables.push_back(MakeEntries("k", 0, 3, 900));  // multiples of 3
  for (int t = 0; t < 30; ++t) {
    tables.push_back(MakeEntries("k", 3000 + t * 3, 90, 10));
  }
  for (size_t t = 0; t < tables.size(); ++t) {
    paths.push_back(Path("t" + std::to_string(t)));
    ASSERT_TRUE(BuildTable(Build(), paths.back(), tables[t]));
    for (const auto& e : tables[t]) model.emplace(e.first, e.second);
  }
  {
    MergedSSTable view;
    ASSERT_TRUE(view.Open(paths, SSTable::ON_DISK, false));
    std::string value;
    for (int i = 0; i < 6000; ++i) {
      const std::string key = Key("k", i);
      const auto found = model.find(key);
      ASSERT_EQ(found != model.end(), view.Lookup(key, &value)) << key;
      if (found != model.end()) {
        EXPECT_EQ(found->second, value);
      }
    }
  }
  std::vector<BloomFilter> filters(paths.size());
  for (size_t t = 0; t < paths.size(); ++t) {
    ReadFilter(paths[t], &filters[t]);
    DamageEveryBlock(paths[t]);
  }
  MergedSSTable view;
  ASSERT_TRUE(view.Open(paths, SSTable::ON_DISK, false));
  int skipped = 0;
  std::string value;
  for (int i = 1; i < 6000; i += 3) {  // never a key of any table
    const std::string key = Key("k", i);
    bool admitted = false;
    for (const BloomFilter& f : filters) admitted |= f.MayContain(key);
    const file::Status s = view.Get(key, &value);
    EXPECT_EQ(!admitted, s.IsNotFound()) << key << " " << s.ToString();
    skipped += !admitted;
  }
  EXPECT_GT(skipped, 1000);  // of 2000: each filter passes about 1%
}

// A set with an id but no policy, whose tables carry filters, opened out
// of shard order: its tables are asked in shard order, each through its
// own filter, so every key of every shard is found with its value and a
// key of none is not.
TEST_F(BloomTableTest, SetWithoutAPolicyOpenedOutOfOrder) {
  const int kShards = 4;
  std::vector<std::string> paths(kShards);
  std::map<std::string, std::string> model;
  for (int s = 0; s < kShards; ++s) {
    const Entries entries = MakeEntries("k", s, kShards, 150);
    paths[s] = Path("shard" + std::to_string(s));
    ASSERT_TRUE(BuildTable(Build(), paths[s], entries,
                           {{"SSTableSetID", "s"},
                            {"ShardingPolicy", ""},
                            {"NumShard", std::to_string(kShards)},
                            {"ShardID", std::to_string(s)}}));
    model.insert(entries.begin(), entries.end());
  }
  MergedSSTable view;
  ASSERT_TRUE(view.Open({paths[2], paths[0], paths[3], paths[1]},
                        SSTable::ON_DISK, false));
  std::string value;
  for (int i = 0; i < 700; ++i) {
    const std::string key = Key("k", i);
    const auto found = model.find(key);
    ASSERT_EQ(found != model.end(), view.Get(key, &value).ok()) << key;
    if (found != model.end()) {
      EXPECT_EQ(found->second, value) << key;
    }
  }
}

// A view without a policy asks each table's filter, of every table kind,
// before the table itself. An in-memory table's own lookups ignore its
// filter; given the valid filter of other keys, it still finds its own,
// while the view, trusting the filter as on-disk tables do, skips it.
TEST_F(BloomTableTest, ViewAsksEachTablesFilterFirst) {
  const Entries mine = MakeEntries("k", 0, 2, 200);    // even keys
  const Entries others = MakeEntries("k", 1, 2, 200);  // odd keys
  ASSERT_TRUE(BuildTable(Build(), Path("mine"), mine));
  ASSERT_TRUE(BuildTable(Build(), Path("others"), others));
  Parts parts;
  Parse(ReadFile(Path("others")), &parts);
  WithFilterItem(Path("mine"), *FindBloomFilter(parts.info.meta_items),
                 Path("t"));
  BloomFilter foreign;
  ReadFilter(Path("t"), &foreign);
  std::unique_ptr<SSTable> table(SSTable::Open(Path("t"), SSTable::IN_MEMORY));
  ASSERT_NE(nullptr, table);
  MergedSSTable view;
  ASSERT_TRUE(view.Open({Path("t")}, SSTable::IN_MEMORY, false));
  int skipped = 0;
  std::string value;
  for (const auto& e : mine) {
    ASSERT_TRUE(table->Lookup(e.first, &value)) << e.first;
    const bool admitted = foreign.MayContain(e.first);
    EXPECT_EQ(admitted, view.Lookup(e.first, &value)) << e.first;
    skipped += !admitted;
  }
  EXPECT_GT(skipped, 190);  // about 99% of 200
}

}  // namespace
}  // namespace sstable
}  // namespace file
