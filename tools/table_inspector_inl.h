// Template body of ForEachBlockItem (see table_inspector.h).
#ifndef TOOLS_TABLE_INSPECTOR_INL_H_
#define TOOLS_TABLE_INSPECTOR_INL_H_

#include <cstring>
#include <string>

#include "base/string_piece.h"

namespace sstable_tool {

// Big-endian 32-bit integer at `p`.
inline uint32 LoadBigEndian32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32(u[0]) << 24) | (uint32(u[1]) << 16) | (uint32(u[2]) << 8) |
         uint32(u[3]);
}

template <typename Fn>
bool ForEachBlockItem(const std::string& block, Fn fn, std::string* error) {
  static const char kMagic[] = "DATABLK*";
  if (block.size() < 8 || memcmp(block.data(), kMagic, 8) != 0) {
    *error = "data block magic missing";
    return false;
  }
  size_t pos = 8;
  while (pos < block.size()) {
    if (block.size() - pos < 8) {
      *error = "truncated item header at block offset " + std::to_string(pos);
      return false;
    }
    const uint64 key_length = LoadBigEndian32(block.data() + pos);
    const uint64 value_length = LoadBigEndian32(block.data() + pos + 4);
    if (key_length + value_length > block.size() - pos - 8) {
      *error =
          "item runs past the block end at block offset " + std::to_string(pos);
      return false;
    }
    const char* key = block.data() + pos + 8;
    fn(base::StringPiece(key, key_length),
       base::StringPiece(key + key_length, value_length), pos);
    pos += 8 + key_length + value_length;
  }
  return true;
}

}  // namespace sstable_tool

#endif  // TOOLS_TABLE_INSPECTOR_INL_H_
