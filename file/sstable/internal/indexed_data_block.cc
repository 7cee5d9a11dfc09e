#include "file/sstable/internal/indexed_data_block.h"

#include <algorithm>
#include <cstring>

namespace file {
namespace sstable {

IndexedDataBlock::~IndexedDataBlock() {}

void IndexedDataBlock::BuildSearchTable() {
  tags_.clear();
  const int n = GetDataItemSize();
  if (n == 0) return;
  const base::StringPiece first = KeyPiece(0);
  const base::StringPiece last = KeyPiece(n - 1);
  size_t shared = 0;
  const size_t limit = std::min(first.size(), last.size());
  while (shared < limit && first[shared] == last[shared]) ++shared;
  shared_ = shared;
  shared_prefix_.assign(first.data(), shared);
  tags_.reserve((n + kStride - 1) / kStride);
  for (int i = 0; i < n; i += kStride) tags_.push_back(Tag(KeyPiece(i)));
}

int IndexedDataBlock::Find(const base::StringPiece& key) const {
  const int n = GetDataItemSize();
  if (tags_.empty()) return DataBlock::LowerBound(key);
  // A key that does not carry the shared prefix lies before or after all
  // items (for a block in key order).
  const size_t head = std::min(key.size(), shared_);
  const int c = head == 0 ? 0 : memcmp(key.data(), shared_prefix_.data(), head);
  if (c < 0 || (c == 0 && key.size() < shared_)) return 0;
  if (c > 0) return n;
  // Items at samples whose tag is below the key's are less than the key;
  // items at samples whose tag is above are greater.
  const uint64 tag = Tag(key);
  const size_t lo_sample =
      std::lower_bound(tags_.begin(), tags_.end(), tag) - tags_.begin();
  const size_t hi_sample =
      std::upper_bound(tags_.begin() + lo_sample, tags_.end(), tag) -
      tags_.begin();
  size_t lo = lo_sample == 0 ? 0 : (lo_sample - 1) * kStride + 1;
  size_t hi = hi_sample == tags_.size() ? n : hi_sample * kStride;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (KeyPiece(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int>(lo);
}

}  // namespace sstable
}  // namespace file
