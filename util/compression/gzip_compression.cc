#include "util/compression/gzip_compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "util/compression/decode_limit.h"

namespace util {

namespace {

// zlib counts available bytes in 32 bits; longer buffers are handed over in
// windows of at most this size.
const uint64 kMaxWindow = UINT_MAX;

// Gives the stream the next window of input when it has used the last one.
void FeedInput(z_stream* stream, const char* in, uint64 in_size) {
  if (stream->avail_in != 0) return;
  const uint64 used = stream->total_in;
  if (used >= in_size) return;
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + used));
  stream->avail_in = std::min(in_size - used, kMaxWindow);
}

// Points the stream at the free space behind what it has produced.
void SetOutputWindow(z_stream* stream, char* out, uint64 capacity) {
  const uint64 produced = stream->total_out;
  stream->next_out = reinterpret_cast<Bytef*>(out + produced);
  stream->avail_out = std::min(capacity - produced, kMaxWindow);
}

// Grows *out to `capacity` bytes keeping its content; frees it on failure.
bool Grow(char** out, uint64 capacity) {
  char* grown = static_cast<char*>(realloc(*out, capacity));
  if (grown == nullptr) {
    free(*out);
    *out = nullptr;
    return false;
  }
  *out = grown;
  return true;
}

// Output of an empty input: a one-byte block holding nothing.
void EmptyBlock(char** out, uint64* out_size) {
  *out = static_cast<char*>(malloc(1));
  CHECK(*out);
  *out_size = 0;
}

// Logs an unexpected zlib result with the stream's message, if any.
void LogUnknown(const char* what, int code, const z_stream& stream) {
  LOG(INFO) << "Unknown " << what << "() return value: " << code;
  if (stream.msg != nullptr) LOG(INFO) << " message: " << stream.msg;
}

}  // namespace

bool GzipCompressData(const char* in, uint64 in_size, char** out,
                      uint64* out_size) {
  CHECK(out);
  CHECK(out_size);
  if (in_size == 0) {
    EmptyBlock(out, out_size);
    return true;
  }
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  CHECK(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                     Z_DEFAULT_STRATEGY) == Z_OK);
  uint64 capacity = std::max<uint64>(1, in_size / 2);
  *out = static_cast<char*>(malloc(capacity));
  CHECK(*out);
  for (;;) {
    FeedInput(&stream, in, in_size);
    if (stream.total_out == capacity) {
      capacity *= 2;
      if (!Grow(out, capacity)) break;
    }
    SetOutputWindow(&stream, *out, capacity);
    const bool last = stream.total_in + stream.avail_in == in_size;
    const int r = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      *out_size = stream.total_out;
      deflateEnd(&stream);
      return true;
    }
    if (r == Z_OK || (r == Z_BUF_ERROR && stream.avail_out == 0)) continue;
    LogUnknown("defalate", r, stream);
    free(*out);
    *out = nullptr;
    break;
  }
  deflateEnd(&stream);
  return false;
}

// Output space starts at twice the input and doubles; the growth stops (and
// the call fails) once a full buffer is larger than `max_out_size`, or has
// reached the decoded-size bound.
bool GzipDecompressData(const char* in, uint64 in_size, uint64 max_out_size,
                        char** out, uint64* out_size) {
  CHECK(out);
  CHECK(out_size);
  if (in_size == 0) {
    EmptyBlock(out, out_size);
    return true;
  }
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  CHECK(inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK);
  const uint64 limit = internal::MaxUncompressedSize();
  uint64 capacity = in_size > limit / 2 ? limit : 2 * in_size;
  *out = static_cast<char*>(malloc(capacity));
  CHECK(*out);
  for (;;) {
    FeedInput(&stream, in, in_size);
    if (stream.total_out == capacity) {
      if ((max_out_size != 0 && max_out_size < capacity) || capacity >= limit) {
        free(*out);
        *out = nullptr;
        break;
      }
      capacity = std::min(capacity * 2, limit);
      if (!Grow(out, capacity)) break;
    }
    SetOutputWindow(&stream, *out, capacity);
    const int r = inflate(&stream, Z_FINISH);
    if (r == Z_STREAM_END) {
      *out_size = stream.total_out;
      inflateEnd(&stream);
      return true;
    }
    const bool more_input = stream.avail_in == 0 && stream.total_in < in_size;
    if (r == Z_OK ||
        (r == Z_BUF_ERROR && (stream.avail_out == 0 || more_input))) {
      continue;
    }
    // Z_BUF_ERROR with output space left: the member is cut short.
    if (r != Z_BUF_ERROR) LogUnknown("inflate", r, stream);
    free(*out);
    *out = nullptr;
    break;
  }
  inflateEnd(&stream);
  return false;
}

GzipCompression::~GzipCompression() {}

bool GzipCompression::Compress(const char* data, uint64 length,
                               std::string* result) {
  char* out = nullptr;
  uint64 out_size = 0;
  if (!GzipCompressData(data, length, &out, &out_size)) return false;
  result->assign(out, out_size);
  free(out);
  return true;
}

bool GzipCompression::Uncompress(const char* data, uint64 length,
                                 std::string* result) {
  char* out = nullptr;
  uint64 out_size = 0;
  if (!GzipDecompressData(data, length, 0, &out, &out_size)) return false;
  result->assign(out, out_size);
  free(out);
  return true;
}

bool GzipCompression::UncompressToArray(const char* data, uint64 length,
                                        std::unique_ptr<char[]>* result,
                                        uint64* result_size) {
  char* out = nullptr;
  uint64 out_size = 0;
  if (!GzipDecompressData(data, length, 0, &out, &out_size)) return false;
  const bool copied = CopyToArray(out, out_size, result, result_size);
  free(out);
  return copied;
}

bool GzipCompression::Uncompress(const std::string& input,
                                 uint64 max_result_size, std::string* result) {
  char* out = nullptr;
  uint64 out_size = 0;
  if (!GzipDecompressData(input.data(), input.size(), max_result_size, &out,
                          &out_size)) {
    return false;
  }
  result->assign(out, out_size);
  free(out);
  return true;
}

}  // namespace util
