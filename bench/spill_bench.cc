// Input larger than memory: the spilling builder beside the in-memory
// sorted builder and GNU sort, and the sharding builder beside the spilling
// builder.
//
// Every run gets the same N entries (default 4,000,000; key "key" +
// 13-digit number, 16 bytes; 100-byte values of 50 random printable bytes
// and 50 pattern bytes, so that they also work as text lines) in one
// shuffled order (a fixed permutation of the key numbers), and writes one
// uncompressed table with 64 KiB blocks. Each run happens in a child
// process and reports its wall time, its CPU time (user + system; steadier
// than wall time on a shared machine) and its peak resident memory above
// the level at its start (entry generation included in all three).
//   - sorted: SingleSSTableBuilder, everything in memory;
//   - spilling: CompositedSingleSSTableBuilder with a batch of 1/8 of the
//     key and value bytes, temporary tables lzo (the default) or none; and
//     with a batch of 1/256 (lzo), more batches than the merge fan-in (64),
//     so that temporary tables are merged before the final merge (its merge
//     counts are printed at the end);
//   - GNU sort: `LC_ALL=C sort -S <batch> -T <dir>` on the same entries as
//     "KEY<TAB>VALUE" lines piped in and out (it writes no table);
//   - sharding: ShardingSSTableBuilder into 16 shards sharing the batch.
//
// Usage: spill_bench [--entries=N] [--dir=/tmp]

#include <gflags/gflags.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);

namespace {

const int kEntryBytes = 116;  // 16-byte key, 100-byte value

// The shuffled input: entry i has key number (i * kStride) mod n, a
// permutation because the stride shares no factor with n (checked).
class Input {
 public:
  explicit Input(int n) : n_(n), rng_(42) {}

  int size() const { return n_; }
  bool Valid() const { return Gcd(kStride % n_, n_) == 1; }

  // Fills the key and value of the next entry.
  void Next(int i, std::string* key, std::string* value) {
    *key = bench::Key(static_cast<int>((i * kStride) % n_));
    value->resize(100);
    for (int j = 0; j < 50; ++j)
      (*value)[j] = static_cast<char>(33 + rng_() % 94);
    for (int j = 50; j < 100; ++j) (*value)[j] = "pattern-"[j % 8];
  }

 private:
  static const long long kStride = 2654435761LL;
  static long long Gcd(long long a, long long b) {
    return b == 0 ? a : Gcd(b, a % b);
  }
  const int n_;
  std::mt19937 rng_;
};

struct Result {
  double seconds = 0;
  double cpu_seconds = 0;
  long long peak_kib = 0;
  bool ok = false;
  // The spilling builder's merge counts, where the run reports them.
  file::CompositedSingleSSTableBuilder::MergeCounts merges;
};

long long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = field;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0) {
      return atoll(line.c_str() + name.size());
    }
  }
  return -1;
}

double CpuSeconds(const struct rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `work` in a child process: wall time and peak resident memory above
// the child's level at the start.
Result InChild(const std::function<bool(Result*)>& work) {
  int fds[2];
  Result r;
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long base = StatusKiB("VmRSS:");
    const double start = Now();
    r.ok = work(&r);
    r.seconds = Now() - start;
    r.peak_kib = StatusKiB("VmHWM:") - base;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    r.cpu_seconds = CpuSeconds(usage);
    if (write(fds[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &r, sizeof(r)) != sizeof(r)) r.ok = false;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

Result InChild(const std::function<bool()>& work) {
  return InChild([&work](Result*) { return work(); });
}

bool Feed(file::SSTableBuilder* builder, int n) {
  Input input(n);
  std::string key, value;
  for (int i = 0; i < n; ++i) {
    input.Next(i, &key, &value);
    if (!builder->AddPiece(key, value)) return false;
  }
  return builder->Flush();
}

file::SSTableBuildOption Option(const std::string& path) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetShardingPolicy("FingerprintSharding");
  return option;
}

// Writes the input as text lines into `fd`.
void WriteLines(int fd, int n) {
  Input input(n);
  std::string key, value, buffer;
  for (int i = 0; i < n; ++i) {
    input.Next(i, &key, &value);
    buffer += key + "\t" + value + "\n";
    if (buffer.size() >= (1 << 16) || i + 1 == n) {
      for (size_t done = 0; done < buffer.size();) {
        const ssize_t w = write(fd, buffer.data() + done, buffer.size() - done);
        if (w <= 0) _exit(1);
        done += w;
      }
      buffer.clear();
    }
  }
}

// GNU sort with `batch` bytes of memory on the input piped in, its output
// read back through a pipe. Peak memory is sort's own (from its rusage).
Result GnuSort(int n, long long batch, const std::string& dir) {
  Result r;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  const double start = Now();
  const pid_t sorter = fork();
  if (sorter == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    setenv("LC_ALL", "C", 1);
    const std::string size = std::to_string(batch / 1024) + "K";
    execlp("sort", "sort", "-S", size.c_str(), "-T", dir.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const pid_t writer = fork();
  if (writer == 0) {
    for (int fd : {in[0], out[0], out[1]}) close(fd);
    WriteLines(in[1], n);
    _exit(0);
  }
  for (int fd : {in[0], in[1], out[1]}) close(fd);
  std::vector<char> buffer(1 << 16);
  long long bytes = 0;
  for (ssize_t got; (got = read(out[0], buffer.data(), buffer.size())) > 0;) {
    bytes += got;
  }
  close(out[0]);
  int status = 0;
  struct rusage usage, writer_usage;
  wait4(sorter, &status, 0, &usage);
  wait4(writer, nullptr, 0, &writer_usage);
  r.seconds = Now() - start;
  r.peak_kib = usage.ru_maxrss;
  // Our runs generate their entries too: count the writer's share.
  r.cpu_seconds = CpuSeconds(usage) + CpuSeconds(writer_usage);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         bytes == static_cast<long long>(n) * (kEntryBytes + 2);
  return r;
}

void Print(const char* name, const Result& r, const Result& base) {
  printf("| %-46s | %7.2f | %5.2fx | %7.2f | %5.2fx | %8.1f |%s\n", name,
         r.seconds, r.seconds / base.seconds, r.cpu_seconds,
         r.cpu_seconds / base.cpu_seconds, r.peak_kib / 1024.0,
         r.ok ? "" : " FAILED");
  fflush(stdout);
}

void RemoveShards(const std::string& path, int shards) {
  for (int i = 0; i < shards; ++i) {
    remove(
        file::ShardingSSTableBuilder::GetShardingPath(path, i, shards).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Settings settings;
  settings.entries = 4000000;
  settings.Parse(argc, argv);
  const int n = settings.entries;
  if (!Input(n).Valid()) {
    fprintf(stderr, "choose another entry count\n");
    return 1;
  }
  const std::string out = settings.dir + "/spill_bench.sst";
  const long long batch = static_cast<long long>(n) * kEntryBytes / 8;
  FLAGS_tmp_dir_and_prefix = settings.dir + "/spill_bench_tmp";
  printf("%d entries, %.1f MB of keys and values, batch %.1f MB\n\n", n,
         n * static_cast<double>(kEntryBytes) / 1e6, batch / 1e6);
  printf("| %-46s | %7s | %6s | %7s | %6s | %8s |\n", "run", "wall s",
         "vs sorted", "CPU s", "vs sorted", "peak MiB");
  printf("|---|---|---|---|---|---|\n");
  const Result sorted = InChild([&] {
    file::SingleSSTableBuilder b(Option(out));
    return Feed(&b, n);
  });
  Print("sorted builder (all in memory)", sorted, sorted);
  for (const char* codec : {"lzo", "none"}) {
    FLAGS_codec = codec;
    const Result spill = InChild([&] {
      file::CompositedSingleSSTableBuilder b(Option(out), batch);
      return Feed(&b, n);
    });
    const std::string name =
        std::string("spilling builder, batch 1/8, temp tables ") + codec;
    Print(name.c_str(), spill, sorted);
  }
  FLAGS_codec = "lzo";
  const Result many = InChild([&](Result* r) {
    file::CompositedSingleSSTableBuilder b(Option(out), batch / 32);
    const bool ok = Feed(&b, n);
    r->merges = b.merge_counts();
    return ok;
  });
  Print("spilling builder, batch 1/256, temp tables lzo", many, sorted);
  remove(out.c_str());
  Print("GNU sort -S batch (no table written)", GnuSort(n, batch, settings.dir),
        sorted);
  const Result sharded = InChild([&] {
    file::ShardingSSTableBuilder b(16, Option(out), batch);
    return Feed(&b, n);
  });
  Print("sharding builder, 16 shards sharing the batch", sharded, sorted);
  RemoveShards(out, 16);
  printf(
      "\nbatch 1/256: %lld merges (the final one included), the widest of "
      "%d tables, %lld entries rewritten into intermediate tables\n",
      static_cast<long long>(many.merges.merges), many.merges.widest,
      static_cast<long long>(many.merges.rewritten));
  return 0;
}
