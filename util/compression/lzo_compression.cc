#include "util/compression/lzo_compression.h"

namespace util {

LzoCompression::LzoCompression() : init_suc_(true) {}
LzoCompression::~LzoCompression() {}
bool LzoCompression::Compress(const char*, uint64, std::string*) {
  return false;
}
bool LzoCompression::Uncompress(const char*, uint64, std::string*) {
  return false;
}

}  // namespace util
