// file::sstable::MappedBlockSamples: what a table keeps, for its whole life,
// of a memory-mapped uncompressed data block that was once parsed whole and
// found in key order: the offset of every 16th item. With it a lookup finds
// the first item not less than a key by reading the block where it lies in
// the mapping (a bisection over the sampled items, then a walk of at most 16
// items), without walking, indexing or caching the whole block again.
//
// Contract: the bytes searched are the same mapped bytes the samples were
// built from (a mapped file does not change while the table is open), so
// every item header met is known to fit and the answer is exactly
// DataBlock::LowerBound's.
//
// Ownership: the table owns the samples of its blocks. Thread-safety:
// read-only after Build; may be searched from several threads at once.
#ifndef FILE_SSTABLE_INTERNAL_MAPPED_BLOCK_SAMPLES_H_
#define FILE_SSTABLE_INTERNAL_MAPPED_BLOCK_SAMPLES_H_

#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/internal/sstable_internal.h"

namespace file {
namespace sstable {

class MappedBlockSamples {
 public:
  // Samples of `block`, parsed where it lies in the `size` bytes at `base`;
  // `checksum_checked` tells whether its bytes were checked against a
  // checksum. Null (nothing to keep) when the block holds no items, is not
  // in key order or is too large for 32-bit offsets. Caller owns the result.
  static MappedBlockSamples* Build(const DataBlock& block, const char* base,
                                   size_t size, bool checksum_checked);

  // Offset in the block (`size` bytes at `base`, the bytes given to Build)
  // of the first item whose key is not less than `key`, or `size` when
  // every item is less.
  size_t LowerBound(const char* base, size_t size,
                    const base::StringPiece& key) const;

  // The key and the value of the item at `pos` (an offset LowerBound gave,
  // below `size`).
  static base::StringPiece KeyAt(const char* base, size_t pos) {
    return base::StringPiece(base + pos + 8, Block::DecodeFixed32(base + pos));
  }
  static base::StringPiece ValueAt(const char* base, size_t pos) {
    return base::StringPiece(base + pos + 8 + Block::DecodeFixed32(base + pos),
                             Block::DecodeFixed32(base + pos + 4));
  }

  bool checksum_checked() const { return checksum_checked_; }

 private:
  MappedBlockSamples(std::vector<uint32> offsets, bool checksum_checked)
      : offsets_(std::move(offsets)), checksum_checked_(checksum_checked) {}

  // Offset of the item after the one at `pos`.
  static size_t NextItem(const char* base, size_t pos) {
    return pos + 8 + Block::DecodeFixed32(base + pos) +
           Block::DecodeFixed32(base + pos + 4);
  }

  // One sample per 16 items, as the restart points of LevelDB's blocks: a
  // 64 KiB block of 116-byte items keeps 35 offsets (140 bytes), and a
  // lookup touches about 6 sampled items and 2 KiB of walked items instead
  // of the whole block.
  static const int kStride = 16;

  // Offset of item kStride * i.
  const std::vector<uint32> offsets_;
  const bool checksum_checked_;

  DISALLOW_COPY_AND_ASSIGN(MappedBlockSamples);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_MAPPED_BLOCK_SAMPLES_H_
