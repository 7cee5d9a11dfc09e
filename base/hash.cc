/*
 * Computes MurmurHash and FNV values over byte ranges and converts 64-bit and 128-bit results to
 * and from hexadecimal text. The Murmur functions share one shape: whole blocks are mixed into the
 * state, then the leftover bytes, then a final scramble. String overloads forward to the pointer
 * and length versions, and the fingerprints are Murmur hashes with a fixed seed. Constants, shift
 * counts and the order of steps all determine the results, so changing one changes the hash of
 * existing keys.
 */
#include "base/hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace base {

namespace {

// Needs 8 readable bytes at p. Copying with memcpy allows any alignment, which a cast pointer
// would not.
inline uint64 Load64(const unsigned char* p) {
  uint64 v;
  memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
  return v;
}

inline uint32 Load32(const unsigned char* p) {
  uint32 v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// r must be from 1 to 31, because 0 would shift by the full 32 bits, which is undefined.
inline uint32 Rotl32(uint32 x, int r) { return (x << r) | (x >> (32 - r)); }

typedef unsigned __int128 uint128;

// FNV-128 offset basis and prime (2^88 + 0x13b).
const uint128 kFnv128Basis =
    (static_cast<uint128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
// The cast comes before the shift because 88 exceeds the width of the built-in 64-bit types.
const uint128 kFnv128Prime = (static_cast<uint128>(1) << 88) + 0x13b;

}  // namespace

// For len 13 the loop takes one block of 8 bytes and the tail step takes the other 5.
uint64 MurmurHash64A(const void* key, int len, uint64 seed) {
  const uint64 m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint64 h = seed ^ (static_cast<uint64>(len) * m);
  const int blocks = len / 8;
  for (int i = 0; i < blocks; ++i, data += 8) {
    uint64 k = Load64(data);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const int tail = len & 7;
  // The multiplication belongs to the tail: doing it for an empty tail would change the hash of
  // each key whose length is a multiple of 8.
  if (tail != 0) {
    // Places the tail bytes in little-endian order: of three, data[0] lands in bits 0 to 7 and
    // data[2] in bits 16 to 23.
    for (int i = tail - 1; i >= 0; --i)
      h ^= static_cast<uint64>(data[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The size is narrowed to int, so the key must be shorter than 2^31 bytes.
uint64 MurmurHash64A(const std::string& key, uint64 seed) {
  return MurmurHash64A(key.data(), static_cast<int>(key.size()), seed);
}

uint32 MurmurHash32A(const void* key, int len, uint32 seed) {
  const uint32 m = 0x5bd1e995;
  const int r = 24;
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint32 h = seed ^ (static_cast<uint32>(len) * m);
  int remaining = len;
  for (; remaining >= 4; remaining -= 4, data += 4) {
    uint32 k = Load32(data);
    k *= m;
    k ^= k >> r;
    k *= m;
    // Here the state is multiplied before the block is mixed in, the reverse of the 64-bit
    // version.
    h *= m;
    h ^= k;
  }
  // Enters at the highest leftover byte and falls through to the lowest, where the one
  // multiplication happens. With 0 left no case matches and h stays as it is.
  switch (remaining) {
    case 3:
      h ^= static_cast<uint32>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint32 MurmurHash32A(const std::string& key, uint32 seed) {
  return MurmurHash32A(key.data(), static_cast<int>(key.size()), seed);
}

uint32 MurmurHash3_32(const void* key, int len, uint32 seed) {
  const unsigned char* data = static_cast<const unsigned char*>(key);
  const uint32 c1 = 0xcc9e2d51;
  const uint32 c2 = 0x1b873593;
  uint32 h = seed;
  const int blocks = len / 4;
  for (int i = 0; i < blocks; ++i, data += 4) {
    uint32 k = Load32(data);
    k *= c1;
    k = Rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = Rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  // The tail is gathered in k and scrambled like a block, but h gets no rotation or multiply-add
  // step afterwards.
  uint32 k = 0;
  switch (len & 3) {
    case 3:
      k ^= static_cast<uint32>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= data[0];
      k *= c1;
      k = Rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  // The length enters at the end here, not through the start value as in the two functions above.
  h ^= static_cast<uint32>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

uint32 MurmurHash3_32(const std::string& key, uint32 seed) {
  return MurmurHash3_32(key.data(), static_cast<int>(key.size()), seed);
}

uint64 Fingerprint(const void* data, int len) {
  return MurmurHash64A(data, len, kFingerprintSeed);
}

// The seed 19820125 fits in 32 bits, so the cast loses nothing.
uint32 Fingerprint32(const void* data, int len) {
  return MurmurHash32A(data, len, static_cast<uint32>(kFingerprintSeed));
}

uint32 FNV32(const char* data, int len) {
  uint32 h = 0x811c9dc5;
  for (int i = 0; i < len; ++i) {
    h *= 16777619;
    // Without the cast a signed char of 0x80 or more would be sign-extended and flip the upper 24
    // bits of h too.
    h ^= static_cast<unsigned char>(data[i]);
  }
  return h;
}

uint32 FNV32(const std::string& s) {
  return FNV32(s.data(), static_cast<int>(s.size()));
}

uint64 FNV64(const char* data, int len) {
  uint64 h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < len; ++i) {
    h *= 0x100000001b3ULL;
    h ^= static_cast<unsigned char>(data[i]);
  }
  return h;
}

uint64 FNV64(const std::string& s) {
  return FNV64(s.data(), static_cast<int>(s.size()));
}

// One FNV-1a step of the 128-bit state.
static inline uint128 Fnv128Step(uint128 h, unsigned char c) {
  // The XOR comes first, unlike in FNV32 and FNV64, and the product wraps modulo 2^128.
  return (h ^ c) * kFnv128Prime;
}

// Writes the low word first, the order ContentHashToString reads; digest needs 16 bytes but no
// particular alignment.
static void StoreDigest(uint128 h, void* digest) {
  const uint64 words[2] = {static_cast<uint64>(h),
                           static_cast<uint64>(h >> 64)};
  memcpy(digest, words, sizeof(words));
}

void FNV128(const char* data, int len, void* digest) {
  // The caller gets no status and sees a rejected call only in the log. A len of 0 is valid and
  // stores the basis.
  if (data == nullptr || digest == nullptr || len < 0) {
    LOG(ERROR) << "Invalid parameter! fnv128 returned.";
    return;
  }
  uint128 h = kFnv128Basis;
  for (int i = 0; i < len; ++i) {
    h = Fnv128Step(h, static_cast<unsigned char>(data[i]));
  }
  StoreDigest(h, digest);
}

void FingerprintToString(uint64 fp, std::string* out) {
  // 16 digits and the terminating zero that snprintf writes; 255 becomes 00000000000000ff.
  char buf[17];
  snprintf(buf, sizeof(buf), "%.16lx", static_cast<unsigned long>(fp));
  out->assign(buf, 16);
}

std::string FingerprintToString(uint64 fp) {
  std::string out;
  FingerprintToString(fp, &out);
  return out;
}

void FingerprintToUpperString(uint64 fp, std::string* out) {
  char buf[17];
  snprintf(buf, sizeof(buf), "%.16lX", static_cast<unsigned long>(fp));
  out->assign(buf, 16);
}

std::string FingerprintToUpperString(uint64 fp) {
  std::string out;
  FingerprintToUpperString(fp, &out);
  return out;
}

// Reads back the text of both FingerprintToString and FingerprintToUpperString, as base 16 accepts
// either case.
uint64 StringToFingerprint(const std::string& s) {
  return strtoull(s.c_str(), nullptr, 16);
}

void ContentHashToString(const uint64* digest, std::string* out) {
  std::string high;
  // Replaces what out held before, then the high word is appended: the words 1 and 2 give
  // 0000000000000001 followed by 0000000000000002.
  FingerprintToString(digest[0], out);
  FingerprintToString(digest[1], &high);
  out->append(high);
}

}  // namespace base
