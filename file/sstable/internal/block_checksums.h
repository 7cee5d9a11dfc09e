// BlockChecksums: the optional checksums of a table's data blocks, kept in
// one user item of the file info so that the block layout stays unchanged
// and every reader of the format still reads the table.
//
// The item's key is file::sstable::kBlockChecksumsKey
// ("sstable.BLOCK_XXH3_64"); its value holds, for each data block in block
// (file) order, the 64-bit XXH3 hash (seed 0) of the block's stored bytes
// (compressed when the table is compressed) as 8 bytes, most significant
// first: 8 bytes per data-index entry. Builders write it as the last user
// item when checksums are asked for; a table without the item has no
// checksums and is read as before.
//
// Ownership: a plain value. Thread-safety: const methods may be called from
// several threads at once; Add from one thread.
#ifndef FILE_SSTABLE_INTERNAL_BLOCK_CHECKSUMS_H_
#define FILE_SSTABLE_INTERNAL_BLOCK_CHECKSUMS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/flags.h"
#include "base/string_piece.h"
#include "file/file_base.h"

// Every builder writes block checksums, whatever its options say.
DECLARE_bool(sstable_block_checksums);
// Readers check a loaded block against its checksum when the table has one.
DECLARE_bool(check_block_checksums);

namespace file {
namespace sstable {

class BlockChecksums {
 public:
  // The 64-bit XXH3 hash of `size` bytes at `data`.
  static uint64 Hash(const char* data, size_t size);

  // Records the checksum of the next stored block.
  void Add(const char* data, size_t size) { sums_.push_back(Hash(data, size)); }
  // Records `sum`, a Hash computed elsewhere, as the next block's checksum.
  void AddSum(uint64 sum) { sums_.push_back(sum); }

  // The item's value: 8 bytes per recorded block, in order.
  std::string Encode() const;

  // Replaces the checksums with those of the item value `value` of a table
  // with `block_count` data blocks. Corruption ("block checksums: ...", and
  // no checksums) when the value does not hold exactly 8 bytes per block.
  file::Status Parse(const base::StringPiece& value, size_t block_count);
  // Parse; false on failure.
  bool Decode(const std::string& value, size_t block_count) {
    return Parse(value, block_count).ok();
  }

  // Number of blocks with a checksum.
  size_t size() const { return sums_.size(); }
  bool empty() const { return sums_.empty(); }
  // Checksum of block `index` (< size()).
  uint64 sum(size_t index) const { return sums_[index]; }

  // True when block `index` has no checksum here or `size` bytes at `data`
  // hash to it.
  bool Matches(size_t index, const char* data, size_t size) const {
    return index >= sums_.size() || Hash(data, size) == sums_[index];
  }

 private:
  std::vector<uint64> sums_;
};

// The value of the checksum item among `items` (a file info's user items);
// null when the table has none.
const std::string* FindBlockChecksums(
    const std::vector<std::pair<std::string, std::string> >& items);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_BLOCK_CHECKSUMS_H_
