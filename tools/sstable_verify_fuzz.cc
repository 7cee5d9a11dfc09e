// Fuzz target for the tool's `verify` and `info`: the input is a table file.
// Both read it through the library's TableExaminer (trailer, file info,
// data index, every block through the table's reader and parser, block
// checksums, Bloom filter); any input must end in a report or a failure,
// never a crash, hang or huge allocation.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/logging.h"
#include "tools/commands.h"
#include "util/compression/decode_limit.h"

namespace {

std::string* g_path = nullptr;
FILE* g_sink = nullptr;

void WriteFile(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path->c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  logging::SetMinLogLevel(logging::LOG_FATAL);
  // Blocks of a fuzzed table are tiny: no decoder needs more than 16 MiB.
  util::internal::SetMaxUncompressedSizeForTest(16 << 20);
  const char* dir = getenv("TMPDIR");
  g_path = new std::string(std::string(dir ? dir : "/tmp") +
                           "/sstable_verify_fuzz." + std::to_string(getpid()));
  g_sink = fopen("/dev/null", "w");
  if (g_sink == nullptr) abort();
  atexit([] { unlink(g_path->c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(data, size);
  std::string error;
  const int problems = sstable_tool::VerifyTable(*g_path, g_sink, &error);
  if (problems < 0 && error.empty()) abort();  // a failure names its reason
  error.clear();
  if (!sstable_tool::PrintInfo(*g_path, g_sink, &error) && error.empty()) {
    abort();
  }
  return 0;
}
