// Non-cryptographic hash functions over raw bytes: the 64-bit fingerprint
// that routes keys to shards and names temporary tables, its fixed-width
// hexadecimal text form, and the MurmurHash and FNV families it belongs to.
//
// All functions read exactly `len` bytes (zero bytes included; no
// terminator is looked for); `len` must not be negative. Multi-byte blocks
// are read little-endian. 128-bit digests are two uint64 words, low first.
// Thread-safety: pure functions, callable from any thread.
#ifndef BASE_HASH_H_
#define BASE_HASH_H_

#include <string>

#include "base/basictypes.h"
#include "base/string_piece.h"

namespace base {

// Seed of Fingerprint and Fingerprint32.
const uint64 kFingerprintSeed = 19820125;

// MurmurHash2, 64-bit version for 64-bit platforms.
uint64 MurmurHash64A(const void* key, int len, uint64 seed);
uint64 MurmurHash64A(const std::string& key, uint64 seed);

// 32-bit MurmurHash2 whose start value is seed ^ (len * m), as in the
// 64-bit version (the published function starts from seed ^ len).
uint32 MurmurHash32A(const void* key, int len, uint32 seed);
uint32 MurmurHash32A(const std::string& key, uint32 seed);

// MurmurHash3, x86 32-bit version.
uint32 MurmurHash3_32(const void* key, int len, uint32 seed);
uint32 MurmurHash3_32(const std::string& key, uint32 seed);

// MurmurHash64A with kFingerprintSeed.
uint64 Fingerprint(const void* data, int len);
inline uint64 Fingerprint(const StringPiece& s) {
  return Fingerprint(s.data(), static_cast<int>(s.size()));
}

// MurmurHash32A with kFingerprintSeed.
uint32 Fingerprint32(const void* data, int len);
inline uint32 Fingerprint32(const StringPiece& s) {
  return Fingerprint32(s.data(), static_cast<int>(s.size()));
}

// FNV-1 (multiply, then XOR) in 32 and 64 bits.
uint32 FNV32(const char* data, int len);
uint32 FNV32(const std::string& s);
uint64 FNV64(const char* data, int len);
uint64 FNV64(const std::string& s);

// FNV-1a (XOR, then multiply) in 128 bits; writes 16 bytes to `digest`.
// A null `data` or `digest` or a negative `len` logs an ERROR line and
// leaves `digest` untouched.
void FNV128(const char* data, int len, void* digest);

// `fp` as exactly 16 hexadecimal digits, zero-padded, lower case.
std::string FingerprintToString(uint64 fp);
void FingerprintToString(uint64 fp, std::string* out);
// As FingerprintToString, upper case.
std::string FingerprintToUpperString(uint64 fp);
void FingerprintToUpperString(uint64 fp, std::string* out);

// `s` read as hexadecimal like strtoul(s, nullptr, 16): leading white
// space, optional sign and "0x" are accepted, parsing stops at the first
// non-digit, no digits give 0, overflow saturates at 2^64 - 1, a minus sign
// negates modulo 2^64.
uint64 StringToFingerprint(const std::string& s);

// 128-bit FNV-1a hash of the visible content of an HTML text (markup,
// style sheets and white space skipped). Writes 16 bytes to `digest`.
void ContentHash(const char* data, int len, void* digest);
// The two words of a 128-bit digest as 32 hexadecimal digits, low first.
void ContentHashToString(const uint64* digest, std::string* out);

}  // namespace base

#endif  // BASE_HASH_H_
