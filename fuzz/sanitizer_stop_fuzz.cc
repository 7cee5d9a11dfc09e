// A deliberately faulty fuzz target that checks the fuzz build itself: an
// input starting with "overflow" overflows a signed integer, every other
// input does nothing. Built with the flags of every fuzz target, it must
// stop on that input, exit non-zero and save it, as a target does on a
// memory error (sanitizer_stop_test.sh runs it). It is never fuzzed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

volatile int g_sink = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMagic[] = "overflow";
  const size_t magic = sizeof(kMagic) - 1;
  if (size < magic || memcmp(data, kMagic, magic) != 0) return 0;
  // Volatile, so that the compiler cannot fold (or drop) the overflow.
  volatile int max = std::numeric_limits<int>::max();
  const int one = static_cast<int>(size - magic) + 1;
  g_sink = max + one;
  return 0;
}
