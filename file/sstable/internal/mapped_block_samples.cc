#include "file/sstable/internal/mapped_block_samples.h"

#include <limits>
#include <utility>

namespace file {
namespace sstable {

MappedBlockSamples* MappedBlockSamples::Build(const DataBlock& block,
                                              const char* base, size_t size,
                                              bool checksum_checked) {
  const int n = block.GetDataItemSize();
  if (n == 0 || size > std::numeric_limits<uint32>::max()) return nullptr;
  // Only a block in key order has one lower bound that any search finds.
  for (int i = 1; i < n; ++i) {
    if (block.KeyPiece(i) < block.KeyPiece(i - 1)) return nullptr;
  }
  std::vector<uint32> offsets;
  offsets.reserve((n + kStride - 1) / kStride);
  for (int i = 0; i < n; i += kStride) {
    offsets.push_back(static_cast<uint32>(block.KeyPiece(i).data() - 8 - base));
  }
  return new MappedBlockSamples(std::move(offsets), checksum_checked);
}

size_t MappedBlockSamples::LowerBound(const char* base, size_t size,
                                      const base::StringPiece& key) const {
  // The first sample not less than the key; the items before the sample
  // in front of it are all less.
  size_t lo = 0;
  size_t hi = offsets_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (KeyAt(base, offsets_[mid]) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return offsets_[0];
  const size_t end = lo < offsets_.size() ? offsets_[lo] : size;
  size_t pos = NextItem(base, offsets_[lo - 1]);
  while (pos < end && KeyAt(base, pos) < key) pos = NextItem(base, pos);
  return pos;
}

}  // namespace sstable
}  // namespace file
