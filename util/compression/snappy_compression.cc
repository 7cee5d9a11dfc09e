#include "util/compression/snappy_compression.h"

namespace util {

SnappyCompression::SnappyCompression() : buffer_size_(0) {}
SnappyCompression::~SnappyCompression() {}
bool SnappyCompression::Compress(const char*, uint64, std::string*) {
  return false;
}
bool SnappyCompression::Uncompress(const char*, uint64, std::string*) {
  return false;
}

}  // namespace util
