#include "util/compression/snappy_compression.h"

#include <snappy.h>

#include <algorithm>
#include <new>
#include <utility>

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

namespace {

// No valid raw snappy encoding of n bytes decodes to more than 22 n bytes
// (its densest element, a 3-byte copy, yields 64 bytes). A chunk that claims
// more is damaged; its size must not be allocated.
const uint64 kMaxExpansion = 22;

// One chunk of the framing: S decoded bytes from the N bytes at `payload`.
struct SnappyChunk {
  const char* payload;
  uint32 payload_len;
  uint32 raw_len;
};

// Reads the chunk at *cursor and advances past it; false when its framing
// is damaged (truncated, negative lengths, payload past `end`, a preamble
// that disagrees with S, or more output than the payload can hold).
bool NextChunk(const char** cursor, const char* end, SnappyChunk* chunk) {
  if (end - *cursor < 8) return false;
  const int32 raw_len = BytesToInt(cursor);
  const int32 payload_len = BytesToInt(cursor);
  if (raw_len < 0 || payload_len < 0 || end - *cursor < payload_len) {
    return false;
  }
  size_t preamble = 0;
  if (!snappy::GetUncompressedLength(*cursor, payload_len, &preamble) ||
      preamble != static_cast<size_t>(raw_len) ||
      static_cast<uint64>(raw_len) > kMaxExpansion * payload_len) {
    return false;
  }
  chunk->payload = *cursor;
  chunk->payload_len = static_cast<uint32>(payload_len);
  chunk->raw_len = static_cast<uint32>(raw_len);
  *cursor += payload_len;
  return true;
}

}  // namespace

// The framing is walked twice: first to validate it and sum the decoded
// sizes, then to decode each chunk into its place in the result. Anything
// unexpected (damaged framing, a chunk that does not decode, the size bound)
// is left to Uncompress, so that results and log lines are exactly its own;
// that path only runs for damaged or oversized input.
bool SnappyCompression::UncompressToArray(const char* data, uint64 length,
                                          std::unique_ptr<char[]>* result,
                                          uint64* result_size) {
  const char* const end = data + length;
  uint64 total = 0;
  SnappyChunk chunk;
  for (const char* cursor = data; cursor < end; total += chunk.raw_len) {
    if (!NextChunk(&cursor, end, &chunk)) {
      return Compression::UncompressToArray(data, length, result, result_size);
    }
  }
  std::unique_ptr<char[]> out;
  if (total <= internal::MaxUncompressedSize()) out = NewArray(total);
  if (out == nullptr) {
    return Compression::UncompressToArray(data, length, result, result_size);
  }
  uint64 offset = 0;
  for (const char* cursor = data; cursor < end; offset += chunk.raw_len) {
    NextChunk(&cursor, end, &chunk);
    if (!snappy::RawUncompress(chunk.payload, chunk.payload_len,
                               out.get() + offset)) {
      return Compression::UncompressToArray(data, length, result, result_size);
    }
  }
  *result = std::move(out);
  *result_size = total;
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
