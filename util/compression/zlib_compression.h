// util::ZlibCompression: the "zlib" codec. An encoding is one zlib stream
// (RFC 1950) as written by zlib's compress() at the default level; empty
// input encodes as a short stream that decodes to nothing.
//
// The object owns one scratch buffer, allocated on first use, that grows to
// the largest size needed and never shrinks. Decoding guesses four times the
// encoded size and retries with 1.8 times more until the output fits (at
// most kMaxUncompressedSize).
// Thread-safety: not safe for concurrent use of one object.
#ifndef UTIL_COMPRESSION_ZLIB_COMPRESSION_H_
#define UTIL_COMPRESSION_ZLIB_COMPRESSION_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "util/compression/compression.h"

namespace util {

class ZlibCompression : public Compression {
 public:
  // First guess of the decoded size, as a multiple of the encoded size.
  static constexpr float kMaxUncompressFactor = 4.0f;
  // Growth factor of the decode buffer when the output did not fit.
  static constexpr float kEnlargeFactor = 1.8f;

  ZlibCompression();
  ~ZlibCompression() override;

  bool Compress(const char* data, uint64 length, std::string* result) override;
  bool Uncompress(const char* data, uint64 length,
                  std::string* result) override;
  bool UncompressToArray(const char* data, uint64 length,
                         std::unique_ptr<char[]>* result,
                         uint64* result_size) override;
  using Compression::Compress;
  using Compression::Uncompress;

  // Current size of the scratch buffer (for tests and diagnostics).
  uint64 buffer_size() const { return buffer_size_; }

 private:
  // Decodes into buffer_; *size is the decoded size. Logs and returns false
  // as Uncompress does.
  bool Decode(const char* data, uint64 length, uint64* size);
  // Makes buffer_ at least `size` bytes; the old content is not kept.
  // Returns false (buffer released) when the memory cannot be had.
  bool AllocateBuffer(uint64 size);
  // Logs one ERROR line for a failing zlib result code.
  void LogError(int code);

  std::unique_ptr<char[]> buffer_;
  uint64 buffer_size_;

  friend class ZlibCompressionTestPeer;

  DISALLOW_COPY_AND_ASSIGN(ZlibCompression);
};

}  // namespace util

#endif  // UTIL_COMPRESSION_ZLIB_COMPRESSION_H_
