/*
 * Creates codecs by name, gives the base class its byte-copying defaults and holds the
 * process-wide bound on decoded size. Default array decoding runs the virtual Uncompress into a
 * temporary string, then copies that into memory from NewArray. The bound is a plain global
 * without a lock, so change it only while no other thread reads it.
 */
#include "util/compression/compression.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "util/compression/decode_limit.h"
#include "util/compression/gzip_compression.h"
#include "util/compression/lzo_compression.h"
#include "util/compression/snappy_compression.h"
#include "util/compression/zlib_compression.h"

namespace util {

// GetCompressionAlgorithm picks the class by position here, so reordering the names means changing
// it too; g_algo_num must equal their number.
const char* const g_algo[] = {"snappy", "zlib", "lzo", "gzip"};
const int g_algo_num = 4;

namespace {
uint64 g_max_uncompressed_size = kMaxUncompressedSize;
}  // namespace

namespace internal {

uint64 MaxUncompressedSize() { return g_max_uncompressed_size; }

void SetMaxUncompressedSizeForTest(uint64 size) {
  // Zero restores the default, so a bound of zero bytes cannot be set.
  g_max_uncompressed_size = size == 0 ? kMaxUncompressedSize : size;
}

}  // namespace internal

Compression::~Compression() {}

Compression* Compression::GetCompressionAlgorithm(const std::string& name) {
  if (name == g_algo[0]) return new SnappyCompression();
  if (name == g_algo[1]) return new ZlibCompression();
  if (name == g_algo[2]) return new LzoCompression();
  if (name == g_algo[3]) return new GzipCompression();
  return nullptr;
}

std::vector<std::string> Compression::GetAllAlgorithm() {
  return std::vector<std::string>(g_algo, g_algo + g_algo_num);
}

bool Compression::Compress(const char* data, uint64 length,
                           std::string* result) {
  result->assign(data, length);
  return true;
}

bool Compression::Uncompress(const char* data, uint64 length,
                             std::string* result) {
  result->assign(data, length);
  return true;
}

bool Compression::UncompressToArray(const char* data, uint64 length,
                                    std::unique_ptr<char[]>* result,
                                    uint64* result_size) {
  std::string decoded;
  // On failure the caller's array and size stay untouched.
  if (!Uncompress(data, length, &decoded)) return false;
  return CopyToArray(decoded.data(), decoded.size(), result, result_size);
}

bool Compression::CopyToArray(const char* bytes, uint64 size,
                              std::unique_ptr<char[]>* result,
                              uint64* result_size) {
  std::unique_ptr<char[]> array = NewArray(size);
  if (array == nullptr) return false;
  // An empty decoding skips the copy but still yields a non-null array, as NewArray allocates at
  // least one byte.
  if (size > 0) memcpy(array.get(), bytes, size);
  *result = std::move(array);
  *result_size = size;
  return true;
}

std::unique_ptr<char[]> Compression::NewArray(uint64 size) {
  // Where size_t has 32 bits, a larger size would be cut down in the allocation: 2^32 would become
  // 0.
  if (size >= SIZE_MAX) return nullptr;
  // new char[] leaves the bytes uninitialised: the decoder writes them all.
  return std::unique_ptr<char[]>(new (std::nothrow) char[size == 0 ? 1 : size]);
}

}  // namespace util
