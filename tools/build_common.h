// Pieces shared by the sstable tool's writing commands (`build`, `merge`,
// `shard`): the options of the written table (block checksums are written
// by default, `--no-checksums` writes the plain layout; `--bloom` adds a
// Bloom filter of the keys), the output-path
// check, byte sizes with suffixes, the directory of temporary tables, and
// `build`'s input loop with a caller-chosen builder.
// Thread-safety: single-threaded command-line code.
#ifndef TOOLS_BUILD_COMMON_H_
#define TOOLS_BUILD_COMMON_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file/sstable/internal/build_options.h"
#include "file/sstable/public/sstable_builder.h"
#include "tools/args.h"

namespace sstable_tool {

// --codec, --block-size and --meta of a written table, and the options
// below, converted into the library's description of a build.
struct TableOptions {
  file::sstable::BuildSpec spec;
  std::vector<std::pair<std::string, std::string> > meta;
};

// Reads --codec, --block-size, --meta, --no-checksums, --bloom and
// --threads into *t (the library's defaults and limits); false with a
// reason in *error.
bool ParseTableOptions(const Args& args, TableOptions* t, std::string* error);

// Usage lines of --no-checksums, --bloom and --threads, for a command's
// help text.
extern const char kChecksumOptionUsage[];

// Declares --no-checksums, --bloom and --threads on `args`.
void AddChecksumOption(Args* args);

// Sets the parsed --no-checksums and --bloom on `spec`: checksums unless
// --no-checksums was given, a Bloom filter when --bloom was.
void ApplyChecksumOption(const Args& args, file::sstable::BuildSpec* spec);

// The cores this process may run on (its affinity mask), at least 1.
int AvailableCores();

// Reads --threads N into *threads, by default AvailableCores() (at most
// SSTableBuildOption::kMaxBuildThreads); false with a reason in *error
// for a count outside [1, kMaxBuildThreads].
bool ParseThreadsOption(const Args& args, int* threads, std::string* error);

// Checks that the directory of `path` exists and is writable and that
// `path` is not a directory; false with a reason in *error.
bool CheckOutputPath(const std::string& path, std::string* error);

// Parses a byte count: decimal digits with an optional binary suffix K, M,
// G or T (1024-based, either case), e.g. "0", "65536", "64M", "2G".
bool ParseByteSize(const std::string& text, long long* bytes,
                   std::string* error);

// Puts the spilling builder's temporary tables under directory `dir` (a
// no-op for ""); false when `dir` is not a writable directory.
bool SetTempTableDir(const std::string& dir, std::string* error);

// Gives every table opened from now on a block cache of two blocks: for
// walks that read each table once in order (merges), where a larger cache
// only holds memory.
void UseSmallBlockCaches();

// A command that reads `build`'s input into a builder of its own.
struct BuildTarget {
  const char* usage;
  // Value options beyond `build`'s own.
  std::vector<std::string> value_options;
  // Switches beyond `build`'s own.
  std::vector<std::string> switches;
  // A new builder for `option` (the output path, codec and block size) and
  // the parsed --memory-limit (-1 when absent); null with *error.
  std::function<file::SSTableBuilder*(
      const Args& args, const file::SSTableBuildOption& option,
      long long memory_limit, std::string* error)>
      make;
  // Called after Flush (the builder is destroyed) with the builder's
  // status (OK when Flush succeeded); prints the outcome and returns the
  // exit status.
  std::function<int(const file::Status& status, long long entries,
                    double seconds)>
      finish;
};

// `build` with `target`'s builder (null: `build` itself).
int RunBuildInto(int argc, char** argv, int first, const BuildTarget* target);

}  // namespace sstable_tool

#endif  // TOOLS_BUILD_COMMON_H_
