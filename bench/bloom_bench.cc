// The optional Bloom filter: absent-key lookups in a view of a base table
// and 30 small tables without a sharding policy (a base and 30 daily
// updates), with and without filters, beside the same lookups in one table
// holding all the entries; and what the filter costs a build in time and
// in file size.
//
// The data set: the base holds keys bench::Key(2 i) for i < N (--entries,
// default 1,000,000), each of the 30 small tables N / 100 further even
// keys; absent keys are random odd keys across the whole range. Values are
// the shared 100-byte values, tables uncompressed with 64 KiB blocks.
//   - lookups of 50,000 random absent keys (and, for reference, present
//     keys), in ns per lookup, warm (every block cache holds its whole
//     table) and with the default cache of 128 blocks per table (a view
//     opened anew each round): in the one table, the view without filters,
//     the view with filters, and the one table with a filter (what a
//     lookup routed to one shard of a set would gain or pay);
//   - CPU time of building the base table with the streaming builder with
//     and without the filter, and the two file sizes.
// Each figure is the median of the rounds (--rounds) in CPU time of the
// benchmark thread; the variants of a row alternate round by round, so
// that they meet the same load of a shared machine.
//
// Usage: bloom_bench [--entries=N] [--rounds=R] [--dir=/tmp]

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(on_disk_sstable_block_cache);

namespace {

bench::Settings g_settings;
const int kSmallTables = 30;

// Writes the keys bench::Key(2 i) for first <= i < first + count at `path`;
// returns the CPU time of the build in ns.
double Build(const std::string& path, int first, int count, bool bloom) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(65536);
  option.SetWriteBloomFilter(bloom);
  std::mt19937 rng(301 + first);
  std::string value;
  const double start = bench::ThreadCpuNs();
  file::UnsortedSSTableBuilder builder(option);
  for (int i = first; i < first + count; ++i) {
    bench::FillValue(&rng, &value);
    CHECK(builder.Add(bench::Key(2 * i), value));
  }
  CHECK(builder.Flush());
  return bench::ThreadCpuNs() - start;
}

long long FileSize(const std::string& path) {
  struct stat st;
  CHECK(stat(path.c_str(), &st) == 0);
  return st.st_size;
}

struct Layout {
  std::string one;                 // every entry in one table
  std::string one_bloom;           // the same with a filter
  std::vector<std::string> plain;  // base + small tables, no filters
  std::vector<std::string> bloom;  // the same with filters
};

std::string Path(const std::string& name) {
  return g_settings.dir + "/bloom_bench_" + name + ".sst";
}

void WriteLayout(Layout* l) {
  const int n = g_settings.entries;
  const int small = n / 100;
  l->one = Path("one");
  Build(l->one, 0, n + kSmallTables * small, false);
  l->one_bloom = Path("one_bloom");
  Build(l->one_bloom, 0, n + kSmallTables * small, true);
  for (int t = 0; t <= kSmallTables; ++t) {
    const int first = t == 0 ? 0 : n + (t - 1) * small;
    const int count = t == 0 ? n : small;
    l->plain.push_back(Path("plain" + std::to_string(t)));
    l->bloom.push_back(Path("bloom" + std::to_string(t)));
    Build(l->plain.back(), first, count, false);
    Build(l->bloom.back(), first, count, true);
  }
}

std::unique_ptr<file::SSTable> OpenView(const std::vector<std::string>& p) {
  if (p.size() == 1) {
    file::SSTable* t = file::SSTable::Open(p[0], file::SSTable::ON_DISK);
    CHECK(t != nullptr);
    return std::unique_ptr<file::SSTable>(t);
  }
  std::unique_ptr<file::MergedSSTable> view(new file::MergedSSTable);
  CHECK(view->Open(p, file::SSTable::ON_DISK, false));
  return std::unique_ptr<file::SSTable>(view.release());
}

size_t Lookups(const file::SSTable& t, const std::vector<std::string>& keys) {
  size_t found = 0;
  std::string value;
  for (const std::string& k : keys) found += t.Lookup(k, &value);
  return found;
}

// Medians (ns per lookup) of `keys` looked up in each of `views`, opened
// once (and read once before timing when `warm`), rounds interleaved.
std::vector<double> Interleaved(
    const std::vector<std::vector<std::string> >& views,
    const std::vector<std::string>& keys, bool warm, size_t expect) {
  std::vector<std::unique_ptr<file::SSTable> > open;
  for (const auto& v : views) {
    open.push_back(OpenView(v));
    if (warm) CHECK(Lookups(*open.back(), keys) == expect);
  }
  std::vector<std::vector<double> > times(views.size());
  for (int r = 0; r < g_settings.rounds; ++r) {
    for (size_t v = 0; v < views.size(); ++v) {
      if (!warm) open[v] = OpenView(views[v]);
      const double start = bench::ThreadCpuNs();
      CHECK(Lookups(*open[v], keys) == expect);
      times[v].push_back((bench::ThreadCpuNs() - start) / keys.size());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(bench::MiddleOf(std::move(t)));
  return medians;
}

void LookupRows(const Layout& l, const char* cache, bool warm) {
  const int n = g_settings.entries;
  const int range = n + kSmallTables * (n / 100);
  std::mt19937 rng(7);
  std::vector<std::string> absent, present;
  for (int i = 0; i < 50000; ++i) {
    absent.push_back(bench::Key(2 * static_cast<int>(rng() % range) + 1));
    present.push_back(bench::Key(2 * static_cast<int>(rng() % range)));
  }
  const std::vector<std::vector<std::string> > views = {
      {l.one}, l.plain, l.bloom, {l.one_bloom}};
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<double> m =
        Interleaved(views, kind == 0 ? absent : present, warm,
                    kind == 0 ? 0 : present.size());
    printf("| %-7s | %-7s | %9.0f | %9.0f | %10.0f | %5.2f | %9.0f |\n",
           kind == 0 ? "absent" : "present", cache, m[0], m[1], m[2],
           m[2] / m[0], m[3]);
    fflush(stdout);
  }
}

void BuildRows() {
  const std::string plain = Path("build_plain");
  const std::string bloom = Path("build_bloom");
  std::vector<double> t[2];
  for (int r = 0; r < g_settings.rounds; ++r) {
    t[0].push_back(Build(plain, 0, g_settings.entries, false) / 1e6);
    t[1].push_back(Build(bloom, 0, g_settings.entries, true) / 1e6);
  }
  const double a = bench::MiddleOf(t[0]), b = bench::MiddleOf(t[1]);
  const long long sa = FileSize(plain), sb = FileSize(bloom);
  printf(
      "\nbuild of %d entries: %.0f ms plain, %.0f ms with the filter "
      "(%+.1f%%)\n",
      g_settings.entries, a, b, 100 * (b - a) / a);
  printf(
      "file size: %lld plain, %lld with the filter (%+lld bytes, %+.2f%%, "
      "%.2f bytes per entry)\n",
      sa, sb, sb - sa, 100.0 * (sb - sa) / sa,
      static_cast<double>(sb - sa) / g_settings.entries);
  unlink(plain.c_str());
  unlink(bloom.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A view of tables without a policy warns on every lookup.
  logging::SetMinLogLevel(logging::LOG_ERROR);
  g_settings.Parse(argc, argv);
  Layout l;
  WriteLayout(&l);
  printf("%d + %d x %d entries\n\n", g_settings.entries, kSmallTables,
         g_settings.entries / 100);
  printf(
      "| keys    | cache   | one table | 1+30 none | 1+30 bloom | ratio | "
      "one bloom |\n");
  printf(
      "|---------|---------|-----------|-----------|------------|-------|"
      "-----------|\n");
  const int saved = FLAGS_on_disk_sstable_block_cache;
  FLAGS_on_disk_sstable_block_cache = 1 << 20;
  LookupRows(l, "warm", true);
  FLAGS_on_disk_sstable_block_cache = saved;
  LookupRows(l, "default", false);
  BuildRows();
  unlink(l.one.c_str());
  unlink(l.one_bloom.c_str());
  for (const auto& p : l.plain) unlink(p.c_str());
  for (const auto& p : l.bloom) unlink(p.c_str());
  return 0;
}
