// Test helpers shared by the codec tests: deterministic inputs of the kinds
// a table stores, access to the checked-in interoperability data, and the
// chunk framing of lzo and snappy built around their libraries called
// directly (independently of the codec classes).
// Header-only; used by tests only.
#ifndef UTIL_COMPRESSION_CODEC_TEST_UTIL_H_
#define UTIL_COMPRESSION_CODEC_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <snappy.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/logging.h"
#include "util/compression/compression.h"
#include "util/compression/decode_limit.h"

namespace util {
namespace testing {

// `size` bytes that do not compress.
inline std::string RandomBytes(size_t size, uint32 seed = 301) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// `size` bytes of key/value-like text with some random runs, compressing
// about as well as a typical data block.
inline std::string MixedBytes(size_t size, uint32 seed = 7) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) {
    s += "key" + std::to_string(rng() % 100000) + "\tvalue-";
    s.append(rng() % 24, static_cast<char>('a' + rng() % 26));
    if (rng() % 8 == 0) s += RandomBytes(rng() % 40, rng());
    s += '\n';
  }
  s.resize(size);
  return s;
}

// Reads a file of util/compression/testdata; empty when it is missing.
inline std::string ReadTestData(const std::string& name) {
  const std::string dir = SST_SOURCE_DIR "/util/compression/";
  std::ifstream in(dir + "testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Four bytes, most significant first (written out independently of the
// library's byte functions).
inline std::string BigEndian32(uint32 v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One chunk of the lzo/snappy framing: decoded length, payload.
struct Chunk {
  uint32 raw_len;
  std::string payload;
};

// Frames chunks as the lzo and snappy codecs do: per chunk the decoded
// length, the payload length and the payload.
inline std::string FrameChunks(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const Chunk& c : chunks) {
    out += BigEndian32(c.raw_len) + BigEndian32(c.payload.size()) + c.payload;
  }
  return out;
}

// Splits an encoding made of (decoded length, payload length, payload)
// chunks; false when the lengths do not tile the input exactly.
inline bool SplitChunks(const std::string& in, std::vector<Chunk>* chunks) {
  chunks->clear();
  size_t pos = 0;
  auto read32 = [&in](size_t at) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(&in[at]);
    return (uint32{u[0]} << 24) | (uint32{u[1]} << 16) | (uint32{u[2]} << 8) |
           uint32{u[3]};
  };
  while (pos < in.size()) {
    if (in.size() - pos < 8) return false;
    const uint32 raw = read32(pos), len = read32(pos + 4);
    pos += 8;
    if (in.size() - pos < len) return false;
    chunks->push_back({raw, in.substr(pos, len)});
    pos += len;
  }
  return true;
}

// LZO1X output of `in` from the library called directly; `best` selects
// the LZO1X-999 compressor, a different encoder of the same format.
inline std::string RawLzo(const std::string& in, bool best = false) {
  std::vector<unsigned char> work(LZO1X_999_MEM_COMPRESS);
  std::string out(in.size() + in.size() / 16 + 64 + 3, '\0');
  lzo_uint out_len = 0;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
  unsigned char* dst = reinterpret_cast<unsigned char*>(&out[0]);
  const int r =
      best ? lzo1x_999_compress(src, in.size(), dst, &out_len, work.data())
           : lzo1x_1_compress(src, in.size(), dst, &out_len, work.data());
  EXPECT_EQ(r, LZO_E_OK);
  out.resize(out_len);
  return out;
}

// Raw snappy output of `in` from the library called directly.
inline std::string RawSnappy(const std::string& in) {
  std::string out(snappy::MaxCompressedLength(in.size()), '\0');
  size_t out_len = 0;
  snappy::RawCompress(in.data(), in.size(), &out[0], &out_len);
  out.resize(out_len);
  return out;
}

// Runs `fn` and returns what it wrote to standard error.
template <class Fn>
std::string StderrOf(Fn fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Lowers the decoded-size bound for the life of the object.
class ScopedDecodeLimit {
 public:
  explicit ScopedDecodeLimit(uint64 limit) {
    internal::SetMaxUncompressedSizeForTest(limit);
  }
  ~ScopedDecodeLimit() { internal::SetMaxUncompressedSizeForTest(0); }

 private:
  DISALLOW_COPY_AND_ASSIGN(ScopedDecodeLimit);
};

// Sets the verbosity flag for the life of the object.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int v) : old_(FLAGS_v) { FLAGS_v = v; }
  ~ScopedVerbosity() { FLAGS_v = old_; }

 private:
  int old_;
  DISALLOW_COPY_AND_ASSIGN(ScopedVerbosity);
};

// The messages of the log lines in `log`, without their headers (time,
// thread, source line), in order.
inline std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t header_end = line.find("] ");
    messages.push_back(
        header_end == std::string::npos ? line : line.substr(header_end + 2));
  }
  return messages;
}

// Decodes `input` with `codec` through Uncompress and through
// UncompressToArray (verbose logging on) and expects the same result, the
// same bytes and the same log lines. `what` names the case.
inline void ExpectSameDecoding(Compression* codec, const std::string& input,
                               const std::string& what) {
  ScopedVerbosity verbose(4);
  std::string expected = "stale";
  bool expected_ok = false;
  const std::string expected_log =
      StderrOf([&] { expected_ok = codec->Uncompress(input, &expected); });
  std::unique_ptr<char[]> array;
  uint64 size = 12345;
  bool ok = !expected_ok;
  const std::string log = StderrOf([&] {
    ok = codec->UncompressToArray(input.data(), input.size(), &array, &size);
  });
  EXPECT_EQ(ok, expected_ok) << what;
  EXPECT_EQ(LogMessages(log), LogMessages(expected_log)) << what;
  if (!ok || !expected_ok) return;
  ASSERT_NE(array, nullptr) << what;
  ASSERT_EQ(size, expected.size()) << what;
  EXPECT_TRUE(std::string(array.get(), size) == expected) << what;
}

}  // namespace testing
}  // namespace util

#endif  // UTIL_COMPRESSION_CODEC_TEST_UTIL_H_
