// Build threads: how fast the streaming builder writes sorted input with N
// threads (SSTableBuildOption::SetBuildThreads), uncompressed and snappy,
// against the physical reference of the same run, write() of the same
// number of bytes in 64 KiB pieces into a new file (the page cache).
//
// Entries as in build_bench (16-byte keys, 100-byte values of 50 random and
// 50 repeating bytes), 64 KiB blocks. Every round runs every row once, the
// rows in a rotated order so that none always follows the same other row;
// outputs are removed between runs (untimed). The figures are MB/s of key
// and value bytes (of written bytes for write()), from the median
// wall-clock time over the rounds, with the medians of the CPU time of the
// calling thread and of the whole process; the machine's core count and
// load average are printed before and after, since wall-clock scaling
// depends on free cores.
//
// Usage: parallel_build_bench [--entries=N] [--rounds=R] [--dir=/tmp]
//                             [--threads=1,2,4,8,15]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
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

std::string Output() { return g_settings.dir + "/parallel_build_bench"; }

Entries MakeEntries(int n, size_t* bytes) {
  Entries e(n);
  std::mt19937 rng(1);
  *bytes = 0;
  for (int i = 0; i < n; ++i) {
    e[i].first = bench::Key(i);
    bench::FillValue(&rng, &e[i].second);
    *bytes += e[i].first.size() + e[i].second.size();
  }
  return e;
}

// Wall-clock seconds of fn, after removing the earlier output (untimed).
double Seconds(const std::function<void()>& fn) {
  unlink(Output().c_str());
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void Build(const Entries& entries, int codec, int threads) {
  file::SSTableBuildOption option;
  option.SetPath(Output());
  option.SetBlockSize(65536);
  option.SetCompressionCodec(codec);
  option.SetBuildThreads(threads);
  file::UnsortedSSTableBuilder b(option);
  for (const auto& e : entries) b.Add(e.first, e.second);
  if (!b.Flush()) abort();
}

struct Row {
  std::string name;
  std::function<void()> run;
  std::vector<double> seconds;
  std::vector<double> caller_seconds;  // CPU time of the calling thread
  std::vector<double> cpu_seconds;     // CPU time of the whole process
};

double ProcessCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("%s: nproc %ld, load average %.2f %.2f %.2f\n", when,
         sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
}

std::vector<int> ThreadCounts(int argc, char** argv) {
  std::string list = "1,2,4,8,15";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--threads=", 10) == 0) list = argv[i] + 10;
  }
  std::vector<int> counts;
  for (const char* p = list.c_str(); *p != '\0';) {
    counts.push_back(atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  const std::vector<int> counts = ThreadCounts(argc, argv);
  size_t bytes = 0;
  const Entries entries = MakeEntries(g_settings.entries, &bytes);
  const std::string chunk(bytes, 'x');
  std::vector<Row> rows;
  rows.push_back({"write() in 64 KiB pieces",
                  [&] { bench::WriteInPieces(Output(), chunk, 65536); },
                  {}});
  for (int codec : {file::Compression_Codec::kUnCompress,
                    file::Compression_Codec::kSnappy}) {
    for (int n : counts) {
      const bool snappy = codec == file::Compression_Codec::kSnappy;
      rows.push_back({std::string(snappy ? "snappy" : "uncompressed") +
                          ", N = " + std::to_string(n),
                      [&entries, codec, n] { Build(entries, codec, n); },
                      {}});
    }
  }
  printf(
      "parallel_build_bench: %d entries (%.1f MB of keys and values), "
      "64 KiB blocks, median of %d rounds\n",
      g_settings.entries, bytes / 1e6, g_settings.rounds);
  PrintLoad("before");
  for (int r = 0; r < g_settings.rounds; ++r) {
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& row = rows[(i + r) % rows.size()];
      const double caller = bench::ThreadCpuNs();
      const double cpu = ProcessCpuSeconds();
      row.seconds.push_back(Seconds(row.run));
      row.caller_seconds.push_back((bench::ThreadCpuNs() - caller) * 1e-9);
      row.cpu_seconds.push_back(ProcessCpuSeconds() - cpu);
    }
  }
  unlink(Output().c_str());
  PrintLoad("after");
  const double reference = bytes / 1e6 / bench::MiddleOf(rows[0].seconds);
  printf("\n| %-28s | %8s | %11s | %12s | %11s |\n", "row", "MB/s",
         "of write()", "caller CPU s", "all CPU s");
  printf("|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(),
         std::string(10, '-').c_str(), std::string(13, '-').c_str(),
         std::string(14, '-').c_str(), std::string(13, '-').c_str());
  for (const Row& row : rows) {
    const double mbs = bytes / 1e6 / bench::MiddleOf(row.seconds);
    printf("| %-28s | %8.0f | %10.2fx | %12.3f | %11.3f |\n", row.name.c_str(),
           mbs, mbs / reference, bench::MiddleOf(row.caller_seconds),
           bench::MiddleOf(row.cpu_seconds));
  }
  return 0;
}
