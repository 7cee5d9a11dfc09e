// Fuzz target for the block parsers: the first input byte picks the block
// kind (and the codec of a data block), the rest is the block's bytes. A
// block that parses is then read through every accessor. Any input must end
// in a false result or a consistent block, never a crash, an overrun or a
// huge allocation.

#include <cstdint>
#include <string>

#include "base/logging.h"
#include "base/string_piece.h"
#include "file/sstable/internal/sstable_internal.h"
#include "util/compression/decode_limit.h"

namespace {

using file::sstable::DataBlock;
using file::sstable::DataIndex;
using file::sstable::FileInfo;
using file::sstable::FileTrailer;

void CheckDataBlock(int codec, const std::string& bytes) {
  DataBlock block(codec);
  if (!block.FromString(bytes)) return;
  size_t total = 0;
  for (int i = 0; i < block.GetDataItemSize(); ++i) {
    total += block.KeyPiece(i).size() + block.ValuePiece(i).size();
  }
  if (block.GetDataItemSize() > 0) {
    const base::StringPiece probe = block.KeyPiece(block.GetDataItemSize() / 2);
    if (block.LowerBound(probe) > block.GetDataItemSize()) abort();
  }
  (void)total;
}

void CheckIndex(const std::string& bytes) {
  DataIndex index;
  if (!index.FromString(bytes) || index.GetBlockSize() == 0) return;
  const int last = index.GetBlockSize() - 1;
  for (const std::string& key :
       {std::string(), index.GetKey(last), index.GetKey(last / 2) + "x"}) {
    const int b = index.FindMinimalBlock(key);
    if (b < 0 || b > last) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  logging::SetMinLogLevel(logging::LOG_FATAL);
  // Fuzzed blocks are tiny: no decoder needs more than 16 MiB.
  util::internal::SetMaxUncompressedSizeForTest(16 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      CheckDataBlock(data[0] % 8, bytes);
      break;
    case 5: {
      FileInfo info;
      info.FromString(bytes);
      break;
    }
    case 6:
      CheckIndex(bytes);
      break;
    default: {
      FileTrailer trailer;
      if (trailer.FromString(bytes) && trailer.ToString() != bytes) abort();
      break;
    }
  }
  return 0;
}
