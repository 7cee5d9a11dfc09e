/*
 * Keeps one 64-bit XXH3 checksum per data block and converts the list to and from a byte string.
 * FindBlockChecksums picks that string out of a table's key/value items, and Parse turns it back
 * into sums in block order.
 */
#include "file/sstable/internal/block_checksums.h"

#include <xxhash.h>

#include "file/sstable/public/types.h"

DEFINE_bool(sstable_block_checksums, false,
            "write the XXH3 checksum of every data block into each table "
            "built, also when the build options do not ask for it");
DEFINE_bool(check_block_checksums, true,
            "check every data block read from a table against its checksum "
            "when the table carries block checksums");

namespace file {
namespace sstable {

namespace {

const size_t kSumSize = 8;

}  // namespace

uint64 BlockChecksums::Hash(const char* data, size_t size) {
  return XXH3_64bits(data, size);
}

std::string BlockChecksums::Encode() const {
  std::string out;
  out.reserve(sums_.size() * kSumSize);
  for (uint64 sum : sums_) {
    // The highest byte goes first, so the stored form does not depend on the machine's byte order.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((sum >> shift) & 0xff));
    }
  }
  return out;
}

// Old sums are dropped before the length check, so a failed parse leaves the list empty. Three
// blocks need exactly 24 bytes.
file::Status BlockChecksums::Parse(const base::StringPiece& value,
                                   size_t block_count) {
  sums_.clear();
  if (value.size() != block_count * kSumSize) {
    return file::Status::Corruption(
        std::string("block checksums (") + kBlockChecksumsKey +
        "): " + std::to_string(value.size()) + " bytes for " +
        std::to_string(block_count) + " data blocks, 8 per block expected");
  }
  sums_.reserve(block_count);
  for (size_t i = 0; i < value.size(); i += kSumSize) {
    uint64 sum = 0;
    for (size_t j = 0; j < kSumSize; ++j) {
      // Without the unsigned cast, a byte like 0x80 could be sign-extended and overwrite the
      // higher bits.
      sum = (sum << 8) | static_cast<unsigned char>(value[i + j]);
    }
    sums_.push_back(sum);
  }
  return file::Status::OK();
}

// Returns a pointer into items, valid only while that vector is unchanged, or null when the key is
// absent.
const std::string* FindBlockChecksums(
    const std::vector<std::pair<std::string, std::string> >& items) {
  for (const auto& item : items) {
    if (item.first == kBlockChecksumsKey) return &item.second;
  }
  return nullptr;
}

}  // namespace sstable
}  // namespace file
