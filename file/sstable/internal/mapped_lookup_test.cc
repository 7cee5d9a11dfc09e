// Lookups on mapped uncompressed tables, which answer from kept samples of
// blocks that parsed whole once instead of parsing them again: every
// answer, status and table status must be what a table that reads its file
// gives, over a table of cases (cache size x key mix x damage), for a
// sequence of lookups that revisits evicted blocks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"
#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

using testing::Entries;
using testing::TableOptions;
using testing::TempFile;

enum Damage {
  kNone,
  // The length of the last item of block 2 runs past the block's end: the
  // keys in front of it are whole, but the block does not parse.
  kTail,
  // A block holds a key out of order (it parses; a bisection and a walk
  // over its items may disagree).
  kUnsorted,
  // The data index places block 0 before the start of the file: its read
  // fails, and the table's status records the failure.
  kOutside,
};

// Cache size in blocks, duplicate keys or not, damage.
typedef std::tuple<int, bool, Damage> Case;

Entries MakeEntries(bool duplicates, Damage damage) {
  Entries e;
  for (int i = 0; i < 120; ++i) {
    char k[16];
    snprintf(k, sizeof(k), "k%04d", duplicates ? i / 3 * 3 : i * 2);
    e.emplace_back(k, "v" + std::to_string(i) + std::string(i % 7, 'x'));
  }
  // Blocks of about 8 items: key 19 comes after key 10, in block 1.
  if (damage == kUnsorted) {
    std::rotate(e.begin() + 11, e.begin() + 19, e.begin() + 20);
  }
  return e;
}

// Every key, its neighbours, keys outside the range: twice, so that the
// second pass meets blocks evicted from a small cache; then every key twice
// around a lookup in the first block.
std::vector<std::string> Probes(const Entries& e) {
  std::vector<std::string> p = {"", "a", "zzz"};
  for (const auto& kv : e) {
    p.push_back(kv.first);
    p.push_back(kv.first + "0");
    p.push_back(kv.first.substr(0, kv.first.size() - 1));
  }
  std::vector<std::string> all = p;
  all.insert(all.end(), p.rbegin(), p.rend());
  // Each key around a visit to the first block (damaged in some cases):
  // the block of the key must then be cached, or not, as when read.
  for (const auto& kv : e) all.insert(all.end(), {kv.first, "", kv.first});
  return all;
}

int64_t Int32At(const std::string& file, int64_t pos) {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(file.data()) + pos;
  return (int64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// What the table at `path` answers, with the table status after each call.
std::string Answers(const std::string& path, bool mmap,
                    const std::vector<std::string>& probes) {
  const bool saved = FLAGS_on_disk_sstable_mmap;
  FLAGS_on_disk_sstable_mmap = mmap;
  scoped_ptr<SSTable> t(SSTable::Open(path, SSTable::ON_DISK));
  FLAGS_on_disk_sstable_mmap = saved;
  if (t.get() == nullptr) return "null";
  std::string seen;
  // Runs of one kind of call, so that what one call leaves in the cache
  // shows in the next.
  for (const std::string& key : probes) {
    std::string v = "-";
    seen += t->Lookup(key, &v) ? "1" + v : "0" + v;
    seen += t->GetStatus().ToString() + "\n";
  }
  for (const std::string& key : probes) {
    std::string v = "-";
    seen += t->Get(key, &v).ToString() + v;
    seen += t->GetStatus().ToString() + "\n";
  }
  for (const std::string& key : probes) {
    scoped_ptr<SSTable::Iterator> it(t->Seek(key));
    seen += (it->done() ? "-" : it->key()) + it->status().ToString();
    seen += t->GetStatus().ToString() + "\n";
  }
  return seen;
}

class MappedLookupTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_cache_ = FLAGS_on_disk_sstable_block_cache;
    FLAGS_on_disk_sstable_block_cache = std::get<0>(GetParam());
    const Damage damage = std::get<2>(GetParam());
    entries_ = MakeEntries(std::get<1>(GetParam()), damage);
    TableOptions opt;
    opt.block_size = 160;  // About 8 items of 16 to 28 bytes per block.
    testing::TableLayout layout;
    std::string file = testing::BuildTable(entries_, opt, &layout);
    if (damage == kTail) {
      // The value length of the last item of block 2 grows by 256.
      int64_t pos = layout.block_offsets[2] + 8;
      int64_t last = pos;
      while (pos < layout.block_offsets[3]) {
        last = pos;
        pos += 8 + Int32At(file, pos) + Int32At(file, pos + 4);
      }
      file[last + 6] = static_cast<char>(file[last + 6] + 1);
    } else if (damage == kOutside) {
      std::string before;
      testing::PutInt64(&before, static_cast<uint64_t>(-5));
      file.replace(layout.data_index_offset + 8, 8, before);
    }
    file_.reset(new TempFile(file));
  }
  void TearDown() override { FLAGS_on_disk_sstable_block_cache = saved_cache_; }

  Entries entries_;
  scoped_ptr<TempFile> file_;
  int saved_cache_;
};

TEST_P(MappedLookupTest, MappedAnswersAsRead) {
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> probes = Probes(entries_);
  const std::string read = Answers(file_->path(), false, probes);
  const std::string mapped = Answers(file_->path(), true, probes);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read, mapped);
  // The read answers themselves are right (checked against the model
  // elsewhere); here the damage must show where it is reached.
  const Damage damage = std::get<2>(GetParam());
  EXPECT_EQ(damage == kTail, read.find("block 2") != std::string::npos);
  EXPECT_EQ(damage == kOutside,
            read.find("range outside the file") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedLookupTest,
    ::testing::Combine(::testing::Values(0, 1, 2, 128), ::testing::Bool(),
                       ::testing::Values(kNone, kTail, kUnsorted, kOutside)));

}  // namespace
}  // namespace sstable
}  // namespace file
