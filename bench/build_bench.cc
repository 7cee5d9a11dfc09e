// Writing path compared side by side with LevelDB's TableBuilder.
//
// Both libraries get the same entries (key "key" + 13-digit zero-padded
// number, 16 bytes; 100-byte values of 50 random and 50 repeating bytes) in
// blocks of --block_size bytes (64 KiB), uncompressed and snappy-compressed.
// Each row prints our time, the comparison's time, and the speed-up (theirs /
// ours), as medians of several rounds:
//   - the streaming builder on sorted input against LevelDB's TableBuilder;
//   - the sorted builder on the same entries in shuffled order against
//     std::stable_sort of the pairs followed by LevelDB's TableBuilder;
//   - peak memory (resident set) of a process that streams N generated
//     entries through the streaming builder, for several N.
// Times are wall-clock, with one build thread; parallel_build_bench
// measures more.
//
// Usage: build_bench [--entries=N] [--rounds=R] [--dir=/tmp] [--block_size=B]

#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable_builder.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Entries;

bench::Settings g_settings;

using bench::FillValue;
using bench::Key;

Entries MakeEntries(int n) {
  Entries e(n);
  std::mt19937 rng(1);
  for (int i = 0; i < n; ++i) {
    e[i].first = Key(i);
    FillValue(&rng, &e[i].second);
  }
  return e;
}

// Times fn after removing the outputs of earlier rounds (not timed), so
// that every build creates new files rather than replacing old ones.
double Seconds(const std::function<void()>& fn) {
  unlink((g_settings.dir + "/build_bench_ours").c_str());
  unlink((g_settings.dir + "/build_bench_leveldb").c_str());
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

file::SSTableBuildOption Option(const std::string& path, bool snappy) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(g_settings.block_size);
  option.SetCompressionCodec(snappy ? file::Compression_Codec::kSnappy
                                    : file::Compression_Codec::kUnCompress);
  return option;
}

void BuildStreaming(const Entries& entries, bool snappy) {
  file::UnsortedSSTableBuilder b(
      Option(g_settings.dir + "/build_bench_ours", snappy));
  for (const auto& e : entries) b.Add(e.first, e.second);
  if (!b.Flush()) abort();
}

void BuildSorted(const Entries& entries, bool snappy) {
  file::SingleSSTableBuilder b(
      Option(g_settings.dir + "/build_bench_ours", snappy));
  for (const auto& e : entries) b.Add(e.first, e.second);
  if (!b.Flush()) abort();
}

void BuildLevelDB(const Entries& entries, bool snappy) {
  leveldb::Options options;
  options.block_size = g_settings.block_size;
  options.compression =
      snappy ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  leveldb::WritableFile* file = nullptr;
  const std::string path = g_settings.dir + "/build_bench_leveldb";
  if (!leveldb::Env::Default()->NewWritableFile(path, &file).ok()) abort();
  {
    leveldb::TableBuilder b(options, file);
    for (const auto& e : entries) b.Add(e.first, e.second);
    if (!b.Finish().ok()) abort();
  }
  if (!file->Close().ok()) abort();
  delete file;
}

void SortThenLevelDB(Entries* entries, bool snappy) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) {
                     return a.first < b.first;
                   });
  BuildLevelDB(*entries, snappy);
}

void PrintHeader(const char* title) {
  printf("\n%s\n\n", title);
  printf("| %-46s | %9s | %9s | %8s |\n", "row (ns per entry)", "ours",
         "compared", "speed-up");
  printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(),
         std::string(11, '-').c_str(), std::string(11, '-').c_str(),
         std::string(10, '-').c_str());
}

void PrintRow(const char* name, double ours, double theirs) {
  const double n = static_cast<double>(g_settings.entries);
  printf("| %-46s | %9.0f | %9.0f | %7.2fx |\n", name, ours * 1e9 / n,
         theirs * 1e9 / n, theirs / ours);
  fflush(stdout);
}

void StreamingRows(const Entries& sorted) {
  PrintHeader("Streaming builder on sorted input vs LevelDB TableBuilder");
  for (bool snappy : {false, true}) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < g_settings.rounds; ++r) {
      // Alternate who goes first, so that neither always meets the other's
      // pending write-back.
      if (r % 2 == 0) {
        ours.push_back(Seconds([&] { BuildStreaming(sorted, snappy); }));
      }
      theirs.push_back(Seconds([&] { BuildLevelDB(sorted, snappy); }));
      if (r % 2 == 1) {
        ours.push_back(Seconds([&] { BuildStreaming(sorted, snappy); }));
      }
    }
    PrintRow(snappy ? "UnsortedSSTableBuilder, snappy"
                    : "UnsortedSSTableBuilder, uncompressed",
             Median(ours), Median(theirs));
  }
}

void SortedRows(const Entries& sorted) {
  Entries shuffled = sorted;
  std::mt19937 rng(2);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  PrintHeader(
      "Sorted builder on shuffled input vs std::stable_sort + LevelDB "
      "TableBuilder");
  for (bool snappy : {false, true}) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < g_settings.rounds; ++r) {
      Entries copy = shuffled;  // Not timed: the sort works in place.
      if (r % 2 == 0) {
        ours.push_back(Seconds([&] { BuildSorted(shuffled, snappy); }));
      }
      theirs.push_back(Seconds([&] { SortThenLevelDB(&copy, snappy); }));
      if (r % 2 == 1) {
        ours.push_back(Seconds([&] { BuildSorted(shuffled, snappy); }));
      }
    }
    PrintRow(snappy ? "SingleSSTableBuilder, snappy"
                    : "SingleSSTableBuilder, uncompressed",
             Median(ours), Median(theirs));
  }
}

// Peak resident set of a child that streams n generated entries.
long PeakKiB(int n) {
  const pid_t pid = fork();
  if (pid == 0) {
    file::UnsortedSSTableBuilder b(
        Option(g_settings.dir + "/build_bench_mem", true));
    std::mt19937 rng(1);
    std::string value;
    for (int i = 0; i < n; ++i) {
      FillValue(&rng, &value);
      b.Add(Key(i), value);
    }
    _exit(b.Flush() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void MemoryRows() {
  printf("\nStreaming builder peak memory (snappy, whole process)\n\n");
  printf("| %-12s | %14s |\n", "entries", "peak RSS (MiB)");
  printf("|%s|%s|\n", std::string(14, '-').c_str(),
         std::string(16, '-').c_str());
  for (int n : {100000, 1000000, 4000000}) {
    printf("| %-12d | %14.1f |\n", n, PeakKiB(n) / 1024.0);
    fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  printf("build_bench: %d entries, %d-byte blocks, median of %d rounds\n",
         g_settings.entries, g_settings.block_size, g_settings.rounds);
  // Memory first, while this process is still small (children share its
  // resident pages).
  MemoryRows();
  const Entries sorted = MakeEntries(g_settings.entries);
  StreamingRows(sorted);
  SortedRows(sorted);
  unlink((g_settings.dir + "/build_bench_ours").c_str());
  unlink((g_settings.dir + "/build_bench_leveldb").c_str());
  unlink((g_settings.dir + "/build_bench_mem").c_str());
  return 0;
}
