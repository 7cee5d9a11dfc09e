#include "util/compression/zlib_compression.h"

namespace util {

ZlibCompression::ZlibCompression() : buffer_size_(0) {}
ZlibCompression::~ZlibCompression() {}
bool ZlibCompression::Compress(const char*, uint64, std::string*) {
  return false;
}
bool ZlibCompression::Uncompress(const char*, uint64, std::string*) {
  return false;
}
void ZlibCompression::AllocateBuffer(uint64) {}
void ZlibCompression::LogError(int) {}

}  // namespace util
