// Reading path compared side by side with LevelDB's table reader.
//
// Both libraries get the same 1,000,000 entries (key "key" + 13-digit
// zero-padded number, 100-byte values of 50 random and 50 repeating bytes,
// ascending) in blocks of --block_size bytes (64 KiB), uncompressed and
// snappy-compressed. Each row prints our time, LevelDB's and the ratio (ours /
// LevelDB's), as medians of several rounds:
//   - point lookups of present and absent keys, warm (the cache holds the
//     whole table) and cold (our default 128-block cache against an 8 MiB
//     LevelDB cache; uncompressed also against LevelDB without mmap, where
//     it reads and caches blocks as we do);
//   - full forward and reverse scans in ns per entry, reading every key and
//     value through the zero-copy accessors (LevelDB: its Slices);
//   - seeks to absent keys, warm and cold, reading the entry found: forwards
//     (Seek) and backwards (ReverseSeek to the last key below; LevelDB:
//     Seek then Prev), and their ratio; a reverse walk down to the key
//     from the last entry, for comparison;
//   - uncompressed, warm and cold, our table with on_disk_sstable_mmap (the
//     file mapped; blocks parsed in place) against LevelDB's default mmap
//     reader.
//
// Times are CPU time of the benchmark thread (see bench::ThreadCpuNs).
//
// Usage: read_bench [--entries=N] [--rounds=R] [--dir=/tmp] [--block_size=B]

#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/sstable.h"

namespace {

bench::Settings g_settings;

using bench::FillValue;
using bench::Key;

// A new value of the shared data set.
std::string Value(std::mt19937* rng) {
  std::string v;
  FillValue(rng, &v);
  return v;
}

// Our table, written with the independent writer of the layout.
void WriteOurs(const std::string& path, int codec) {
  file::sstable::testing::Entries entries;
  entries.reserve(g_settings.entries);
  std::mt19937 rng(301);
  for (int i = 0; i < g_settings.entries; ++i)
    entries.emplace_back(Key(i), Value(&rng));
  file::sstable::testing::TableOptions opt;
  opt.codec = codec;
  opt.block_size = g_settings.block_size;
  const std::string bytes = file::sstable::testing::BuildTable(entries, opt);
  bench::WriteAsBuilt(path, bytes);
}

void WriteLevelDB(const std::string& path, bool snappy) {
  leveldb::Options options;
  options.block_size = g_settings.block_size;
  options.compression =
      snappy ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  leveldb::WritableFile* file = nullptr;
  CHECK(leveldb::Env::Default()->NewWritableFile(path, &file).ok());
  leveldb::TableBuilder builder(options, file);
  std::mt19937 rng(301);
  for (int i = 0; i < g_settings.entries; ++i) builder.Add(Key(i), Value(&rng));
  CHECK(builder.Finish().ok());
  CHECK(file->Close().ok());
  delete file;
}

// A LevelDB file that reads with pread into the caller's scratch, so that
// blocks are copied and cached (no memory mapping).
class PreadFile : public leveldb::RandomAccessFile {
 public:
  explicit PreadFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY)) {
    CHECK(fd_ >= 0);
  }
  ~PreadFile() override { close(fd_); }
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    ssize_t r = pread(fd_, scratch, n, static_cast<off_t>(offset));
    *result = leveldb::Slice(scratch, r < 0 ? 0 : r);
    return r < 0 ? leveldb::Status::IOError("pread") : leveldb::Status::OK();
  }

 private:
  int fd_;
};

// A LevelDB table with its file and cache.
struct LevelDBTable {
  LevelDBTable(const std::string& path, size_t cache_bytes, bool mmap) {
    struct stat st;
    CHECK(stat(path.c_str(), &st) == 0);
    if (mmap) {
      leveldb::RandomAccessFile* f = nullptr;
      CHECK(leveldb::Env::Default()->NewRandomAccessFile(path, &f).ok());
      file.reset(f);
    } else {
      file.reset(new PreadFile(path));
    }
    cache.reset(leveldb::NewLRUCache(cache_bytes));
    options.block_cache = cache.get();
    leveldb::Table* t = nullptr;
    CHECK(leveldb::Table::Open(options, file.get(), st.st_size, &t).ok());
    table.reset(t);
  }
  // Destroy the table before its cache and file.
  ~LevelDBTable() { table.reset(); }

  std::unique_ptr<leveldb::RandomAccessFile> file;
  std::unique_ptr<leveldb::Cache> cache;
  leveldb::Options options;
  std::unique_ptr<leveldb::Table> table;
};

file::SSTable* OpenOurs(const std::string& path, int cache_blocks,
                        bool mmap = false) {
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = cache_blocks;
  FLAGS_on_disk_sstable_mmap = mmap;
  file::SSTable* t = file::SSTable::Open(path, file::SSTable::ON_DISK);
  FLAGS_on_disk_sstable_block_cache = saved;
  FLAGS_on_disk_sstable_mmap = false;
  CHECK(t != nullptr);
  return t;
}

// Median over the rounds of the CPU time of `body` in ns per operation.
double Median(size_t ops, const std::function<size_t()>& body) {
  return bench::MedianNsPerOp(g_settings.rounds, ops, body);
}

size_t OurLookups(const file::SSTable& t,
                  const std::vector<std::string>& keys) {
  size_t found = 0;
  std::string value;
  for (const std::string& k : keys)
    found += t.Lookup(k, &value) ? value.size() : 0;
  return found;
}

size_t LevelDBLookups(const LevelDBTable& t,
                      const std::vector<std::string>& keys) {
  size_t found = 0;
  std::string value;
  leveldb::ReadOptions ro;
  for (const std::string& k : keys) {
    std::unique_ptr<leveldb::Iterator> it(t.table->NewIterator(ro));
    it->Seek(k);
    if (it->Valid() && it->key() == leveldb::Slice(k)) {
      value.assign(it->value().data(), it->value().size());
      found += value.size();
    }
  }
  return found;
}

size_t OurScan(const file::SSTable& t, bool reverse) {
  size_t bytes = 0;
  scoped_ptr<file::SSTable::Iterator> it(reverse ? t.NewReverseIterator()
                                                 : t.NewIterator());
  for (; !it->done(); it->Next()) {
    base::StringPiece k = it->key_piece(), v = it->value_piece();
    bytes += k.size() + v.size() + static_cast<unsigned char>(v[0]);
  }
  return bytes;
}

size_t LevelDBScan(const LevelDBTable& t, bool reverse) {
  size_t bytes = 0;
  std::unique_ptr<leveldb::Iterator> it(
      t.table->NewIterator(leveldb::ReadOptions()));
  for (reverse ? it->SeekToLast() : it->SeekToFirst(); it->Valid();
       reverse ? it->Prev() : it->Next()) {
    leveldb::Slice k = it->key(), v = it->value();
    bytes += k.size() + v.size() + static_cast<unsigned char>(v[0]);
  }
  return bytes;
}

void Row(const char* name, double ours, double theirs);

// Positions on each key and reads the entry there: forwards with Seek
// (the first key not less than it), backwards with ReverseSeek (the last
// key less than it); or, with `walk`, backwards by walking down from the
// last entry, as reverse walks with an upper bound did before ReverseSeek.
enum SeekKind { kForward, kReverse, kWalk };

size_t OurSeeks(const file::SSTable& t, const std::vector<std::string>& keys,
                SeekKind kind) {
  size_t bytes = 0;
  for (const std::string& k : keys) {
    scoped_ptr<file::SSTable::Iterator> it(
        kind == kForward   ? t.Seek(k)
        : kind == kReverse ? t.ReverseSeek(k, file::SSTable::kBelow)
                           : t.NewReverseIterator());
    while (kind == kWalk && !it->done() &&
           !(it->key_piece() < base::StringPiece(k))) {
      it->Next();
    }
    if (!it->done()) bytes += it->key_piece().size() + it->value_piece().size();
  }
  return bytes;
}

// LevelDB's Seek, and Seek then Prev (SeekToLast when the key is past the
// end) for the last key less than the key.
size_t LevelDBSeeks(const LevelDBTable& t, const std::vector<std::string>& keys,
                    bool reverse) {
  size_t bytes = 0;
  for (const std::string& k : keys) {
    std::unique_ptr<leveldb::Iterator> it(
        t.table->NewIterator(leveldb::ReadOptions()));
    it->Seek(k);
    if (reverse) {
      if (it->Valid()) {
        it->Prev();
      } else {
        it->SeekToLast();
      }
    }
    if (it->Valid()) bytes += it->key().size() + it->value().size();
  }
  return bytes;
}

// Rows of forward and reverse seeks over `keys`; returns the reverse
// seek's time over the forward seek's.
double SeekRows(const char* temperature, const file::SSTable& ours,
                const LevelDBTable& ldb, const std::vector<std::string>& keys) {
  const double forward =
      Median(keys.size(), [&] { return OurSeeks(ours, keys, kForward); });
  const double reverse =
      Median(keys.size(), [&] { return OurSeeks(ours, keys, kReverse); });
  Row((std::string(temperature) + " forward seek, one entry").c_str(), forward,
      Median(keys.size(), [&] { return LevelDBSeeks(ldb, keys, false); }));
  Row((std::string(temperature) + " reverse seek, one entry").c_str(), reverse,
      Median(keys.size(), [&] { return LevelDBSeeks(ldb, keys, true); }));
  return reverse / forward;
}

void Row(const char* name, double ours, double theirs) {
  printf("| %-44s | %9.0f | %9.0f | %5.2f |\n", name, ours, theirs,
         ours / theirs);
  fflush(stdout);
}

void RunCodec(bool snappy) {
  const std::string ours_path = g_settings.dir + "/read_bench_ours_" +
                                (snappy ? "snappy" : "none") + ".sst";
  const std::string ldb_path = g_settings.dir + "/read_bench_leveldb_" +
                               (snappy ? "snappy" : "none") + ".ldb";
  WriteOurs(ours_path, snappy ? 4 : 2);
  WriteLevelDB(ldb_path, snappy);
  const char* codec = snappy ? "snappy" : "uncompressed";
  printf("\n%s (1 round = lookups of the key list, or one full scan)\n\n",
         codec);
  printf("| %-44s | %9s | %9s | %5s |\n", "row (ns per op / per entry)", "ours",
         "LevelDB", "ratio");
  printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(),
         std::string(11, '-').c_str(), std::string(11, '-').c_str(),
         std::string(7, '-').c_str());

  std::mt19937 rng(7);
  std::vector<std::string> present, absent;
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(rng() % g_settings.entries);
    present.push_back(Key(n));
    absent.push_back(Key(n) + "a");  // between two present keys
  }
  const std::vector<std::string> cold_present(present.begin(),
                                              present.begin() + 20000);
  const std::vector<std::string> cold_absent(absent.begin(),
                                             absent.begin() + 20000);

  double warm_ratio = 0, cold_ratio = 0, walk_ns = 0;
  {  // warm: caches hold the whole table
    scoped_ptr<file::SSTable> ours(OpenOurs(ours_path, 1 << 20));
    LevelDBTable ldb(ldb_path, size_t{1} << 30, true);
    OurScan(*ours, false);
    LevelDBScan(ldb, false);
    Row("warm lookup, present keys",
        Median(present.size(), [&] { return OurLookups(*ours, present); }),
        Median(present.size(), [&] { return LevelDBLookups(ldb, present); }));
    Row("warm lookup, absent keys",
        Median(absent.size(), [&] { return OurLookups(*ours, absent); }),
        Median(absent.size(), [&] { return LevelDBLookups(ldb, absent); }));
    Row("warm forward scan",
        Median(g_settings.entries, [&] { return OurScan(*ours, false); }),
        Median(g_settings.entries, [&] { return LevelDBScan(ldb, false); }));
    Row("warm reverse scan",
        Median(g_settings.entries, [&] { return OurScan(*ours, true); }),
        Median(g_settings.entries, [&] { return LevelDBScan(ldb, true); }));
    warm_ratio = SeekRows("warm", *ours, ldb, absent);
    const std::vector<std::string> few(absent.begin(), absent.begin() + 20);
    walk_ns = Median(few.size(), [&] { return OurSeeks(*ours, few, kWalk); });
    if (!snappy) {  // Cached blocks that are views of the mapping.
      scoped_ptr<file::SSTable> mapped(OpenOurs(ours_path, 1 << 20, true));
      OurScan(*mapped, false);
      Row("warm lookup, present keys (both mmap)",
          Median(present.size(), [&] { return OurLookups(*mapped, present); }),
          Median(present.size(), [&] { return LevelDBLookups(ldb, present); }));
      Row("warm lookup, absent keys (both mmap)",
          Median(absent.size(), [&] { return OurLookups(*mapped, absent); }),
          Median(absent.size(), [&] { return LevelDBLookups(ldb, absent); }));
      Row("warm forward scan (both mmap)",
          Median(g_settings.entries, [&] { return OurScan(*mapped, false); }),
          Median(g_settings.entries, [&] { return LevelDBScan(ldb, false); }));
    }
  }
  {  // cold: our default 128 blocks, LevelDB 8 MiB (its default file access)
    scoped_ptr<file::SSTable> ours(OpenOurs(ours_path, 128));
    LevelDBTable ldb(ldb_path, 8 << 20, true);
    const double op = Median(cold_present.size(),
                             [&] { return OurLookups(*ours, cold_present); });
    const double oa = Median(cold_absent.size(),
                             [&] { return OurLookups(*ours, cold_absent); });
    const double fs =
        Median(g_settings.entries, [&] { return OurScan(*ours, false); });
    const double rs =
        Median(g_settings.entries, [&] { return OurScan(*ours, true); });
    const char* tag = snappy ? "" : " (LevelDB mmap)";
    Row((std::string("cold lookup, present keys") + tag).c_str(), op,
        Median(cold_present.size(),
               [&] { return LevelDBLookups(ldb, cold_present); }));
    Row((std::string("cold lookup, absent keys") + tag).c_str(), oa,
        Median(cold_absent.size(),
               [&] { return LevelDBLookups(ldb, cold_absent); }));
    Row((std::string("cold forward scan") + tag).c_str(), fs,
        Median(g_settings.entries, [&] { return LevelDBScan(ldb, false); }));
    Row((std::string("cold reverse scan") + tag).c_str(), rs,
        Median(g_settings.entries, [&] { return LevelDBScan(ldb, true); }));
    cold_ratio = SeekRows("cold", *ours, ldb, cold_absent);
    if (!snappy) {
      scoped_ptr<file::SSTable> mapped(OpenOurs(ours_path, 128, true));
      Row("cold lookup, present keys (both mmap)",
          Median(cold_present.size(),
                 [&] { return OurLookups(*mapped, cold_present); }),
          Median(cold_present.size(),
                 [&] { return LevelDBLookups(ldb, cold_present); }));
      Row("cold lookup, absent keys (both mmap)",
          Median(cold_absent.size(),
                 [&] { return OurLookups(*mapped, cold_absent); }),
          Median(cold_absent.size(),
                 [&] { return LevelDBLookups(ldb, cold_absent); }));
      Row("cold forward scan (both mmap)",
          Median(g_settings.entries, [&] { return OurScan(*mapped, false); }),
          Median(g_settings.entries, [&] { return LevelDBScan(ldb, false); }));
    }
    if (!snappy) {
      LevelDBTable nommap(ldb_path, 8 << 20, false);
      Row("cold lookup, present keys (LevelDB pread)", op,
          Median(cold_present.size(),
                 [&] { return LevelDBLookups(nommap, cold_present); }));
      Row("cold lookup, absent keys (LevelDB pread)", oa,
          Median(cold_absent.size(),
                 [&] { return LevelDBLookups(nommap, cold_absent); }));
      Row("cold forward scan (LevelDB pread)", fs,
          Median(g_settings.entries,
                 [&] { return LevelDBScan(nommap, false); }));
    }
  }
  printf(
      "\nours, reverse seek / forward seek: warm %.2f, cold %.2f; a walk "
      "down from the last entry instead (20 keys, warm): %.0f ns per op\n",
      warm_ratio, cold_ratio, walk_ns);
  unlink(ours_path.c_str());
  unlink(ldb_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  printf("read_bench: %d entries, %d-byte blocks, median of %d rounds\n",
         g_settings.entries, g_settings.block_size, g_settings.rounds);
  RunCodec(false);
  RunCodec(true);
  return 0;
}
