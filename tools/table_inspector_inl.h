// Template body of ForEachBlockItem (see table_inspector.h).
#ifndef TOOLS_TABLE_INSPECTOR_INL_H_
#define TOOLS_TABLE_INSPECTOR_INL_H_

#include <cstring>
#include <string>

#include "base/string_piece.h"
#include "file/sstable/internal/sstable_internal.h"

namespace sstable_tool {

// Checks the block's magic, then walks its length-prefixed items, handing `fn` each key, value and
// item offset. It stops at the first malformed item, after `fn` has already seen the earlier ones.
// The pieces point into `block` and are valid only while it lives unchanged.
template <typename Fn>
bool ForEachBlockItem(const std::string& block, Fn fn, std::string* error) {
  using file::sstable::Block;
  using file::sstable::BlockInfo;
  if (block.size() < BlockInfo::kMagicSize ||
      memcmp(block.data(), BlockInfo::kDataBlockMagic, BlockInfo::kMagicSize) !=
          0) {
    *error = "data block magic missing";
    return false;
  }
  size_t pos = BlockInfo::kMagicSize;
  while (pos < block.size()) {
    if (block.size() - pos < 8) {
      *error = "truncated item header at block offset " + std::to_string(pos);
      return false;
    }
    const uint64 key_length = Block::DecodeFixed32(block.data() + pos);
    const uint64 value_length = Block::DecodeFixed32(block.data() + pos + 4);
    // The 64-bit sum of two 32-bit lengths cannot wrap, and the header check above keeps the
    // subtraction from going below zero.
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
