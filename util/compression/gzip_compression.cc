#include "util/compression/gzip_compression.h"

namespace util {

bool GzipCompressData(const char*, uint64, char**, uint64*) { return false; }
bool GzipDecompressData(const char*, uint64, uint64, char**, uint64*) {
  return false;
}
GzipCompression::~GzipCompression() {}
bool GzipCompression::Compress(const char*, uint64, std::string*) {
  return false;
}
bool GzipCompression::Uncompress(const char*, uint64, std::string*) {
  return false;
}
bool GzipCompression::Uncompress(const std::string&, uint64, std::string*) {
  return false;
}

}  // namespace util
