// Opening a published shard set by its name against opening the same
// files by pattern: the time to open and make the first lookup, the cost
// of a lookup once open, and what publication adds to a build.
//
//   set_open_bench [--shards N] [--keys K] [--rounds R] [--dir D]
//
// Builds one set of N shards (K keys in all) and publishes it under D/set;
// the pattern D/set.v00001-* names exactly the same shard files. Runs
// alternate between the two ways; each figure is the median of R runs, in
// wall-clock time (an open is mostly system calls) and the thread's CPU
// time. The files are in the page cache for both.

#include <gflags/gflags.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(sstable_max_open_files);

namespace {

double WallNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Key(int i) {
  char key[32];
  snprintf(key, sizeof(key), "key%09d", i);
  return key;
}

// Builds the set at `path`, published or by pattern names; wall ns.
double Build(const std::string& path, int shards, int keys, bool publish) {
  const double start = WallNs();
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetShardingPolicy("FingerprintSharding");
  file::ShardingSSTableBuilder b(shards, option, 256 << 20);
  file::ShardingSSTableBuilder::Settings settings;
  settings.allow_empty_shards = true;
  settings.replace_earlier_sets = !publish;
  settings.publish = publish;
  settings.keep_versions = 1000000;
  b.Configure(settings);
  for (int i = 0; i < keys; ++i) b.Add(Key(i), "value" + std::to_string(i));
  if (!b.Flush()) {
    fprintf(stderr, "build failed: %s\n", b.status().message().c_str());
    exit(1);
  }
  return WallNs() - start;
}

// Opens `list` (a name or a pattern) and looks up one key; wall ns.
double OpenAndLookUp(const std::string& list, const std::string& key,
                     double* cpu_ns) {
  const double cpu = bench::ThreadCpuNs();
  const double start = WallNs();
  std::vector<std::string> paths;
  std::unique_ptr<file::SSTable> table;
  file::Status status = file::sstable::ExpandTableList(list, &paths);
  if (status.ok()) {
    status =
        file::sstable::OpenTables(paths, file::SSTable::ON_DISK, false, &table);
  }
  std::string value;
  if (!status.ok() || !table->Lookup(key, &value)) {
    fprintf(stderr, "%s: %s\n", list.c_str(), status.message().c_str());
    exit(1);
  }
  const double wall = WallNs() - start;
  *cpu_ns = bench::ThreadCpuNs() - cpu;
  return wall;
}

// ns per lookup (CPU time of the thread) of `lookups` present keys.
double LookupNs(const file::SSTable& table, int keys, int lookups) {
  std::mt19937 rng(7);
  std::vector<std::string> wanted;
  for (int i = 0; i < lookups; ++i) wanted.push_back(Key(rng() % keys));
  return bench::MedianNsPerOp(5, wanted.size(), [&] {
    size_t found = 0;
    std::string value;
    for (const std::string& key : wanted) found += table.Lookup(key, &value);
    return found;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int shards = 4096, keys = 409600, rounds = 7;
  std::string dir = "/tmp/set_open_bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--shards")) shards = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--keys")) keys = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  // Enough descriptors to hold every shard of the pattern view open.
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  FLAGS_sstable_max_open_files = shards + 64;
  mkdir(dir.c_str(), 0755);
  const std::string name = dir + "/set";
  std::vector<double> publish_build, plain_build;
  for (int r = 0; r < 3; ++r) {
    plain_build.push_back(Build(dir + "/plain", shards, keys, false));
    publish_build.push_back(Build(name, shards, keys, true));
  }
  file::SetManifest manifest;
  if (!file::ReadSetManifest(name, &manifest).ok()) return 1;
  char pattern[64];
  snprintf(pattern, sizeof(pattern), ".v%05lld-*",
           static_cast<long long>(manifest.version));
  const std::string by_pattern = name + pattern;
  std::vector<double> named_wall, named_cpu, pattern_wall, pattern_cpu;
  for (int r = 0; r < rounds; ++r) {
    double cpu = 0;
    const std::string key = Key((r * 7919) % keys);
    named_wall.push_back(OpenAndLookUp(name, key, &cpu));
    named_cpu.push_back(cpu);
    pattern_wall.push_back(OpenAndLookUp(by_pattern, key, &cpu));
    pattern_cpu.push_back(cpu);
  }
  printf("set of %d shards, %d keys\n", shards, keys);
  for (size_t r = 0; r < plain_build.size(); ++r) {
    printf("build %zu, pattern names: %9.1f ms; published: %9.1f ms\n", r,
           plain_build[r] / 1e6, publish_build[r] / 1e6);
  }
  printf("open + first lookup, NAME:   %9.3f ms wall, %9.3f ms CPU\n",
         bench::MiddleOf(named_wall) / 1e6, bench::MiddleOf(named_cpu) / 1e6);
  printf("open + first lookup, pattern:%9.3f ms wall, %9.3f ms CPU\n",
         bench::MiddleOf(pattern_wall) / 1e6,
         bench::MiddleOf(pattern_cpu) / 1e6);
  std::unique_ptr<file::SSTable> named, patterned;
  std::vector<std::string> paths;
  file::sstable::OpenTables({name}, file::SSTable::ON_DISK, false, &named);
  file::sstable::ExpandTableList(by_pattern, &paths);
  file::sstable::OpenTables(paths, file::SSTable::ON_DISK, false, &patterned);
  for (int r = 0; r < 2; ++r) {
    printf("lookup, NAME:    %7.0f ns\n", LookupNs(*named, keys, 200000));
    printf("lookup, pattern: %7.0f ns\n", LookupNs(*patterned, keys, 200000));
  }
  return 0;
}
