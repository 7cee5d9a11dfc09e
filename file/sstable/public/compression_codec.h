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

  // The one table of codecs: each valid number and its name, as the build
  // options, the flags and every front end (tool, C, Python) name it.
  // Every lookup of a name or a number goes through it.
  struct Entry {
    CompressionCodec number;
    const char* name;
  };
  static constexpr Entry kCodecs[] = {
      {kLzo, "lzo"},   {kZlib, "zlib"},     {kUnCompress, "none"},
      {kGzip, "gzip"}, {kSnappy, "snappy"},
  };
  // The names for messages, in the order users meet them.
  static constexpr const char* kNames = "none, lzo, zlib, gzip or snappy";

  Compression_Codec() {}
  virtual ~Compression_Codec() {}

  // The name of codec number `codec` ("none" for kUnCompress); null for an
  // invalid number.
  static const char* Name(int codec) {
    for (const Entry& entry : kCodecs) {
      if (entry.number == codec) return entry.name;
    }
    return nullptr;
  }

  // The number of the codec named `name` (exactly, case-sensitively); -1
  // for any other text.
  static int FromName(const std::string& name) {
    for (const Entry& entry : kCodecs) {
      if (name == entry.name) return entry.number;
    }
    return -1;
  }

  // Returns the codec name that util::Compression::GetCompressionAlgorithm
  // accepts for `codec`: "lzo", "zlib", "gzip" or "snappy". Returns null for
  // kUnCompress (no codec object) and for invalid numbers.
  static const char* CodecName(int codec) {
    return codec == kUnCompress ? nullptr : Name(codec);
  }

  // Returns the codec number selected by the text of the `codec` flag:
  // "lzo" -> kLzo, "zlib" -> kZlib; any other text, "none", "gzip" and
  // "snappy" included, -> kUnCompress.
  static CompressionCodec CodecFromFlag(const std::string& text) {
    const int codec = FromName(text);
    return codec == kLzo || codec == kZlib
               ? static_cast<CompressionCodec>(codec)
               : kUnCompress;
  }

 private:
  DISALLOW_COPY_AND_ASSIGN(Compression_Codec);
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_COMPRESSION_CODEC_H_
