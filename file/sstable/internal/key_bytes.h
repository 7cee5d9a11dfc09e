// Helpers on key bytes shared by the block search, the merge and the sort of
// the builders: the one comparison of the key order (unsigned byte-wise, a
// proper prefix first), the length of a shared prefix, and a key's word: 8
// bytes of a key as one big-endian number, so that most comparisons are one
// integer comparison.
//
// Thread-safety: pure functions.
#ifndef FILE_SSTABLE_INTERNAL_KEY_BYTES_H_
#define FILE_SSTABLE_INTERNAL_KEY_BYTES_H_

#include <cstring>

#include "base/basictypes.h"
#include "base/string_piece.h"

namespace file {
namespace sstable {

// Bytes [at, at + 8) of `key` as a big-endian number, zero past its end.
// Words of two keys taken at the same offset that differ order the keys as
// the keys themselves (a zero past the end sorts like the end), provided
// the bytes before `at` are equal; equal words decide nothing.
inline uint64 KeyWord(const base::StringPiece& key, size_t at) {
  if (key.size() >= at + 8) {
    uint64 word;
    memcpy(&word, key.data() + at, 8);
    return __builtin_bswap64(word);
  }
  uint64 word = 0;
  for (size_t i = at; i < at + 8; ++i) {
    word = (word << 8) |
           (i < key.size() ? static_cast<unsigned char>(key.data()[i]) : 0u);
  }
  return word;
}

// Three-way comparison in key order, eight bytes at a time without a
// library call: the keys compared are short and mostly differ only in
// their last bytes.
inline int CompareBytes(const base::StringPiece& a,
                        const base::StringPiece& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64 x, y;
    memcpy(&x, a.data() + i, 8);
    memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    const unsigned char x = a.data()[i], y = b.data()[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// True when `a` goes before `b` in key order.
inline bool KeyLess(const base::StringPiece& a, const base::StringPiece& b) {
  return CompareBytes(a, b) < 0;
}

// Length of the prefix that `a` and `b` share.
inline size_t SharedPrefix(const base::StringPiece& a,
                           const base::StringPiece& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a.data()[i] == b.data()[i]) ++i;
  return i;
}

// Where `key` lies against the keys that all start with `prefix`: -1
// before all of them, 1 after all of them, 0 when it starts with `prefix`
// too (its words after the prefix then decide).
inline int PlaceAgainstPrefix(const base::StringPiece& key,
                              const base::StringPiece& prefix) {
  const size_t head = key.size() < prefix.size() ? key.size() : prefix.size();
  const int c = head == 0 ? 0 : memcmp(key.data(), prefix.data(), head);
  if (c != 0) return c < 0 ? -1 : 1;
  return key.size() < prefix.size() ? -1 : 0;
}

// PlaceAgainstPrefix(key, prefix), and when it is 0, the key's word right
// after the prefix into *word: what a search over the words of keys that
// share `prefix` starts from.
inline int PlaceAndWord(const base::StringPiece& key,
                        const base::StringPiece& prefix, uint64* word) {
  const int place = PlaceAgainstPrefix(key, prefix);
  if (place == 0) *word = KeyWord(key, prefix.size());
  return place;
}

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_KEY_BYTES_H_
