/*
 * Checks the zlib codec against zlib called directly, against fixed byte strings and against
 * stored streams. Other tests drive the decoder's retry loop, its size bound and its refusal of
 * damaged input. Since the codec reports failures only as false plus a log line, those tests
 * capture stderr and search it for the message that belongs to the zlib result code.
 */
#include "util/compression/zlib_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "util/compression/codec_test_util.h"

namespace util {

// Reaches the private error logger.
class ZlibCompressionTestPeer {
 public:
  // The class sits in util, outside the anonymous namespace, because the friend declaration in
  // ZlibCompression names util::ZlibCompressionTestPeer.
  static void LogError(ZlibCompression* z, int code) { z->LogError(code); }
};

namespace {

using testing::MixedBytes;
using testing::ReadTestData;
using testing::StderrOf;

// zlib's compress() at the default level, called directly.
std::string RawZlib(const std::string& in) {
  uLongf len = compressBound(in.size());
  std::string out(len, '\0');
  // compress replaces len with the real size, and the resize below trims the slack. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &len,
                     reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_OK);
  out.resize(len);
  return out;
}

TEST(ZlibCompressionTest, EncodingIsOneDefaultLevelZlibStream) {
  const std::string input = MixedBytes(70000);
  ZlibCompression zlib_codec;
  std::string encoded;
  ASSERT_TRUE(zlib_codec.Compress(input, &encoded));
  EXPECT_EQ(encoded, RawZlib(input));
  // RFC 1950 header: deflate, 32 KiB window, default level.
  EXPECT_EQ(encoded.substr(0, 2), "\x78\x9C");
}

TEST(ZlibCompressionTest, EmptyInput) {
  ZlibCompression zlib_codec;
  std::string encoded;
  ASSERT_TRUE(zlib_codec.Compress("", 0, &encoded));
  // Header, an empty final block and the Adler-32 of nothing (1).
  EXPECT_EQ(encoded, std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8));
  // The old content shows that decoding to nothing still replaces the string.
  std::string out = "stale";
  ASSERT_TRUE(zlib_codec.Uncompress(encoded, &out));
  EXPECT_EQ(out, "");
  // Zero bytes are an error here, unlike in the chunked codecs, where they decode to nothing: a
  // zlib stream has at least a header and a checksum.
  std::string log =
      StderrOf([&] { EXPECT_FALSE(zlib_codec.Uncompress("", 0, &out)); });
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid or incomplete deflate data"), std::string::npos)
      << log;
}

// Streams written by Python's zlib module (testdata/make_interop_data.sh).
TEST(ZlibCompressionTest, DecodesPythonZlibStreams) {
  const std::string plain = ReadTestData("interop_plain.bin");
  ASSERT_FALSE(plain.empty());
  ZlibCompression zlib_codec;
  for (const char* file : {"interop_plain.zlib9", "interop_plain.zlib1"}) {
    std::string out;
    ASSERT_TRUE(zlib_codec.Uncompress(ReadTestData(file), &out)) << file;
    EXPECT_EQ(out, plain) << file;
  }
}

// One MiB of zeros in about 1 KiB: the first guess (4x) is far too small,
// so the decoder must retry until the output fits.
TEST(ZlibCompressionTest, ExpansionBeyondFourFoldRetries) {
  const std::string encoded = ReadTestData("interop_zeros.zlib");
  ASSERT_FALSE(encoded.empty());
  // Guarantees that the first guess cannot hold the output, so the test really reaches the retry.
  // From 1024 encoded bytes the capacity starts at 4096 and needs ten growths by 1.8 to pass
  // 1048576.
  ASSERT_LT(encoded.size() * 4, 1u << 20);
  ZlibCompression zlib_codec;
  std::string out;
  ASSERT_TRUE(zlib_codec.Uncompress(encoded, &out));
  EXPECT_EQ(out, std::string(1 << 20, '\0'));
  EXPECT_GE(zlib_codec.buffer_size(), 1u << 20);
  // The grown buffer is kept and serves a smaller input later.
  const uint64 grown = zlib_codec.buffer_size();
  // The guess for this tiny stream is far below the kept size, so Decode takes the whole existing
  // buffer instead.
  ASSERT_TRUE(zlib_codec.Uncompress(RawZlib("abc"), &out));
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(zlib_codec.buffer_size(), grown);
}

TEST(ZlibCompressionTest, RefusesDamagedStreams) {
  const std::string good = RawZlib(MixedBytes(20000));
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  std::string bad_adler = good;
  // The last byte belongs to the Adler-32, so the body decodes in full and only the final check
  // fails.
  bad_adler[good.size() - 1] ^= 1;
  // Cutting five bytes removes the four-byte checksum and the last byte of deflate data. The gzip
  // member fails at once, as its first bytes, 1F 8B, are not a valid zlib header.
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 5)},
      {"only the header", good.substr(0, 2)},
      {"corrupt body", flipped},
      {"wrong checksum", bad_adler},
      {"gzip member instead", ReadTestData("interop_plain.gzip9.gz")},
  };
  ZlibCompression zlib_codec;
  for (const Case& c : cases) {
    std::string out;
    std::string log = StderrOf(
        [&] { EXPECT_FALSE(zlib_codec.Uncompress(c.input, &out)) << c.what; });
    EXPECT_NE(log.find("invalid or incomplete deflate data"), std::string::npos)
        << c.what << ": " << log;
  }
}

TEST(ZlibCompressionTest, DecodedSizeIsBounded) {
  const std::string input(100000, 'a');
  const std::string encoded = RawZlib(input);
  ZlibCompression zlib_codec;
  std::string out;
  {
    // The bound is inclusive: the capacity is capped at exactly 100000 bytes and the output just
    // fits.
    testing::ScopedDecodeLimit limit(input.size());
    EXPECT_TRUE(zlib_codec.Uncompress(encoded, &out));
    EXPECT_EQ(out, input);
  }
  // A new codec is needed because the first one already holds a 100000-byte buffer, which would
  // break the size check at the end.
  ZlibCompression fresh;
  testing::ScopedDecodeLimit limit(input.size() - 1);
  std::string log =
      StderrOf([&] { EXPECT_FALSE(fresh.Uncompress(encoded, &out)); });
  EXPECT_NE(log.find("ZlibCompression: not enough memory in buffer"),
            std::string::npos)
      << log;
  // The last try is capped at the limit, so even a refused stream cannot grow the buffer past it.
  EXPECT_LE(fresh.buffer_size(), input.size() - 1);
}

// Calls the logger directly, so codes that are hard to provoke through the codec are covered as
// well.
TEST(ZlibCompressionTest, LogErrorLines) {
  const struct Case {
    int code;
    const char* line;  // null: nothing is logged
  } cases[] = {
      {Z_STREAM_ERROR, "invalid compression level"},
      {Z_DATA_ERROR, "invalid or incomplete deflate data"},
      {Z_MEM_ERROR, "out of memory"},
      {Z_BUF_ERROR, "ZlibCompression: not enough memory in buffer"},
      {Z_VERSION_ERROR, "zlib version mismatch!"},
      {Z_ERRNO, nullptr},
      {Z_NEED_DICT, nullptr},
      {Z_STREAM_END, nullptr},
  };
  ZlibCompression zlib_codec;
  for (const Case& c : cases) {
    const std::string log = StderrOf(
        [&] { ZlibCompressionTestPeer::LogError(&zlib_codec, c.code); });
    if (c.line == nullptr) {
      EXPECT_EQ(log, "") << c.code;
      continue;
    }
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.code;
    // Matching from the end of the log prefix to the newline shows that the line holds this
    // message and nothing more.
    const std::string tail = std::string("] ") + c.line + "\n";
    // Stops the test before the subtraction below could wrap around on a log shorter than the
    // expected tail.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << c.code;
  }
}

}  // namespace
}  // namespace util
