// Internal to the codecs: the decoded-size bound that every decoder applies
// (kMaxUncompressedSize unless a test lowers it to exercise the bound
// without gigabytes of data).
// Thread-safety: the setter is for tests only, called before any decoding.
#ifndef UTIL_COMPRESSION_DECODE_LIMIT_H_
#define UTIL_COMPRESSION_DECODE_LIMIT_H_

#include "base/basictypes.h"

namespace util {
namespace internal {

// Largest number of bytes one Uncompress call may produce.
uint64 MaxUncompressedSize();

// Replaces the bound; 0 restores kMaxUncompressedSize. Tests only.
void SetMaxUncompressedSizeForTest(uint64 size);

}  // namespace internal
}  // namespace util

#endif  // UTIL_COMPRESSION_DECODE_LIMIT_H_
