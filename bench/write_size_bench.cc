// What the size of the write() calls that put a table on disk costs its
// later reads. The page cache keeps the bytes of one write as one folio
// (ext4 and other file systems with large folios), and a pread() costs
// more the more folios it spans, so the same table reads faster when it
// reached the file in large writes.
//
// The table: --entries (default 1,000,000) of the shared data set, built
// by the library (UnsortedSSTableBuilder), in two layouts: snappy with
// 4 KiB blocks (the Python binding's bench) and uncompressed with 64 KiB
// blocks (merged_bench). Its bytes are written again to files in write()
// calls of 4 KiB (what stdio's default buffer gave a builder of small
// blocks), 64 KiB, FilePosix::kWriteBufferBytes (what the library writes
// now) and the whole file at once. Each file is then read by 200,000
// random present-key lookups through the shared block cache of 32 MiB (the
// tool's and the binding's default), the files' rounds alternating.
// Figures: the median of the rounds (--rounds) in CPU time of the
// benchmark thread, ns per lookup.
//
// Usage: write_size_bench [--entries=N] [--rounds=R] [--dir=/tmp]

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "bench/bench_data.h"
#include "bench/bench_timing.h"
#include "file/file.h"
#include "file/file_posix.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

namespace {

bench::Settings g_settings;

std::string Path(const std::string& name) {
  return g_settings.dir + "/write_size_bench_" + name + ".sst";
}

// Builds the data set at `path` and returns the file's bytes.
std::string BuildBytes(const std::string& path, int block_size, int codec) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(block_size);
  option.SetCompressionCodec(codec);
  std::mt19937 rng(301);
  std::string value;
  file::UnsortedSSTableBuilder builder(option);
  for (int i = 0; i < g_settings.entries; ++i) {
    bench::FillValue(&rng, &value);
    CHECK(builder.Add(bench::Key(i), value));
  }
  CHECK(builder.Flush());
  std::string bytes;
  file::File::ReadFileToStringOrDie(path, &bytes);
  return bytes;
}

size_t Lookups(const file::SSTable& t, const std::vector<std::string>& keys) {
  size_t found = 0;
  std::string value;
  for (const std::string& k : keys) found += t.Lookup(k, &value);
  return found;
}

void Layout(const char* name, int block_size, int codec) {
  const std::string bytes = BuildBytes(Path("built"), block_size, codec);
  const size_t pieces[] = {4096, 65536, file::FilePosix::kWriteBufferBytes,
                           bytes.size()};
  std::vector<std::unique_ptr<file::SSTable> > tables;
  for (size_t piece : pieces) {
    const std::string path = Path(std::to_string(piece));
    bench::WriteInPieces(path, bytes, piece);
    tables.emplace_back(file::SSTable::Open(path, file::SSTable::ON_DISK));
    CHECK(tables.back() != nullptr);
  }
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i)
    keys.push_back(bench::Key(static_cast<int>(rng() % g_settings.entries)));
  std::vector<std::vector<double> > times(tables.size());
  for (int r = 0; r < g_settings.rounds; ++r) {
    for (size_t t = 0; t < tables.size(); ++t) {
      const double start = bench::ThreadCpuNs();
      CHECK(Lookups(*tables[t], keys) == keys.size());
      times[t].push_back((bench::ThreadCpuNs() - start) / keys.size());
    }
  }
  printf("| %-27s |", name);
  for (auto& t : times) printf(" %8.0f |", bench::MiddleOf(std::move(t)));
  printf("\n");
  fflush(stdout);
  for (size_t piece : pieces) unlink(Path(std::to_string(piece)).c_str());
  unlink(Path("built").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  g_settings.Parse(argc, argv);
  FLAGS_on_disk_sstable_shared_cache_bytes = int64{32} << 20;
  printf(
      "%d entries; random lookups, ns per lookup, by the size of the\n"
      "write() calls that wrote the file\n\n",
      g_settings.entries);
  const std::string buffer =
      std::to_string(file::FilePosix::kWriteBufferBytes >> 10) + " KiB";
  printf("| %-27s | %8s | %8s | %8s | %8s |\n", "layout", "4 KiB", "64 KiB",
         buffer.c_str(), "one");
  printf(
      "|-----------------------------|----------|----------|----------|"
      "----------|\n");
  Layout("snappy, 4 KiB blocks", 4096, file::Compression_Codec::kSnappy);
  Layout("uncompressed, 64 KiB blocks", 65536,
         file::Compression_Codec::kUnCompress);
  return 0;
}
