// The per-lookup warning of a view without set ids: absent-key lookups in a
// view of a base table and 30 small tables, none with a set id and all with
// Bloom filters, so that every lookup logs "invalid sharding policy: ..." at
// WARNING and then costs little more than the filters' probes. What the
// line costs under each way of not wanting it, beside a handler that takes
// it:
//   - "min level": logging::SetMinLogLevel(ERROR);
//   - "C floor": sst_set_log_handler(NULL, NULL, 2), the C interface's way
//     (lines below ERROR dropped, no host handler);
//   - "C floor, sst_get": the same, the lookups through sst_get;
//   - "routed": sst_set_log_handler(fn, arg, 1) with a handler that counts
//     the lines (each one built and delivered).
// The data set: the base holds keys bench::Key(2 i) for i < N (--entries,
// default 1,000,000), each small table N / 100 further even keys; the
// lookups are 50,000 random odd keys, every block cache warm. Each figure
// is the median of the rounds (--rounds) in CPU time of the benchmark
// thread, ns per lookup; the variants alternate round by round.
//
// Usage: warning_bench [--entries=N] [--rounds=R] [--dir=/tmp]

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
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/sstable_c_ext.h"

namespace {

bench::Settings g_settings;
const int kSmallTables = 30;
const int kLookups = 50000;

// Writes the keys bench::Key(2 i) for first <= i < first + count, with a
// Bloom filter, at `path`.
void Build(const std::string& path, int first, int count) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(65536);
  option.SetWriteBloomFilter(true);
  std::mt19937 rng(301 + first);
  std::string value;
  file::UnsortedSSTableBuilder builder(option);
  for (int i = first; i < first + count; ++i) {
    bench::FillValue(&rng, &value);
    CHECK(builder.Add(bench::Key(2 * i), value));
  }
  CHECK(builder.Flush());
}

void CountLine(void* arg, int /*severity*/, const char* /*text*/,
               size_t /*length*/) {
  ++*static_cast<size_t*>(arg);
}

struct Variant {
  const char* name;
  std::function<void()> set_up;
  bool through_c;
};

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  const int n = g_settings.entries, small = n / 100;
  std::vector<std::string> paths;
  std::string list;
  for (int t = 0; t <= kSmallTables; ++t) {
    paths.push_back(g_settings.dir + "/warning_bench_" + std::to_string(t) +
                    ".sst");
    Build(paths.back(), t == 0 ? 0 : n + (t - 1) * small, t == 0 ? n : small);
    list += (t == 0 ? "" : ",") + paths.back();
  }
  logging::SetMinLogLevel(logging::LOG_ERROR);  // the opens' warnings
  file::MergedSSTable view;
  CHECK(view.Open(paths, file::SSTable::ON_DISK, false));
  char* err = nullptr;
  sst_table_t* c_view = sst_open(list.c_str(), false, &err);
  CHECK(c_view != nullptr) << err;
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  const int range = n + kSmallTables * small;
  for (int i = 0; i < kLookups; ++i) {
    keys.push_back(bench::Key(2 * static_cast<int>(rng() % range) + 1));
  }
  size_t routed = 0;
  const std::vector<Variant> variants = {
      {"min level",
       [] {
         sst_set_log_handler(nullptr, nullptr, 0);
         logging::SetMinLogLevel(logging::LOG_ERROR);
       },
       false},
      {"C floor",
       [] {
         logging::SetMinLogLevel(0);
         sst_set_log_handler(nullptr, nullptr, logging::LOG_ERROR);
       },
       false},
      {"C floor, sst_get",
       [] {
         logging::SetMinLogLevel(0);
         sst_set_log_handler(nullptr, nullptr, logging::LOG_ERROR);
       },
       true},
      {"routed",
       [&routed] {
         logging::SetMinLogLevel(0);
         sst_set_log_handler(&CountLine, &routed, logging::LOG_WARNING);
       },
       false},
  };
  auto lookups = [&](bool through_c) {
    size_t found = 0;
    std::string value;
    char buffer[256];
    size_t length = 0;
    for (const std::string& k : keys) {
      if (through_c) {
        found += sst_get_into(c_view, k.data(), k.size(), buffer,
                              sizeof(buffer), &length, &err) == 1;
      } else {
        found += view.Get(k, &value).ok();
      }
    }
    return found;
  };
  for (const Variant& v : variants) {  // warm every cache
    v.set_up();
    CHECK(lookups(v.through_c) == 0);
  }
  std::vector<std::vector<double>> times(variants.size());
  for (int r = 0; r < g_settings.rounds; ++r) {
    for (size_t v = 0; v < variants.size(); ++v) {
      variants[v].set_up();
      const double start = bench::ThreadCpuNs();
      CHECK(lookups(variants[v].through_c) == 0);
      times[v].push_back((bench::ThreadCpuNs() - start) / keys.size());
    }
  }
  sst_set_log_handler(nullptr, nullptr, 0);
  logging::SetMinLogLevel(logging::LOG_ERROR);
  CHECK(routed == static_cast<size_t>(kLookups) * (g_settings.rounds + 1));
  printf("%d + %d x %d entries, %d absent keys, ns per lookup\n\n", n,
         kSmallTables, small, kLookups);
  printf("| min level | C floor | C floor, sst_get | routed |\n");
  printf("|-----------|---------|------------------|--------|\n");
  printf("| %9.0f | %7.0f | %16.0f | %6.0f |\n", bench::MiddleOf(times[0]),
         bench::MiddleOf(times[1]), bench::MiddleOf(times[2]),
         bench::MiddleOf(times[3]));
  sst_close(c_view);
  for (const std::string& p : paths) unlink(p.c_str());
  return 0;
}
