/*
 * Tests the gzip codec at the level of bytes: the header and trailer it writes, the members from
 * other encoders it must read and the damaged input it must refuse. Most tests compress data with
 * a GzipCompression object and decode the result, whole, cut or altered; StderrOf captures the log
 * where its text or silence matters. Two separate limits on decoding are covered, the growth bound
 * passed by the caller and the decoded-size bound. The free functions are called directly for
 * empty input and for null output pointers.
 */
#include "util/compression/gzip_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "util/compression/codec_test_util.h"

namespace util {
namespace {

using testing::MixedBytes;
using testing::RandomBytes;
using testing::ReadTestData;
using testing::StderrOf;

// Little-endian 32-bit field of a gzip trailer.
uint32 Le32(const std::string& s, size_t at) {
  // Reading through unsigned char keeps bytes from 0x80 up from turning negative. The bytes 70 11
  // 01 00 (hex) give 0x00011170, which is 70000. The caller must leave four readable bytes at the
  // given position.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(&s[at]);
  return uint32{u[0]} | (uint32{u[1]} << 8) | (uint32{u[2]} << 16) |
         (uint32{u[3]} << 24);
}

TEST(GzipCompressionTest, EncodingIsOneLevel9GzipMember) {
  const std::string input = MixedBytes(70000);
  GzipCompression gzip_codec;
  std::string encoded;
  ASSERT_TRUE(gzip_codec.Compress(input, &encoded));
  // Magic, deflate, no flags, no time, XFL 2 (maximum compression), Unix.
  EXPECT_EQ(encoded.substr(0, 10),
            std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03", 10));
  // Trailer: CRC-32 and length of the input.
  const uLong crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(input.data()),
            input.size());
  EXPECT_EQ(Le32(encoded, encoded.size() - 8), crc);
  EXPECT_EQ(Le32(encoded, encoded.size() - 4), input.size());
  std::string out;
  ASSERT_TRUE(gzip_codec.Uncompress(encoded, &out));
  EXPECT_EQ(out, input);
}

TEST(GzipCompressionTest, EmptyInput) {
  GzipCompression gzip_codec;
  std::string out = "stale";
  ASSERT_TRUE(gzip_codec.Compress("", 0, &out));
  EXPECT_EQ(out, "");
  out = "stale";
  ASSERT_TRUE(gzip_codec.Uncompress("", 0, &out));
  EXPECT_EQ(out, "");
  // The size starts at 99, so a function that leaves it alone fails. Even with no data both
  // functions return a malloc'ed block, which the caller has to free.
  for (bool compress : {true, false}) {
    char* block = nullptr;
    uint64 size = 99;
    ASSERT_TRUE(compress ? GzipCompressData("", 0, &block, &size)
                         : GzipDecompressData("", 0, 0, &block, &size));
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(size, 0u);
    free(block);
  }
}

// Members written by the gzip tool (with and without a file name in the
// header) and by Python's zlib module (testdata/make_interop_data.sh).
TEST(GzipCompressionTest, DecodesIndependentEncoders) {
  const std::string plain = ReadTestData("interop_plain.bin");
  ASSERT_FALSE(plain.empty());
  GzipCompression gzip_codec;
  for (const char* file : {"interop_plain.gzip9.gz", "interop_named.bin.gz",
                           "interop_plain.py.gz"}) {
    const std::string encoded = ReadTestData(file);
    // Empty input decodes successfully to nothing, so without this check a blank file would show
    // up only as a content mismatch.
    ASSERT_FALSE(encoded.empty()) << file;
    std::string out;
    ASSERT_TRUE(gzip_codec.Uncompress(encoded, &out)) << file;
    EXPECT_EQ(out, plain) << file;
  }
}

// inflate reports the end of the stream after the first member, and the decoder returns there
// without looking at the bytes behind it.
TEST(GzipCompressionTest, DecodesFirstMemberOnly) {
  GzipCompression gzip_codec;
  std::string out;
  ASSERT_TRUE(
      gzip_codec.Uncompress(ReadTestData("interop_two_members.gz"), &out));
  EXPECT_EQ(out, ReadTestData("interop_plain.bin"));
  std::string encoded;
  ASSERT_TRUE(gzip_codec.Compress("payload", 7, &encoded));
  ASSERT_TRUE(gzip_codec.Uncompress(encoded + "trailing junk", &out));
  EXPECT_EQ(out, "payload");
}

TEST(GzipCompressionTest, RefusesZlibStreamsAndDamagedMembers) {
  GzipCompression gzip_codec;
  std::string out;
  // The decoder sets up inflate for the gzip wrapper alone, so a zlib header is a data error (-3).
  // It logs the code and zlib's message as two lines, both looked for below.
  const std::string log = StderrOf([&] {
    EXPECT_FALSE(
        gzip_codec.Uncompress(ReadTestData("interop_plain.zlib9"), &out));
  });
  EXPECT_NE(log.find("INFO"), std::string::npos) << log;
  EXPECT_NE(log.find("] Unknown inflate() return value: -3\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]  message: incorrect header check\n"), std::string::npos)
      << log;

  std::string good;
  ASSERT_TRUE(gzip_codec.Compress(MixedBytes(50000), &good));
  std::string bad_crc = good;
  // The last eight bytes are the CRC followed by the length, so this flips one bit in the third
  // CRC byte. The compressed data stays intact and only the checksum comparison can refuse it.
  bad_crc[good.size() - 6] ^= 1;
  // The cuts fall in different places: one byte short of a full trailer, halfway through the
  // encoding, and inside the ten-byte header.
  const std::string cases[] = {good.substr(0, good.size() - 1),
                               good.substr(0, good.size() / 2),
                               good.substr(0, 5), bad_crc, RandomBytes(100, 1)};
  for (const std::string& bad : cases) {
    StderrOf([&] { EXPECT_FALSE(gzip_codec.Uncompress(bad, &out)); });
  }
  // A member cut short fails quietly.
  EXPECT_EQ(StderrOf([&] {
              EXPECT_FALSE(
                  gzip_codec.Uncompress(good.substr(0, good.size() / 2), &out));
            }),
            "");
}

// The growth bound: capacities run 2n, 4n, 8n, ...; the call fails once the
// output fills a capacity larger than the bound.
bool BoundAllows(uint64 encoded_size, uint64 decoded_size, uint64 bound) {
  // Mirrors the decoder's loop, in which the bound is looked at only when a buffer is full. With
  // 50 bytes encoded and 300 decoded the capacities are 100, 200 and 400: a bound of 100 fails at
  // 200, while a bound of 200 lets the buffer grow to 400 and succeeds, although 300 is above the
  // bound.
  for (uint64 cap = 2 * encoded_size; decoded_size > cap; cap *= 2) {
    if (bound != 0 && bound < cap) return false;
  }
  return true;
}

TEST(GzipCompressionTest, GrowthBoundIsAStopRule) {
  GzipCompression gzip_codec;
  const std::string input(20000, 'x');
  std::string encoded;
  ASSERT_TRUE(gzip_codec.Compress(input, &encoded));
  const uint64 n = encoded.size();
  ASSERT_LT(4 * n, input.size());  // needs several doublings
  // A bound of 2n - 1 is refused at the first full buffer and 2n at the second. 19999 still allows
  // all 20000 bytes, because a capacity that is too small for them is at most 19999.
  for (uint64 bound :
       {uint64{0}, uint64{1}, 2 * n - 1, 2 * n, 4 * n, 8 * n, uint64{10000},
        uint64{19999}, uint64{20000}, uint64{40000}}) {
    std::string out;
    const bool ok = gzip_codec.Uncompress(encoded, bound, &out);
    EXPECT_EQ(ok, BoundAllows(n, input.size(), bound)) << bound;
    if (ok) {
      EXPECT_EQ(out, input) << bound;
    }
  }
}

TEST(GzipCompressionTest, DecodedSizeIsBounded) {
  GzipCompression gzip_codec;
  const std::string input(100000, 'y');
  std::string encoded, out;
  ASSERT_TRUE(gzip_codec.Compress(input, &encoded));
  {
    testing::ScopedDecodeLimit limit(input.size() + 1);
    EXPECT_TRUE(gzip_codec.Uncompress(encoded, &out));
    EXPECT_EQ(out, input);
  }
  // The decoder clamps its capacity to this limit, so the buffer fills at 99999 bytes with the
  // stream unfinished and cannot grow.
  testing::ScopedDecodeLimit limit(input.size() - 1);
  EXPECT_FALSE(gzip_codec.Uncompress(encoded, &out));
  // A bound of 0 lifts only the growth bound; the decoded-size bound still applies.
  EXPECT_FALSE(gzip_codec.Uncompress(encoded, 0, &out));
}

TEST(GzipCompressionDeathTest, NullOutputsAreFatal) {
  char* block = nullptr;
  uint64 size = 0;
  // The escaped dot matters: without it and the space, the pattern would also match the message
  // for out_size. The statement runs in a child process, so block and size stay unchanged here.
  EXPECT_DEATH(GzipCompressData("abc", 3, nullptr, &size),
               "Check failed: out\\. ");
  EXPECT_DEATH(GzipCompressData("abc", 3, &block, nullptr),
               "Check failed: out_size\\. ");
  EXPECT_DEATH(GzipDecompressData("abc", 3, 0, nullptr, &size),
               "Check failed: out\\. ");
  EXPECT_DEATH(GzipDecompressData("abc", 3, 0, &block, nullptr),
               "Check failed: out_size\\. ");
}

}  // namespace
}  // namespace util
