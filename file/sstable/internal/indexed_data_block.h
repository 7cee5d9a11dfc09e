// file::sstable::IndexedDataBlock: a parsed DataBlock plus a small search
// table, so that finding a key in a block held in memory touches few cache
// lines. The table keeps, for every 16th item, the 8 bytes of its key that
// follow the prefix shared by the block's first and last keys, as one
// big-endian number. A search first bisects these numbers, then bisects the
// few items between two of them with full key comparisons.
//
// For a block in key order Find gives exactly DataBlock::LowerBound's
// answer; for a block out of order it gives some index in [0, item count].
//
// Thread-safety: as DataBlock; after BuildSearchTable the block is
// read-only and may be searched from several threads at once.
#ifndef FILE_SSTABLE_INTERNAL_INDEXED_DATA_BLOCK_H_
#define FILE_SSTABLE_INTERNAL_INDEXED_DATA_BLOCK_H_

#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/internal/sstable_internal.h"

namespace file {
namespace sstable {

class IndexedDataBlock : public DataBlock {
 public:
  // Builds the block for codec number `codec` (see DataBlock).
  explicit IndexedDataBlock(int codec) : DataBlock(codec), shared_(0) {}
  // A new block for codec number `codec` without a codec object of its
  // own, to be filled by Load with a decoder; owned by the caller.
  static IndexedDataBlock* ForDecoder(int codec) {
    return new IndexedDataBlock(codec, WithoutCodecObject());
  }
  ~IndexedDataBlock() override;

  // Builds the search table from the parsed items; call after a successful
  // parse and before any Find.
  void BuildSearchTable();

  // Index of the first item whose key is not less than `key`, or the item
  // count (a plain bisection until BuildSearchTable).
  int Find(const base::StringPiece& key) const override;

  // block.Find(key): the search table when `block` has one, else a plain
  // bisection.
  static int LowerBound(const DataBlock& block, const base::StringPiece& key) {
    return block.Find(key);
  }

 private:
  IndexedDataBlock(int codec, WithoutCodecObject tag)
      : DataBlock(codec, tag), shared_(0) {}

  // One tag per 16 items: the table of a 64 KiB block of 116-byte items
  // (about 560 items) is 35 tags, 280 contiguous bytes, and the final
  // bisection compares at most 4 whole keys, where a plain bisection of the
  // items would touch about 10 items scattered over the block.
  static const int kStride = 16;

  // The 8 bytes of `key` after the shared prefix, zero-padded, big-endian.
  uint64 Tag(const base::StringPiece& key) const {
    return KeyTag(key, shared_);
  }

  // Length of the prefix shared by the first and last keys.
  size_t shared_;
  std::string shared_prefix_;
  // Tag of item kStride * i.
  std::vector<uint64> tags_;

  DISALLOW_COPY_AND_ASSIGN(IndexedDataBlock);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_INDEXED_DATA_BLOCK_H_
