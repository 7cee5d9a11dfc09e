// The merged view: merged scans over K tables and lookups routed through a
// shard set, each beside the same work on one table.
//
// The data set is the shared one (bench_data.h): 1,000,000 entries, keys
// "key" + 13-digit number, 100-byte values, uncompressed 64 KiB blocks,
// written with the independent writer of the layout.
//   - merged forward scan over K = 1, 4, 16, 64 tables holding the entries
//     round-robin (entry i in table i mod K, so every step of the merge
//     changes table), in ns per entry, reading every key and value through
//     the zero-copy accessors; beside it the scan of one table holding all
//     entries, and the same merge done as the plain algorithm does it (an
//     ordered multiset of sub-iterators, keys and values copied into the
//     current entry and compared as copies), to show what the tournament
//     tree and the borrowed current entry are worth;
//   - warm lookups of 200,000 random present keys through a merged view of
//     the 16 shards of a set (FingerprintSharding) beside lookups in the one
//     table;
//   - random lookups through the 1,024 shards of a set with every table in
//     the shared block cache (--cache_mb, default 32 MiB, smaller than the
//     data: most lookups read a block), beside the same lookups in one
//     table using the same shared cache; the time to open the set per
//     table, the cache's charge, and the growth of the resident memory.
// Block caches hold every block (warm). Each figure is the median of the
// rounds in CPU time of the benchmark thread; every row's rounds alternate
// with rounds of its single-table counterpart, so that the ratio compares
// times taken under the same load of a shared machine.
//
// Usage: merged_bench [--entries=N] [--rounds=R] [--dir=/tmp] [--k=K]
//                     [--cache_mb=M] [--shared_cache_only] [--mmap]
//                     [--one_table_piece_kb=KB] [--drop_page_cache]
// (--k: only the merged scan over K tables, for profiling; --mmap: every
// table mapped, so that the 1,024-shard rows show the view's own cost
// without the read system calls; --one_table_piece_kb: the one table
// written in write() calls of KB KiB instead of the library's write size,
// to compare it with shards of the same folio layout; --drop_page_cache:
// the 1,024-shard rows' files, the one table's included, are synced and
// dropped from the page cache before the warm-up, so that both sides read
// from pages the reads themselves brought in, not from the folios the
// writes left, whose sizes follow each file's write pattern and size)

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/sstable/internal/merged_iterator.h"
#include "file/sstable/internal/merged_sstable_test_util.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_test_util.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/types.h"
#include "util/sharding/sharding_policy.h"

namespace {

using file::sstable::testing::Entries;

bench::Settings g_settings;
int g_only_k = 0;
int g_cache_mb = 32;
size_t g_one_table_piece = 0;    // --one_table_piece_kb; 0: as built
bool g_drop_page_cache = false;  // --drop_page_cache

using bench::ThreadCpuNs;

// Writes `entries` (sorted) as a table at `path` with user metadata `meta`,
// in write() calls of `piece` bytes (0: as the library's builders write).
void Write(const std::string& path, const Entries& entries,
           const Entries& meta = Entries(), size_t piece = 0) {
  file::sstable::testing::TableOptions opt;
  opt.block_size = 65536;
  opt.meta = meta;
  const std::string bytes = file::sstable::testing::BuildTable(entries, opt);
  if (piece == 0) {
    bench::WriteAsBuilt(path, bytes);
  } else {
    bench::WriteInPieces(path, bytes, piece);
  }
}

// Writes `entries` into `k` tables, entry i into table i mod k (or into
// the shard `policy` gives it, with the set's metadata); returns the paths.
std::vector<std::string> WriteSplit(const Entries& entries, int k,
                                    const std::string& policy) {
  std::vector<Entries> parts(k);
  std::unique_ptr<util::ShardingPolicy> p;
  if (!policy.empty()) {
    p.reset(util::ShardingPolicyRegisterer::GetInstanceByName(policy));
    p->SetShardingNumber(k);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    parts[p ? p->Shard(entries[i].first) : i % k].push_back(entries[i]);
  }
  std::vector<std::string> paths;
  for (int t = 0; t < k; ++t) {
    paths.push_back(g_settings.dir + "/merged_bench_" + std::to_string(k) +
                    "_" + std::to_string(t) + ".sst");
    Entries meta;
    if (p) {
      meta = file::sstable::testing::ShardMeta(
          "bench", policy, std::to_string(k), std::to_string(t));
    }
    Write(paths.back(), parts[t], meta);
  }
  return paths;
}

// Writes back and drops the page cache of each file in `paths`, so that
// the next reads bring their pages in as reads do (readahead's folios).
void DropPageCache(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    const int fd = open(p.c_str(), O_RDONLY);
    CHECK(fd >= 0) << p;
    CHECK(fdatasync(fd) == 0) << p;
    CHECK(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) << p;
    CHECK(close(fd) == 0);
  }
}

void Remove(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) unlink(p.c_str());
}

// Reads every entry through the zero-copy accessors.
size_t Scan(const file::SSTable& table) {
  scoped_ptr<file::SSTable::Iterator> it(table.NewIterator());
  size_t bytes = 0;
  for (; !it->done(); it->Next()) {
    bytes += it->key_piece().size() + it->value_piece().size();
  }
  return bytes;
}

// The merge as the plain algorithm does it: an ordered multiset of
// sub-iterators compared by copies of their entries, the current entry
// copied out before its sub-iterator moves.
struct CopyingComp {
  bool operator()(const file::SSTable::Iterator* a,
                  const file::SSTable::Iterator* b) const {
    const std::string ka = a->key(), kb = b->key();
    if (ka != kb) return ka < kb;
    return a->value() < b->value();
  }
};

size_t MultisetScan(const std::vector<std::unique_ptr<file::SSTable> >& ts) {
  std::multiset<file::SSTable::Iterator*, CopyingComp> queue;
  for (const auto& t : ts) queue.insert(t->NewIterator());
  std::string key, value;
  size_t bytes = 0;
  while (!queue.empty()) {
    auto first = queue.begin();
    file::SSTable::Iterator* it = *first;
    key = it->key();
    value = it->value();
    it->Next();
    queue.erase(first);
    if (it->done()) {
      delete it;
    } else {
      queue.insert(it);
    }
    bytes += key.size() + value.size();
  }
  return bytes;
}

size_t Lookups(const file::SSTable& t, const std::vector<std::string>& keys) {
  std::string v;
  size_t found = 0;
  for (const std::string& k : keys) found += t.Lookup(k, &v) ? v.size() : 0;
  return found;
}

// Medians of `a` and `b` over the rounds, their rounds alternating, so
// that both meet the same load of a shared machine.
std::pair<double, double> Medians(int ops, const std::function<size_t()>& a,
                                  const std::function<size_t()>& b) {
  std::vector<double> times_a, times_b;
  size_t sink = 0;
  for (int r = 0; r < g_settings.rounds; ++r) {
    double start = ThreadCpuNs();
    sink += a();
    times_a.push_back((ThreadCpuNs() - start) / ops);
    start = ThreadCpuNs();
    sink += b();
    times_b.push_back((ThreadCpuNs() - start) / ops);
  }
  if (sink == 42) printf(" ");  // keeps the work observable
  return {bench::MiddleOf(times_a), bench::MiddleOf(times_b)};
}

void Row(const char* name, double ns, double base) {
  printf("| %-40s | %9.1f | %9.1f | %5.2f |\n", name, ns, base, ns / base);
}

void Header(const char* title) {
  printf("\n%s\n\n| %-40s | %9s | %9s | %5s |\n|%s|%s|%s|%s|\n", title, "row",
         "ns", "one table", "ratio", std::string(42, '-').c_str(),
         std::string(11, '-').c_str(), std::string(11, '-').c_str(),
         std::string(7, '-').c_str());
}

// Each row beside the single-table scan measured in alternate rounds.
void ScanRows(const Entries& entries, const file::SSTable& single) {
  const int n = g_settings.entries;
  auto scan_single = [&] { return Scan(single); };
  Header("forward scan, ns per entry (ratio: against one table)");
  for (int k : {1, 4, 16, 64}) {
    if (g_only_k != 0 && k != g_only_k) continue;
    const std::vector<std::string> paths = WriteSplit(entries, k, "");
    file::MergedSSTable view;
    CHECK(view.Open(paths, file::SSTable::ON_DISK, false));
    std::pair<double, double> t =
        Medians(n, scan_single, [&] { return Scan(view); });
    Row(("merged, K = " + std::to_string(k)).c_str(), t.second, t.first);
    std::vector<std::unique_ptr<file::SSTable> > tables;
    for (const std::string& p : paths) {
      tables.emplace_back(file::SSTable::Open(p, file::SSTable::ON_DISK));
    }
    if (g_only_k == 0) {
      t = Medians(n, scan_single, [&] { return MultisetScan(tables); });
      Row(("multiset with copies, K = " + std::to_string(k)).c_str(), t.second,
          t.first);
    }
    Remove(paths);
  }
}

void LookupRows(const Entries& entries, const file::SSTable& single) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i) {
    keys.push_back(entries[rng() % entries.size()].first);
  }
  const std::vector<std::string> paths =
      WriteSplit(entries, 16, "FingerprintSharding");
  file::MergedSSTable view;
  CHECK(view.Open(paths, file::SSTable::ON_DISK, false));
  Lookups(single, keys);  // warm both caches
  Lookups(view, keys);
  const std::pair<double, double> t = Medians(
      keys.size(), [&] { return Lookups(single, keys); },
      [&] { return Lookups(view, keys); });
  Header("warm lookups of present keys, ns per lookup");
  Row("merged view of 16 shards", t.second, t.first);
  Remove(paths);
}

// Resident memory of the process in KiB (VmRSS), or -1.
long ResidentKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  }
  fclose(f);
  return kb;
}

double WallMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
}

void SharedCacheRows(const Entries& entries, const std::string& single_path) {
  const int kShards = 1024;
  FLAGS_on_disk_sstable_shared_cache_bytes = int64(g_cache_mb) << 20;
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i) {
    keys.push_back(entries[rng() % entries.size()].first);
  }
  const std::vector<std::string> paths =
      WriteSplit(entries, kShards, "FingerprintSharding");
  if (g_drop_page_cache) {
    DropPageCache(paths);
    DropPageCache({single_path});
  }
  const long rss_before = ResidentKb();
  const double open_start = WallMs();
  file::MergedSSTable view;
  CHECK(view.Open(paths, file::SSTable::ON_DISK, false));
  const double open_ms = WallMs() - open_start;
  scoped_ptr<file::SSTable> single(
      file::SSTable::Open(single_path, file::SSTable::ON_DISK));
  Lookups(*single, keys);  // warm the page cache and the shared cache
  Lookups(view, keys);
  const std::pair<double, double> t = Medians(
      keys.size(), [&] { return Lookups(*single, keys); },
      [&] { return Lookups(view, keys); });
  Header("random lookups with one shared block cache, ns per lookup");
  Row("1,024-shard set, shared cache", t.second, t.first);
  const cache::CacheTotals totals = file::sstable::SharedBlockCache()->Totals();
  printf(
      "\nshared cache %d MiB: charge %.1f MiB in %lld blocks, hit ratio "
      "%.2f; opening the set: %.3f ms per table; resident memory grew "
      "%.1f MiB\n",
      g_cache_mb, totals.charge / 1048576.0,
      static_cast<long long>(totals.entries),
      totals.hits / static_cast<double>(totals.hits + totals.misses),
      open_ms / kShards, (ResidentKb() - rss_before) / 1024.0);
  single.reset();
  Remove(paths);
  FLAGS_on_disk_sstable_shared_cache_bytes = 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--k=", 4) == 0) g_only_k = atoi(argv[i] + 4);
    if (strncmp(argv[i], "--cache_mb=", 11) == 0) {
      g_cache_mb = atoi(argv[i] + 11);
    }
    if (strcmp(argv[i], "--shared_cache_only") == 0) g_only_k = -1;
    if (strcmp(argv[i], "--mmap") == 0) FLAGS_on_disk_sstable_mmap = true;
    if (strcmp(argv[i], "--drop_page_cache") == 0) g_drop_page_cache = true;
    if (strncmp(argv[i], "--one_table_piece_kb=", 21) == 0) {
      g_one_table_piece = static_cast<size_t>(atoi(argv[i] + 21)) << 10;
    }
  }
  FLAGS_on_disk_sstable_block_cache = 1 << 20;  // warm: every block stays
  Entries entries;
  entries.reserve(g_settings.entries);
  std::mt19937 rng(301);
  for (int i = 0; i < g_settings.entries; ++i) {
    std::string v;
    bench::FillValue(&rng, &v);
    entries.emplace_back(bench::Key(i), v);
  }
  const std::string single_path = g_settings.dir + "/merged_bench_single.sst";
  Write(single_path, entries, Entries(), g_one_table_piece);
  scoped_ptr<file::SSTable> single(
      file::SSTable::Open(single_path, file::SSTable::ON_DISK));
  CHECK(single.get() != nullptr);
  printf("%d entries, %d rounds\n", g_settings.entries, g_settings.rounds);
  if (g_only_k >= 0) ScanRows(entries, *single);
  if (g_only_k == 0) LookupRows(entries, *single);
  if (g_only_k <= 0) SharedCacheRows(entries, single_path);
  single.reset();
  unlink(single_path.c_str());
  return 0;
}
