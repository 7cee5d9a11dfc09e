// util::GzipCompression: the "gzip" codec. An encoding is one gzip member
// (RFC 1952) written by deflate at level 9 with memory level 9; empty input
// encodes as empty output. Decoding reads the first member only and ignores
// any bytes after it.
//
// The work is done by GzipCompressData and GzipDecompressData, which return
// a malloc'ed block that the caller releases with free().
// Thread-safety: the object and the functions keep no state; any number of
// threads may use them.
#ifndef UTIL_COMPRESSION_GZIP_COMPRESSION_H_
#define UTIL_COMPRESSION_GZIP_COMPRESSION_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "util/compression/compression.h"

namespace util {

// Encodes `in_size` bytes as one gzip member into a new malloc'ed block
// *out of *out_size bytes (a one-byte block of size 0 for empty input).
// `out` and `out_size` must not be null. Returns false (and allocates
// nothing) on a zlib failure.
bool GzipCompressData(const char* in, uint64 in_size, char** out,
                      uint64* out_size);

// Decodes the first gzip member of `in` into a new malloc'ed block *out of
// *out_size bytes. `max_out_size` (0: no bound) stops the buffer growth: the
// call fails once the output fills a buffer larger than it. Independently,
// no output ever exceeds kMaxUncompressedSize. Returns false (and allocates
// nothing) for damaged, truncated or non-gzip input.
bool GzipDecompressData(const char* in, uint64 in_size, uint64 max_out_size,
                        char** out, uint64* out_size);

class GzipCompression : public Compression {
 public:
  GzipCompression() {}
  ~GzipCompression() override;

  bool Compress(const char* data, uint64 length, std::string* result) override;
  bool Uncompress(const char* data, uint64 length,
                  std::string* result) override;
  bool UncompressToArray(const char* data, uint64 length,
                         std::unique_ptr<char[]>* result,
                         uint64* result_size) override;
  using Compression::Compress;
  using Compression::Uncompress;

  // As Uncompress, with GzipDecompressData's growth bound `max_result_size`
  // (0: no bound).
  bool Uncompress(const std::string& input, uint64 max_result_size,
                  std::string* result);

 private:
  DISALLOW_COPY_AND_ASSIGN(GzipCompression);
};

}  // namespace util

#endif  // UTIL_COMPRESSION_GZIP_COMPRESSION_H_
