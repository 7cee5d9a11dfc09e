// Internal to the codecs: the 4-byte big-endian integers of the lzo and
// snappy chunk framing (most significant byte first, read as signed 32-bit).
// Header-only; no state.
#ifndef UTIL_COMPRESSION_FRAMING_H_
#define UTIL_COMPRESSION_FRAMING_H_

#include <string>

#include "base/basictypes.h"

namespace util {
namespace internal {

// Appends `value` as four bytes, most significant first.
inline void AppendBigEndian32(uint32 value, std::string* out) {
  const char bytes[4] = {
      static_cast<char>(value >> 24), static_cast<char>(value >> 16),
      static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(bytes, 4);
}

// Reads four bytes at `p`, most significant first, as a signed value.
inline int32 ReadBigEndian32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  const uint32 v = (static_cast<uint32>(u[0]) << 24) |
                   (static_cast<uint32>(u[1]) << 16) |
                   (static_cast<uint32>(u[2]) << 8) | static_cast<uint32>(u[3]);
  return static_cast<int32>(v);
}

}  // namespace internal
}  // namespace util

#endif  // UTIL_COMPRESSION_FRAMING_H_
