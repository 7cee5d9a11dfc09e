// util::LzoCompression: the "lzo" codec, LZO1X-1 in Hadoop block framing.
// An encoding is a sequence of chunks, each holding at most IN_LEN input
// bytes: 4-byte big-endian input length, 4-byte big-endian compressed length
// N, then N bytes of LZO1X-1 output. Empty input encodes as empty output.
//
// The object owns fixed scratch buffers allocated at construction, so a call
// costs no allocation besides the growth of *result.
// Thread-safety: not safe for concurrent use of one object.
#ifndef UTIL_COMPRESSION_LZO_COMPRESSION_H_
#define UTIL_COMPRESSION_LZO_COMPRESSION_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "util/compression/compression.h"

namespace util {

class LzoCompression : public Compression {
 public:
  // Largest input chunk compressed at once; also the decoder's output
  // capacity per chunk.
  static const uint32 IN_LEN = 262144;
  // Scratch output size: the LZO worst case for one IN_LEN chunk.
  static const uint32 OUT_LEN = IN_LEN + IN_LEN / 16 + 64 + 3;

  // Initialises the LZO library; failure ends the process.
  LzoCompression();
  ~LzoCompression() override;

  bool Compress(const char* data, uint64 length, std::string* result) override;
  bool Uncompress(const char* data, uint64 length,
                  std::string* result) override;
  bool UncompressToArray(const char* data, uint64 length,
                         std::unique_ptr<char[]>* result,
                         uint64* result_size) override;
  using Compression::Compress;
  using Compression::Uncompress;

 private:
  std::unique_ptr<unsigned char[]> buffer_;  // OUT_LEN bytes
  std::unique_ptr<unsigned char[]> wkrmem_;  // LZO1X-1 work memory
  bool init_suc_;

  DISALLOW_COPY_AND_ASSIGN(LzoCompression);
};

}  // namespace util

#endif  // UTIL_COMPRESSION_LZO_COMPRESSION_H_
