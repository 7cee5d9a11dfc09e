/*
 * Encodes an input as a single zlib stream and decodes such a stream, using one scratch buffer for
 * both directions. Uncompress and UncompressToArray both run Decode, which leaves the bytes in
 * buffer_ and reports their count. AllocateBuffer changes buffer_ and buffer_size_ together, and
 * the decoded bytes last only until the next call.
 */
#include "util/compression/zlib_compression.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "base/logging.h"
#include "util/compression/decode_limit.h"

namespace util {

constexpr float ZlibCompression::kMaxUncompressFactor;
constexpr float ZlibCompression::kEnlargeFactor;

ZlibCompression::ZlibCompression() : buffer_size_(0) {}

ZlibCompression::~ZlibCompression() {}

bool ZlibCompression::Compress(const char* data, uint64 length,
                               std::string* result) {
  // compressBound is zlib's worst case for this length, so unlike Decode this needs no retry loop.
  const uLong bound = compressBound(length);
  if (!AllocateBuffer(bound)) {
    LogError(Z_MEM_ERROR);
    return false;
  }
  uLongf out_len = bound;
  const int r = compress(reinterpret_cast<Bytef*>(buffer_.get()), &out_len,
                         reinterpret_cast<const Bytef*>(data), length);
  if (r != Z_OK) {
    LogError(r);
    return false;
  }
  // Assigned only on success; a failed call leaves *result as it was.
  result->assign(buffer_.get(), out_len);
  return true;
}

bool ZlibCompression::Uncompress(const char* data, uint64 length,
                                 std::string* result) {
  uint64 size = 0;
  if (!Decode(data, length, &size)) return false;
  result->assign(buffer_.get(), size);
  return true;
}

bool ZlibCompression::UncompressToArray(const char* data, uint64 length,
                                        std::unique_ptr<char[]>* result,
                                        uint64* result_size) {
  uint64 size = 0;
  if (!Decode(data, length, &size)) return false;
  return CopyToArray(buffer_.get(), size, result, result_size);
}

// Decodes into a buffer of four times the encoded size (or the larger buffer
// kept from earlier calls) and retries with 1.8 times more room while the
// output does not fit, up to the decoded-size bound.
bool ZlibCompression::Decode(const char* data, uint64 length, uint64* size) {
  const uint64 limit = internal::MaxUncompressedSize();
  uint64 capacity =
      static_cast<uint64>(static_cast<float>(length) * kMaxUncompressFactor);
  // The cap applies even when the kept buffer is larger, so output over the limit never fits. For
  // 1000 encoded bytes and no buffer yet, the tries use about 4000, 7200 and 12960 bytes.
  capacity = std::min(std::max(capacity, buffer_size_), limit);
  for (;;) {
    if (!AllocateBuffer(capacity)) {
      LogError(Z_MEM_ERROR);
      return false;
    }
    // uncompress overwrites out_len, so each try must set it again.
    uLongf out_len = capacity;
    const int r = uncompress(reinterpret_cast<Bytef*>(buffer_.get()), &out_len,
                             reinterpret_cast<const Bytef*>(data), length);
    if (r == Z_OK) {
      *size = out_len;
      return true;
    }
    // Only Z_BUF_ERROR can be cured by more room; at the limit it is final too, which ends the
    // loop.
    if (r != Z_BUF_ERROR || capacity >= limit) {
      LogError(r);
      return false;
    }
    capacity = std::min(
        limit,
        static_cast<uint64>(static_cast<float>(capacity) * kEnlargeFactor));
  }
}

bool ZlibCompression::AllocateBuffer(uint64 size) {
  if (buffer_size_ >= size) return true;
  buffer_.reset(new (std::nothrow) char[size]);
  // On failure the old buffer is already gone, so the size drops to 0 and a later call allocates
  // again.
  buffer_size_ = buffer_ ? size : 0;
  return buffer_ != nullptr;
}

void ZlibCompression::LogError(int code) {
  switch (code) {
    case Z_STREAM_ERROR:
      LOG(ERROR) << "invalid compression level";
      break;
    case Z_DATA_ERROR:
      LOG(ERROR) << "invalid or incomplete deflate data";
      break;
    case Z_MEM_ERROR:
      LOG(ERROR) << "out of memory";
      break;
    case Z_BUF_ERROR:
      LOG(ERROR) << "ZlibCompression: not enough memory in buffer";
      break;
    case Z_VERSION_ERROR:
      LOG(ERROR) << "zlib version mismatch!";
      break;
    default:
      break;
  }
}

}  // namespace util
