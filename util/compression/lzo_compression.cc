#include "util/compression/lzo_compression.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/string_util.h"
#include "util/compression/decode_limit.h"

namespace util {

namespace {

// Work memory of the LZO1X-1 compressor.
const uint32 kWorkMemSize = 131072;
static_assert(kWorkMemSize >= LZO1X_1_MEM_COMPRESS,
              "LZO1X-1 work memory too small");

// No valid LZO1X encoding of n bytes decodes to more than about 255 n bytes
// (a long match costs one more byte per 255 bytes of output). A block that
// claims more is damaged; its size must not be allocated.
const uint64 kMaxExpansion = 256;

// One block of the framing as the codec writes it: U decoded bytes from the
// one chunk of N bytes at `payload` (no chunk when U is 0).
struct LzoBlock {
  const unsigned char* payload;
  uint32 payload_len;
  uint32 raw_len;
};

// Reads the block at *cursor and advances past it; false when its framing
// is damaged or is not one chunk of at most `max_raw` bytes per block.
bool NextBlock(const char** cursor, const char* end, uint32 max_raw,
               LzoBlock* block) {
  if (end - *cursor < 4) return false;
  const int32 raw_len = BytesToInt(cursor);
  if (raw_len < 0 || static_cast<uint32>(raw_len) > max_raw) return false;
  block->raw_len = static_cast<uint32>(raw_len);
  block->payload_len = 0;
  if (raw_len == 0) return true;
  if (end - *cursor < 4) return false;
  const int32 payload_len = BytesToInt(cursor);
  if (payload_len < 0 || end - *cursor < payload_len ||
      static_cast<uint64>(raw_len) > kMaxExpansion * payload_len + 64) {
    return false;
  }
  block->payload = reinterpret_cast<const unsigned char*>(*cursor);
  block->payload_len = static_cast<uint32>(payload_len);
  *cursor += payload_len;
  return true;
}

}  // namespace

const uint32 LzoCompression::IN_LEN;
const uint32 LzoCompression::OUT_LEN;

LzoCompression::LzoCompression()
    : buffer_(new unsigned char[OUT_LEN]),
      wkrmem_(new unsigned char[kWorkMemSize]),
      init_suc_(false) {
  // The text streamed below is the LZO library's own advice for this case.
  CHECK_EQ(lzo_init(), 0)
      << "internal error - lzo_init() failed !!!\n"
      << "(this usually indicates a compiler bug - try recompiling "
      << "without optimizations, and enable `-DLZO_DEBUG' for diagnostics)";
  init_suc_ = true;
}

LzoCompression::~LzoCompression() {}

bool LzoCompression::Compress(const char* data, uint64 length,
                              std::string* result) {
  result->clear();
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  for (uint64 pos = 0; pos < length;) {
    const lzo_uint chunk = std::min<uint64>(length - pos, IN_LEN);
    lzo_uint out_len = 0;
    const int r = lzo1x_1_compress(in + pos, chunk, buffer_.get(), &out_len,
                                   wkrmem_.get());
    if (r != LZO_E_OK) {
      VLOG(4) << "internal error - compression failed:" << r;
      return false;
    }
    result->append(IntToBytes(chunk));
    result->append(IntToBytes(out_len));
    result->append(reinterpret_cast<const char*>(buffer_.get()), out_len);
    pos += chunk;
  }
  return true;
}

// Each block is a 4-byte decoded length U followed by chunks (4-byte
// compressed length N, N bytes) until U bytes were produced. Every length is
// checked against the remaining input before it is used.
bool LzoCompression::Uncompress(const char* data, uint64 length,
                                std::string* result) {
  result->clear();
  const uint64 limit = internal::MaxUncompressedSize();
  const char* cursor = data;
  const char* const end = data + length;
  while (cursor < end) {
    if (end - cursor < 4) return false;
    const int32 block_len = BytesToInt(&cursor);
    if (block_len < 0) return false;
    uint64 produced = 0;
    while (produced < static_cast<uint64>(block_len)) {
      if (end - cursor < 4) return false;
      const int32 chunk_len = BytesToInt(&cursor);
      if (chunk_len < 0 || end - cursor < chunk_len) return false;
      lzo_uint out_len = IN_LEN;
      const int r =
          lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(cursor),
                                chunk_len, buffer_.get(), &out_len, nullptr);
      if (r != LZO_E_OK) {
        VLOG(4) << "internal error - uncompress failed:" << r;
        return false;
      }
      if (out_len > limit - result->size()) {
        VLOG(4) << "uncompress failed: decoded size exceeds " << limit;
        return false;
      }
      result->append(reinterpret_cast<const char*>(buffer_.get()), out_len);
      produced += out_len;
      cursor += chunk_len;
    }
  }
  return true;
}

// The framing is walked twice: first to validate it and sum the decoded
// sizes, then to decode each chunk into its place in the result. The
// framing alone does not show where a block of several chunks ends, so the
// direct path takes blocks of one chunk (as Compress writes them) whose
// chunk decodes to exactly U bytes. Anything else (other framings, damaged
// input, the size bound) is left to Uncompress, so that results and log
// lines are exactly its own.
bool LzoCompression::UncompressToArray(const char* data, uint64 length,
                                       std::unique_ptr<char[]>* result,
                                       uint64* result_size) {
  const char* const end = data + length;
  uint64 total = 0;
  LzoBlock block;
  for (const char* cursor = data; cursor < end; total += block.raw_len) {
    if (!NextBlock(&cursor, end, IN_LEN, &block)) {
      return Compression::UncompressToArray(data, length, result, result_size);
    }
  }
  std::unique_ptr<char[]> out;
  if (total <= internal::MaxUncompressedSize()) out = NewArray(total);
  if (out == nullptr) {
    return Compression::UncompressToArray(data, length, result, result_size);
  }
  unsigned char* const base = reinterpret_cast<unsigned char*>(out.get());
  uint64 offset = 0;
  for (const char* cursor = data; cursor < end; offset += block.raw_len) {
    NextBlock(&cursor, end, IN_LEN, &block);
    if (block.raw_len == 0) continue;
    lzo_uint out_len = block.raw_len;
    const int r = lzo1x_decompress_safe(block.payload, block.payload_len,
                                        base + offset, &out_len, nullptr);
    if (r != LZO_E_OK || out_len != block.raw_len) {
      return Compression::UncompressToArray(data, length, result, result_size);
    }
  }
  *result = std::move(out);
  *result_size = total;
  return true;
}

}  // namespace util
