// util::SnappyCompression: the "snappy" codec, raw snappy in Hadoop block
// framing. An encoding is a sequence of chunks, each holding at most
// UN_COMPRESS_BUF_LEN input bytes: 4-byte big-endian input length S, 4-byte
// big-endian compressed length N, then N bytes of raw snappy output (which
// starts with snappy's own length preamble, equal to S). Empty input
// encodes as empty output.
//
// The object owns a scratch buffer that starts at COMPRESS_BUF_LEN bytes and
// grows to the largest decoded chunk seen.
// Thread-safety: not safe for concurrent use of one object.
#ifndef UTIL_COMPRESSION_SNAPPY_COMPRESSION_H_
#define UTIL_COMPRESSION_SNAPPY_COMPRESSION_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "util/compression/compression.h"

namespace util {

class SnappyCompression : public Compression {
 public:
  // Initial size of the scratch buffer; holds the worst-case output of one
  // input chunk.
  static const uint32 COMPRESS_BUF_LEN = 262144;
  // Largest input chunk compressed at once.
  static const uint32 UN_COMPRESS_BUF_LEN = 218422;

  SnappyCompression();
  ~SnappyCompression() override;

  bool Compress(const char* data, uint64 length, std::string* result) override;
  bool Uncompress(const char* data, uint64 length,
                  std::string* result) override;
  bool UncompressToArray(const char* data, uint64 length,
                         std::unique_ptr<char[]>* result,
                         uint64* result_size) override;
  using Compression::Compress;
  using Compression::Uncompress;

  // Current size of the scratch buffer (for tests and diagnostics).
  int32 buffer_size() const { return buffer_size_; }

 private:
  // Checks a chunk's preamble against its declared decoded length and the
  // `room` left under the decoded-size bound, and grows buffer_ to hold the
  // chunk (after validating it). False for a chunk that must be refused.
  bool CheckChunk(const char* chunk, int32 chunk_len, int32 raw_len,
                  uint64 room);

  std::unique_ptr<char[]> buffer_;
  int32 buffer_size_;

  DISALLOW_COPY_AND_ASSIGN(SnappyCompression);
};

}  // namespace util

#endif  // UTIL_COMPRESSION_SNAPPY_COMPRESSION_H_
