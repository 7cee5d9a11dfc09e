// file::Compression_Codec holds the codec numbers stored in a table's
// trailer and in the build options. The number selects the codec of every
// data block: kUnCompress stores blocks as they are (no codec object);
// the others name a util::Compression codec (util/compression/compression.h).
// Numbers from kUnknown upwards are invalid.
//
// Thread-safety: constants and stateless functions only.
#ifndef FILE_SSTABLE_PUBLIC_COMPRESSION_CODEC_H_
#define FILE_SSTABLE_PUBLIC_COMPRESSION_CODEC_H_

#include <string>

#include "base/basictypes.h"

namespace file {

class Compression_Codec {
 public:
  enum CompressionCodec {
    kLzo = 0,
    kZlib = 1,
    kUnCompress = 2,
    kGzip = 3,
    kSnappy = 4,
    kUnknown = 5,  // the first invalid number
  };

  Compression_Codec() {}
  virtual ~Compression_Codec() {}

  // Returns the codec name that util::Compression::GetCompressionAlgorithm
  // accepts for `codec`: "lzo", "zlib", "gzip" or "snappy". Returns null for
  // kUnCompress (no codec object) and for invalid numbers.
  static const char* CodecName(int codec) {
    switch (codec) {
      case kLzo:
        return "lzo";
      case kZlib:
        return "zlib";
      case kGzip:
        return "gzip";
      case kSnappy:
        return "snappy";
      default:
        return nullptr;
    }
  }

  // Returns the codec number selected by the text of the `codec` flag:
  // "lzo" -> kLzo, "zlib" -> kZlib; any other text, "none", "gzip" and
  // "snappy" included, -> kUnCompress.
  static CompressionCodec CodecFromFlag(const std::string& text) {
    if (text == "lzo") return kLzo;
    if (text == "zlib") return kZlib;
    return kUnCompress;
  }

 private:
  DISALLOW_COPY_AND_ASSIGN(Compression_Codec);
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_COMPRESSION_CODEC_H_
