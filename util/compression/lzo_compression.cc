#include "util/compression/lzo_compression.h"

#include <lzo/lzo1x.h>

#include <algorithm>

#include "base/logging.h"
#include "base/string_util.h"
#include "util/compression/decode_limit.h"

namespace util {

namespace {

// Work memory of the LZO1X-1 compressor.
const uint32 kWorkMemSize = 131072;
static_assert(kWorkMemSize >= LZO1X_1_MEM_COMPRESS,
              "LZO1X-1 work memory too small");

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

}  // namespace util
