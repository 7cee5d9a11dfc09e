// Template body of ForEachBlockItem (see table_layout.h).
#ifndef TOOLS_TABLE_LAYOUT_INL_H_
#define TOOLS_TABLE_LAYOUT_INL_H_

#include <cstring>
#include <string>

#include "base/string_piece.h"
#include "file/sstable/internal/sstable_internal.h"

namespace sstable_tool {

// Items that precede a bad one have already been passed to `fn` when this returns false, so
// callers must not treat a failed walk as having had no effect. A block holding just the magic
// succeeds with no calls.
template <typename Fn>
bool ForEachBlockItem(const std::string& block, Fn fn, std::string* error) {
  using file::sstable::BlockInfo;
  using file::sstable::DataBlock;
  if (block.size() < BlockInfo::kMagicSize ||
      memcmp(block.data(), BlockInfo::kDataBlockMagic, BlockInfo::kMagicSize) !=
          0) {
    *error = "data block magic missing";
    return false;
  }
  // The table's own item decoder walks the block.
  size_t pos = BlockInfo::kMagicSize;
  while (pos < block.size()) {
    base::StringPiece key, value;
    switch (DataBlock::ItemAt(block.data(), block.size(), pos, &key, &value)) {
      case DataBlock::kHeaderTruncated:
        *error = "truncated item header at block offset " + std::to_string(pos);
        return false;
      case DataBlock::kItemTooLong:
        *error = "item runs past the block end at block offset " +
                 std::to_string(pos);
        return false;
      case DataBlock::kItemFits:
        break;
    }
    fn(key, value, pos);
    // The 8 covers the two 4-byte lengths before the key. From offset 8, a one-byte key and a
    // one-byte value lead to 8 + 8 + 1 + 1 = 18.
    pos += 8 + key.size() + value.size();
  }
  return true;
}

}  // namespace sstable_tool

#endif  // TOOLS_TABLE_LAYOUT_INL_H_
