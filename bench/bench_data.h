// The data set and command-line settings shared by the table benchmarks:
// keys "key" + 13-digit zero-padded number (16 bytes) and 100-byte values of
// 50 random bytes followed by 50 bytes of a repeating pattern, so that both
// programs measure the same entries, and the way the library's builders
// put a table on disk. Header-only; benchmarks only.
#ifndef BENCH_BENCH_DATA_H_
#define BENCH_BENCH_DATA_H_

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/logging.h"
#include "file/file_posix.h"

namespace bench {

// Settings every table benchmark takes: --entries=N --rounds=R --dir=DIR.
struct Settings {
  int entries = 1000000;
  int rounds = 5;
  std::string dir = "/tmp";
  // Minimum uncompressed data block size of the tables the bench writes.
  int block_size = 65536;

  void Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (strncmp(argv[i], "--entries=", 10) == 0) entries = atoi(argv[i] + 10);
      if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
      if (strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
      if (strncmp(argv[i], "--block_size=", 13) == 0) {
        block_size = atoi(argv[i] + 13);
      }
    }
  }
};

// Key of entry i.
inline std::string Key(int i) {
  char k[32];
  snprintf(k, sizeof(k), "key%013d", i);
  return k;
}

// Overwrites *v with a value: 50 random bytes, then 50 pattern bytes.
inline void FillValue(std::mt19937* rng, std::string* v) {
  v->resize(100);
  for (int i = 0; i < 50; ++i) (*v)[i] = static_cast<char>((*rng)() & 0xff);
  for (int i = 50; i < 100; ++i) (*v)[i] = "pattern-"[i % 8];
}

// Writes `bytes` at `path` in write() calls of `piece` bytes.
inline void WriteInPieces(const std::string& path, const std::string& bytes,
                          size_t piece) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  CHECK(fd >= 0) << path;
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - done);
    CHECK(write(fd, bytes.data() + done, n) == static_cast<ssize_t>(n));
    done += n;
  }
  CHECK(close(fd) == 0);
}

// Writes `bytes` at `path` as the library's builders do: in write() calls
// of FilePosix::kWriteBufferBytes. The page cache keeps the file in folios
// of that size, which later reads depend on (write_size_bench); one write()
// of the whole file would give larger folios than a built table has.
inline void WriteAsBuilt(const std::string& path, const std::string& bytes) {
  WriteInPieces(path, bytes, file::FilePosix::kWriteBufferBytes);
}

}  // namespace bench

#endif  // BENCH_BENCH_DATA_H_
