// Cost of the optional block checksums on the reading path.
//
// One table of the shared data set (1,000,000 entries by default, 64 KiB
// blocks) is built twice with the library's sorted builder, without and with
// block checksums, uncompressed and snappy-compressed. Rows, as medians of
// several rounds in CPU time of the benchmark thread:
//   - cold point lookups of present keys in random order (a new table per
//     round, default 128-block cache, so nearly every lookup loads a block);
//   - cold full forward scans in ns per entry (a new table per round, so
//     every block is loaded once);
//   - XXH3-64 alone over every stored block, per block.
// Each row gives the plain table, the table with checksums checked, and the
// same table with the check turned off (flag check_block_checksums=false).
//
// Usage: checksum_bench [--entries=N] [--rounds=R] [--dir=/tmp]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

namespace {

bench::Settings g_settings;

using bench::ThreadCpuNs;

// Median over the rounds of the time of `body` in ns per operation.
double Median(size_t ops, const std::function<size_t()>& body) {
  return bench::MedianNsPerOp(g_settings.rounds, ops, body);
}

// Times `body` on the plain table, the checksummed one checked, and the
// checksummed one unchecked, interleaved round by round so that drift on a
// shared machine hits all three alike; medians in ns per operation.
const double* Interleaved(
    size_t ops, const std::string& plain, const std::string& summed,
    const std::function<size_t(const std::string&)>& body) {
  static double result[3];
  std::vector<double> times[3];
  size_t sink = 0;
  for (int r = 0; r < g_settings.rounds; ++r) {
    for (int v = 0; v < 3; ++v) {
      FLAGS_check_block_checksums = v != 2;
      const double start = ThreadCpuNs();
      sink += body(v == 0 ? plain : summed);
      times[v].push_back((ThreadCpuNs() - start) / ops);
    }
  }
  FLAGS_check_block_checksums = true;
  if (sink == 42) printf(" ");
  for (int v = 0; v < 3; ++v) result[v] = bench::MiddleOf(times[v]);
  return result;
}

void Build(const std::string& path, int codec, bool checksums) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(codec);
  option.SetBlockSize(65536);
  option.SetWriteBlockChecksums(checksums);
  file::UnsortedSSTableBuilder builder(option);
  std::mt19937 rng(301);
  std::string value;
  for (int i = 0; i < g_settings.entries; ++i) {
    bench::FillValue(&rng, &value);
    CHECK(builder.Add(bench::Key(i), value));
  }
  CHECK(builder.Flush());
}

std::unique_ptr<file::SSTable> Open(const std::string& path) {
  file::SSTable* t = file::SSTable::Open(path, file::SSTable::ON_DISK);
  CHECK(t != nullptr);
  return std::unique_ptr<file::SSTable>(t);
}

size_t ColdLookups(const std::string& path,
                   const std::vector<std::string>& keys) {
  std::unique_ptr<file::SSTable> t = Open(path);
  size_t found = 0;
  std::string value;
  for (const std::string& k : keys) found += t->Lookup(k, &value);
  CHECK(found == keys.size());
  return found;
}

size_t ColdScan(const std::string& path) {
  std::unique_ptr<file::SSTable> t = Open(path);
  std::unique_ptr<file::SSTable::Iterator> it(t->NewIterator());
  size_t bytes = 0;
  for (; !it->done(); it->Next()) bytes += it->value_piece().size();
  CHECK(it->status().ok());
  return bytes;
}

// Hashes every stored block (the file's bytes before the file info).
double HashPerBlock(const std::string& path, size_t* blocks) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  const size_t block = 64 << 10;
  *blocks = file.size() / block;
  return Median(*blocks, [&] {
    size_t sink = 0;
    for (size_t i = 0; i + block <= file.size(); i += block) {
      sink += file::sstable::BlockChecksums::Hash(file.data() + i, block) & 1;
    }
    return sink;
  });
}

void Row(const char* name, double plain, double checked, double unchecked) {
  printf("| %-34s | %9.0f | %9.0f | %9.0f | %+6.1f%% |\n", name, plain, checked,
         unchecked, 100.0 * (checked - plain) / plain);
  fflush(stdout);
}

void RunCodec(int codec, const char* name) {
  const std::string plain = g_settings.dir + "/checksum_bench_plain.sst";
  const std::string summed = g_settings.dir + "/checksum_bench_sums.sst";
  Build(plain, codec, false);
  Build(summed, codec, true);
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(bench::Key(rng() % g_settings.entries));
  }
  printf("\n%s, %d entries\n\n", name, g_settings.entries);
  printf("| %-34s | %9s | %9s | %9s | %7s |\n", "row (ns per op / per entry)",
         "plain", "checked", "unchecked", "cost");
  printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(),
         std::string(11, '-').c_str(), std::string(11, '-').c_str(),
         std::string(11, '-').c_str(), std::string(9, '-').c_str());
  const size_t n = static_cast<size_t>(g_settings.entries);
  const double* l =
      Interleaved(keys.size(), plain, summed,
                  [&](const std::string& p) { return ColdLookups(p, keys); });
  Row("cold lookup, present keys", l[0], l[1], l[2]);
  const double* f = Interleaved(
      n, plain, summed, [&](const std::string& p) { return ColdScan(p); });
  Row("cold forward scan", f[0], f[1], f[2]);
  FLAGS_check_block_checksums = true;
  size_t blocks = 0;
  const double hash = HashPerBlock(plain, &blocks);
  printf("\nXXH3-64 of one 64 KiB block: %.0f ns (%.1f GB/s)\n", hash,
         65536 / hash);
  unlink(plain.c_str());
  unlink(summed.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetMinLogLevel(logging::LOG_WARNING);
  g_settings.Parse(argc, argv);
  RunCodec(2, "uncompressed");
  RunCodec(4, "snappy");
  return 0;
}
