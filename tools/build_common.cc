// The checksum option, byte sizes and the directory of temporary tables
// for the writing commands.

#include "tools/build_common.h"

#include <gflags/gflags.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

// Turns options shared by the table-writing commands into build settings, some in a BuildSpec and
// some in process-wide gflags. AddChecksumOption has to run before Args::Parse, which refuses
// undeclared options; the functions that take a const Args read the result afterwards. The parsers
// write their output only on success. The flag setters must run before the builder or tables they
// are meant to affect are created.
DECLARE_string(tmp_dir_and_prefix);
DECLARE_int32(on_disk_sstable_block_cache);

namespace sstable_tool {

const char kChecksumOptionUsage[] =
    "  --no-checksums     writes no block checksums (by default the XXH3\n"
    "                     checksum of every data block is kept in the\n"
    "                     metadata item sstable.BLOCK_XXH3_64, and readers\n"
    "                     check each block when they load it)\n"
    "  --bloom            writes a Bloom filter of the keys (about 10 bits\n"
    "                     per key, item sstable.BLOOM): a lookup of a key\n"
    "                     it rules out reads no block, which pays where a\n"
    "                     view asks many tables (tables without a set id)\n"
    "  --threads N        threads that compress and write each table's data\n"
    "                     blocks, 1 to 256 (default: the cores available to\n"
    "                     the tool; 1 writes in the tool's thread alone); the\n"
    "                     table is the same whatever N, each thread holds\n"
    "                     about four blocks\n";

void AddChecksumOption(Args* args) {
  args->AddSwitch("no-checksums");
  args->AddSwitch("bloom");
  args->AddValueOption("threads");
}

int AvailableCores() {
  cpu_set_t set;
  // A failed query, such as a kernel CPU mask larger than cpu_set_t, falls back to one core.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

bool ParseThreadsOption(const Args& args, int* threads, std::string* error) {
  const int most = file::SSTableBuildOption::kMaxBuildThreads;
  long long n = 0;
  // Only the default is capped: with a maximum of 256, 300 cores give 256, but an explicit 300 is
  // refused below.
  if (!args.GetInt64("threads", std::min(AvailableCores(), most), &n, error)) {
    *error = "--threads: " + *error;
    return false;
  }
  // Checked as long long, so a huge count cannot wrap into range in the cast to int.
  const file::Status status =
      file::sstable::CheckLimit(file::sstable::kThreadsLimit, n);
  if (!status.ok()) {
    *error = "--threads: " + status.message();
    return false;
  }
  *threads = static_cast<int>(n);
  return true;
}

void ApplyChecksumOption(const Args& args, file::sstable::BuildSpec* spec) {
  spec->block_checksums = !args.Has("no-checksums");
  spec->bloom_filter = args.Has("bloom");
}

bool ParseByteSize(const std::string& text, long long* bytes,
                   std::string* error) {
  size_t digits = 0;
  while (digits < text.size() &&
         isdigit(static_cast<unsigned char>(text[digits]))) {
    ++digits;
  }
  const std::string suffix = text.substr(digits);
  // -1 marks an unknown suffix; "64M" matches i = 1, so shift is 20 and the result 67108864.
  int shift = -1;
  if (suffix.empty()) shift = 0;
  if (suffix.size() == 1) {
    const char* units = "KMGT";
    for (int i = 0; i < 4; ++i) {
      if (toupper(static_cast<unsigned char>(suffix[0])) == units[i]) {
        shift = 10 * (i + 1);
      }
    }
  }
  const std::string wanted =
      "wants a byte count like 65536, 64M or 2G, got '" + text + "'";
  // Eighteen digits always fit a long long, so stoll cannot throw. A sign or leading space leaves
  // digits at 0.
  if (digits == 0 || digits > 18 || shift < 0) {
    *error = wanted;
    return false;
  }
  const long long number = std::stoll(text.substr(0, digits));
  // Compares before shifting to avoid overflow: 8388607T passes, 8388608T would be 2^63.
  if (number > (LLONG_MAX >> shift)) {
    *error = wanted;
    return false;
  }
  *bytes = number << shift;
  return true;
}

bool SetTempTableDir(const std::string& dir, std::string* error) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(dir.c_str(), W_OK) != 0) {
    *error = "--tmp-dir " + dir + " is not a writable directory";
    return false;
  }
  // The flag holds a path prefix: "/data" and "/data/" both give "/data/tmp_sstable".
  FLAGS_tmp_dir_and_prefix =
      dir + (dir[dir.size() - 1] == '/' ? "" : "/") + "tmp_sstable";
  return true;
}

void UseSmallBlockCaches() {
  // One block per table is in use at a time; a second lets the next one
  // replace it.
  FLAGS_on_disk_sstable_block_cache = 2;
}

}  // namespace sstable_tool
