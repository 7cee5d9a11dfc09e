// util::Compression is the interface of the block codecs: it turns a byte
// string into its encoded form and back. The four codecs ("snappy", "zlib",
// "lzo", "gzip") are created by name through GetCompressionAlgorithm; the
// caller owns the returned object. Uncompressed data has no codec object.
//
// Contract: Compress/Uncompress replace *result and return true on success.
// After a false result the content of *result is unspecified and must be
// discarded. One call to Uncompress never produces more than
// kMaxUncompressedSize bytes; larger (or damaged) inputs fail with false.
//
// Thread-safety: the factory and the name list are stateless and may be
// called from any thread. A codec object keeps scratch buffers between
// calls, so it must not be used by two threads at once.
#ifndef UTIL_COMPRESSION_COMPRESSION_H_
#define UTIL_COMPRESSION_COMPRESSION_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"

namespace util {

// Codec names known to the factory, in factory order.
extern const char* const g_algo[];
extern const int g_algo_num;

// Largest decoded size of one call to Uncompress (2 GiB): a damaged or
// hostile encoding cannot make a decoder grow its buffers beyond this.
const uint64 kMaxUncompressedSize = 1ULL << 31;

class Compression {
 public:
  Compression() {}
  virtual ~Compression();

  // Returns a new codec for "snappy", "zlib", "lzo" or "gzip" (exact,
  // case-sensitive match), owned by the caller; null for any other name.
  static Compression* GetCompressionAlgorithm(const std::string& name);

  // Returns the names of g_algo in their order.
  static std::vector<std::string> GetAllAlgorithm();

  // Replaces *result with the encoding of the `length` bytes at `data`.
  // The base class copies the bytes unchanged.
  virtual bool Compress(const char* data, uint64 length, std::string* result);

  // Replaces *result with the decoding of the `length` encoded bytes at
  // `data`; false when they are not a valid encoding. The base class copies
  // the bytes unchanged.
  virtual bool Uncompress(const char* data, uint64 length, std::string* result);

  // Decodes like Uncompress, but into a new array owned by the caller:
  // *result holds the *result_size decoded bytes (and is never null, even
  // for an empty decoding). The result, the decoded bytes and the log lines
  // are exactly those of Uncompress on the same input. Codecs whose framing
  // states the decoded size (lzo, snappy) decode straight into the array;
  // the base class decodes with Uncompress and copies.
  virtual bool UncompressToArray(const char* data, uint64 length,
                                 std::unique_ptr<char[]>* result,
                                 uint64* result_size);

  // Conveniences over the virtual operations for a whole string.
  bool Compress(const std::string& input, std::string* result) {
    return Compress(input.data(), input.size(), result);
  }
  bool Uncompress(const std::string& input, std::string* result) {
    return Uncompress(input.data(), input.size(), result);
  }

 protected:
  // Sets *result to a new array of `size` bytes (at least one byte) holding
  // a copy of `bytes`; false when the array cannot be allocated.
  static bool CopyToArray(const char* bytes, uint64 size,
                          std::unique_ptr<char[]>* result, uint64* result_size);
  // A new uninitialised array of `size` bytes (at least one byte), or null
  // when it cannot be allocated.
  static std::unique_ptr<char[]> NewArray(uint64 size);

 private:
  DISALLOW_COPY_AND_ASSIGN(Compression);
};

}  // namespace util

#endif  // UTIL_COMPRESSION_COMPRESSION_H_
