// libFuzzer target for the four codec decoders. The first input byte picks
// the codec and the mode; the rest is the payload.
//   mode 0: decode the payload as the codec's encoding (damaged or hostile
//           input must give false, never a crash or a runaway allocation),
//           with Uncompress and with UncompressToArray, which must agree;
//   mode 1: encode the payload and require the exact bytes back from both
//           decoding calls, then change one byte of the encoding (chosen by
//           the payload) and require both calls to agree on it;
//   mode 2: gzip only, decode with a growth bound taken from the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/logging.h"
#include "util/compression/compression.h"
#include "util/compression/decode_limit.h"
#include "util/compression/gzip_compression.h"

namespace {

// One object per codec, reused across inputs so that scratch buffers carry
// over from call to call as they do in a table reader.
util::Compression* Codec(int index) {
  static std::unique_ptr<util::Compression> codecs[] = {
      std::unique_ptr<util::Compression>(
          util::Compression::GetCompressionAlgorithm("snappy")),
      std::unique_ptr<util::Compression>(
          util::Compression::GetCompressionAlgorithm("zlib")),
      std::unique_ptr<util::Compression>(
          util::Compression::GetCompressionAlgorithm("lzo")),
      std::unique_ptr<util::Compression>(
          util::Compression::GetCompressionAlgorithm("gzip")),
  };
  return codecs[index].get();
}

bool Init() {
  // Decoding failures log lines; keep the fuzzer quiet and fast.
  logging::SetMinLogLevel(logging::LOG_FATAL);
  // A lower bound keeps hostile expansions cheap while exercising the
  // same bound checks.
  util::internal::SetMaxUncompressedSizeForTest(16 << 20);
  return true;
}

// Decodes `length` bytes with both decoding calls; aborts when they differ
// in result or bytes. Returns Uncompress's result, its bytes in *out.
bool DecodeBoth(util::Compression* codec, const char* data, size_t length,
                std::string* out) {
  const bool ok = codec->Uncompress(data, length, out);
  std::unique_ptr<char[]> array;
  uint64 size = 0;
  if (codec->UncompressToArray(data, length, &array, &size) != ok) abort();
  if (ok && (size != out->size() || memcmp(array.get(), out->data(), size))) {
    abort();
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = Init();
  (void)initialised;
  if (size == 0) return 0;
  const int codec = data[0] % 4;
  const int mode = (data[0] >> 2) % 3;
  const char* payload = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  std::string out;
  if (mode == 0) {
    DecodeBoth(Codec(codec), payload, length, &out);
  } else if (mode == 1) {
    std::string encoded;
    if (!Codec(codec)->Compress(payload, length, &encoded)) abort();
    if (!DecodeBoth(Codec(codec), encoded.data(), encoded.size(), &out)) {
      abort();
    }
    if (out != std::string(payload, length)) abort();
    if (length >= 2 && !encoded.empty()) {
      const size_t at =
          (static_cast<uint8_t>(payload[0]) |
           static_cast<size_t>(static_cast<uint8_t>(payload[1])) << 8) %
          encoded.size();
      encoded[at] ^= static_cast<char>(payload[length - 1] | 1);
      DecodeBoth(Codec(codec), encoded.data(), encoded.size(), &out);
    }
  } else {
    const uint64 bound = length > 0 ? static_cast<uint8_t>(payload[0]) * 64 : 0;
    util::GzipCompression gzip;
    gzip.Uncompress(std::string(payload, length), bound, &out);
  }
  return 0;
}
