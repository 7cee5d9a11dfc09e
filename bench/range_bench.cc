// Key-range sets: scans of a 16-shard KeyRangeSharding set, which a view
// walks shard by shard, beside the same scans of one table holding all the
// entries, of a 16-shard FingerprintSharding set, which a view merges, and
// of the same key-range set published under a name (OpenPublishedSet),
// walked as the tool, C and Python scans walk it
// (MergedSSTable::NewRangeWalk).
//
// The data set is the shared one (bench_data.h): 1,000,000 entries, keys
// "key" + 13-digit number, 100-byte values, uncompressed 64 KiB blocks;
// every table is written by the library's builders (the range set cut
// from the sorted entries by the sharding builder).
//   - full forward scan and full reverse scan, ns per entry, reading every
//     key and value through the zero-copy accessors;
//   - a forward scan of a range holding 1/16 of the keys (a seek, then the
//     entries up to the range's end), ns per entry of the range.
// Block caches hold every block (warm). Each figure is the median of the
// rounds in CPU time of the benchmark thread; the four sides of a row
// alternate round by round, so that the ratios compare times taken under
// the same load of a shared machine. The published set's shards are hard
// links to the key-range set's files.
//
// Usage: range_bench [--entries=N] [--rounds=R] [--dir=/tmp]

#include <glob.h>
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
#include "file/sstable/public/published_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_int32(on_disk_sstable_block_cache);

namespace {

const int kShards = 16;

// Builds the entries at `path` as one table (shards == 0) or as a set of
// `shards` under `policy`.
void Build(const bench::Settings& s, const std::string& path, int shards,
           const std::string& policy) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(65536);
  option.SetShardingPolicy(policy);
  std::unique_ptr<file::SSTableBuilder> builder;
  if (shards == 0) {
    builder.reset(new file::UnsortedSSTableBuilder(option));
  } else {
    builder.reset(new file::ShardingSSTableBuilder(shards, option));
  }
  std::mt19937 rng(1);
  std::string value;
  for (int i = 0; i < s.entries; ++i) {
    bench::FillValue(&rng, &value);
    CHECK(builder->Add(bench::Key(i), value));
  }
  CHECK(builder->Flush()) << path;
}

std::unique_ptr<file::SSTable> OpenAll(const std::string& pattern) {
  std::unique_ptr<file::MergedSSTable> view(new file::MergedSSTable);
  CHECK(view->OpenByPatterns(pattern, file::SSTable::ON_DISK, false))
      << pattern;
  return std::unique_ptr<file::SSTable>(view.release());
}

// Publishes the shards of the set built at `path` under `name`.
std::unique_ptr<file::SSTable> PublishAndOpen(const std::string& path,
                                              const std::string& name) {
  std::vector<std::string> files;
  for (int i = 0; i < kShards; ++i) {
    files.push_back(
        file::ShardingSSTableBuilder::GetShardingPath(path, i, kShards));
  }
  file::Status status = file::PublishShardFiles(name, files, 1, nullptr);
  CHECK(status.ok()) << status.ToString();
  std::unique_ptr<file::SSTable> table;
  status = file::OpenPublishedSet(name, file::SSTable::ON_DISK, false, &table);
  CHECK(status.ok()) << status.ToString();
  return table;
}

// Removes every file whose path starts with `prefix`.
void RemoveAll(const std::string& prefix) {
  glob_t found;
  if (glob((prefix + "*").c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) unlink(found.gl_pathv[i]);
  }
  globfree(&found);
}

// Walks `it` up to (not including) `stop` (empty: to the end); returns the
// bytes read.
size_t Walk(file::SSTable::Iterator* it, const std::string& stop) {
  size_t bytes = 0;
  for (; !it->done(); it->Next()) {
    const base::StringPiece key = it->key_piece();
    if (!stop.empty() && key.compare(stop) >= 0) break;
    bytes += key.size() + it->value_piece().size();
  }
  return bytes;
}

// Median ns per entry of each side, the sides' rounds interleaved.
std::vector<double> Alternate(
    int rounds, size_t entries,
    const std::vector<std::function<size_t()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sides.size(); ++i) {
      const double start = bench::ThreadCpuNs();
      sink += sides[i]();
      times[i].push_back((bench::ThreadCpuNs() - start) / entries);
    }
  }
  if (sink == 42) printf(" ");
  std::vector<double> out;
  for (auto& t : times) out.push_back(bench::MiddleOf(t));
  return out;
}

// The sides are one table, the range set, the hash set and the published
// range set.
void Row(const char* name, const std::vector<double>& ns) {
  printf("| %-28s | %6.1f | %6.1f | %6.1f | %6.1f | %5.2f | %5.2f | %5.2f |\n",
         name, ns[1], ns[0], ns[2], ns[3], ns[1] / ns[0], ns[2] / ns[0],
         ns[3] / ns[1]);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Settings s;
  s.Parse(argc, argv);
  // Every block of a table stays cached (warm scans).
  FLAGS_on_disk_sstable_block_cache = 1 << 20;
  const std::string base = s.dir + "/range_bench." + std::to_string(getpid());
  Build(s, base + ".one", 0, "FingerprintSharding");
  Build(s, base + ".range", kShards, "KeyRangeSharding");
  Build(s, base + ".hash", kShards, "FingerprintSharding");
  std::unique_ptr<file::SSTable> one(
      file::SSTable::Open(base + ".one", file::SSTable::ON_DISK));
  CHECK(one != nullptr);
  std::unique_ptr<file::SSTable> range = OpenAll(base + ".range-*");
  std::unique_ptr<file::SSTable> hash = OpenAll(base + ".hash-*");
  std::unique_ptr<file::SSTable> named =
      PublishAndOpen(base + ".range", base + ".named");
  const std::vector<file::SSTable*> tables = {one.get(), range.get(),
                                              hash.get()};
  // The published set is walked as the front ends walk it.
  auto walk = [&named](const std::string& from, const std::string& to,
                       bool reverse) {
    return [&named, &from, &to, reverse]() {
      std::unique_ptr<file::SSTable::Iterator> it(
          file::MergedSSTable::NewRangeWalk(*named, from, to, !to.empty(),
                                            reverse));
      return Walk(it.get(), to);
    };
  };
  const std::string all;
  auto forward = [](file::SSTable* t) {
    return [t]() {
      std::unique_ptr<file::SSTable::Iterator> it(t->NewIterator());
      return Walk(it.get(), "");
    };
  };
  auto reverse = [](file::SSTable* t) {
    return [t]() {
      std::unique_ptr<file::SSTable::Iterator> it(t->NewReverseIterator());
      return Walk(it.get(), "");
    };
  };
  // A range of 1/16 of the keys, away from any shard boundary.
  const int from = s.entries / 3, count = s.entries / kShards;
  const std::string lo = bench::Key(from), hi = bench::Key(from + count);
  auto bounded = [&lo, &hi](file::SSTable* t) {
    return [t, &lo, &hi]() {
      std::unique_ptr<file::SSTable::Iterator> it(t->Seek(lo));
      return Walk(it.get(), hi);
    };
  };
  // Warm-up: every block read once.
  for (file::SSTable* t : tables) forward(t)();
  walk(all, all, false)();
  printf("%d entries, %d rounds, median ns per entry (CPU)\n\n", s.entries,
         s.rounds);
  printf(
      "| row (ns per entry)           |  range |    one |   hash |  named | "
      "range / one | hash / one | named / range |\n");
  printf(
      "|------------------------------|--------|--------|--------|--------|-"
      "------|-------|-------|\n");
  std::vector<std::function<size_t()>> sides;
  for (file::SSTable* t : tables) sides.push_back(forward(t));
  sides.push_back(walk(all, all, false));
  Row("full forward scan, 16 shards", Alternate(s.rounds, s.entries, sides));
  sides.clear();
  for (file::SSTable* t : tables) sides.push_back(reverse(t));
  sides.push_back(walk(all, all, true));
  Row("full reverse scan, 16 shards", Alternate(s.rounds, s.entries, sides));
  sides.clear();
  for (file::SSTable* t : tables) sides.push_back(bounded(t));
  sides.push_back(walk(lo, hi, false));
  Row("scan of 1/16 of the keys", Alternate(s.rounds * 4, count, sides));
  named.reset();
  RemoveAll(base + ".named");
  for (int i = 0; i < kShards; ++i) {
    for (const char* kind : {".range", ".hash"}) {
      unlink(
          file::ShardingSSTableBuilder::GetShardingPath(base + kind, i, kShards)
              .c_str());
    }
  }
  unlink((base + ".one").c_str());
  return 0;
}
