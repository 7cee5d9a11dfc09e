#include "util/compression/snappy_compression.h"

#include <snappy.h>

#include <algorithm>
#include <new>

#include "base/logging.h"
#include "base/string_util.h"
#include "util/compression/decode_limit.h"

namespace util {

const uint32 SnappyCompression::COMPRESS_BUF_LEN;
const uint32 SnappyCompression::UN_COMPRESS_BUF_LEN;

SnappyCompression::SnappyCompression()
    : buffer_(new char[COMPRESS_BUF_LEN]), buffer_size_(COMPRESS_BUF_LEN) {
  CHECK(snappy::MaxCompressedLength(UN_COMPRESS_BUF_LEN) <= COMPRESS_BUF_LEN);
}

SnappyCompression::~SnappyCompression() {}

bool SnappyCompression::Compress(const char* data, uint64 length,
                                 std::string* result) {
  result->clear();
  for (uint64 pos = 0; pos < length;) {
    const size_t chunk = std::min<uint64>(length - pos, UN_COMPRESS_BUF_LEN);
    size_t out_len = 0;
    snappy::RawCompress(data + pos, chunk, buffer_.get(), &out_len);
    result->append(IntToBytes(chunk));
    result->append(IntToBytes(out_len));
    result->append(buffer_.get(), out_len);
    pos += chunk;
  }
  return true;
}

// Each chunk is a 4-byte decoded length S, a 4-byte compressed length N and
// N bytes of raw snappy whose length preamble must equal S. The preamble is
// checked before the buffer grows, and a chunk that would grow the buffer is
// validated first, so a damaged header cannot force a large allocation.
bool SnappyCompression::Uncompress(const char* data, uint64 length,
                                   std::string* result) {
  result->clear();
  const uint64 limit = internal::MaxUncompressedSize();
  const char* cursor = data;
  const char* const end = data + length;
  while (cursor < end) {
    if (end - cursor < 8) return false;
    const int32 raw_len = BytesToInt(&cursor);
    const int32 chunk_len = BytesToInt(&cursor);
    if (raw_len < 0 || chunk_len < 0 || end - cursor < chunk_len) {
      return false;
    }
    if (!CheckChunk(cursor, chunk_len, raw_len, limit - result->size())) {
      return false;
    }
    if (!snappy::RawUncompress(cursor, chunk_len, buffer_.get())) {
      VLOG(4) << "internal error - uncompress failed:";
      return false;
    }
    result->append(buffer_.get(), raw_len);
    cursor += chunk_len;
  }
  return true;
}

bool SnappyCompression::CheckChunk(const char* chunk, int32 chunk_len,
                                   int32 raw_len, uint64 room) {
  size_t preamble = 0;
  if (!snappy::GetUncompressedLength(chunk, chunk_len, &preamble) ||
      preamble != static_cast<size_t>(raw_len)) {
    return false;
  }
  if (static_cast<uint64>(raw_len) > room) {
    VLOG(4) << "uncompress failed: decoded size exceeds "
            << internal::MaxUncompressedSize();
    return false;
  }
  if (raw_len <= buffer_size_) return true;
  if (!snappy::IsValidCompressedBuffer(chunk, chunk_len)) {
    VLOG(4) << "internal error - uncompress failed:";
    return false;
  }
  char* grown = new (std::nothrow) char[raw_len];
  if (grown == nullptr) return false;
  buffer_.reset(grown);
  buffer_size_ = raw_len;
  return true;
}

}  // namespace util
