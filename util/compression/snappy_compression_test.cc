#include "util/compression/snappy_compression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/compression/codec_test_util.h"

namespace util {
namespace {

using testing::BigEndian32;
using testing::FrameChunks;
using testing::MixedBytes;
using testing::RandomBytes;
using testing::RawSnappy;

TEST(SnappyCompressionTest, TenBytesStartWithTheirLength) {
  SnappyCompression snappy_codec;
  std::string encoded;
  ASSERT_TRUE(snappy_codec.Compress("abcdefghij", 10, &encoded));
  EXPECT_EQ(encoded, std::string("\0\0\0\x0A", 4) + BigEndian32(12) +
                         std::string("\x0A\x24"
                                     "abcdefghij",
                                     12));
}

// Chunks framed by hand around the library's raw output, with chunk sizes
// this codec never writes (including an empty chunk).
TEST(SnappyCompressionTest, DecodesIndependentEncodings) {
  const std::string a = MixedBytes(1000, 4), b = RandomBytes(500, 5);
  const std::string framed = FrameChunks(
      {{1000, RawSnappy(a)}, {0, RawSnappy("")}, {500, RawSnappy(b)}});
  SnappyCompression snappy_codec;
  std::string out;
  ASSERT_TRUE(snappy_codec.Uncompress(framed, &out));
  EXPECT_EQ(out, a + b);
  testing::ExpectSameDecoding(&snappy_codec, framed, "hand-framed chunks");
}

TEST(SnappyCompressionTest, LargeChunkGrowsTheBufferForGood) {
  const std::string big = MixedBytes(300000, 8);
  SnappyCompression snappy_codec;
  EXPECT_EQ(snappy_codec.buffer_size(), 262144);
  std::string out;
  ASSERT_TRUE(
      snappy_codec.Uncompress(FrameChunks({{300000, RawSnappy(big)}}), &out));
  EXPECT_EQ(out, big);
  EXPECT_EQ(snappy_codec.buffer_size(), 300000);
  const std::string small = MixedBytes(100, 9);
  ASSERT_TRUE(
      snappy_codec.Uncompress(FrameChunks({{100, RawSnappy(small)}}), &out));
  EXPECT_EQ(out, small);
  EXPECT_EQ(snappy_codec.buffer_size(), 300000);
}

// Damage only this codec's payloads can have (the snappy preamble, corrupt
// snappy data); the shared framing cases are in chunked_codec_test.cc.
TEST(SnappyCompressionTest, RefusesDamagedFraming) {
  SnappyCompression snappy_codec;
  const std::string raw = RawSnappy("hello hello hello");  // 17 bytes
  // Preamble 10, then a copy from offset 1 before anything was produced.
  const std::string corrupt("\x0A\x01\x01", 3);
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"negative decoded length",
       BigEndian32(0xFFFFFFF0u) + BigEndian32(raw.size()) + raw},
      {"preamble smaller than header", FrameChunks({{18, raw}})},
      {"preamble larger than header", FrameChunks({{16, raw}})},
      {"unreadable preamble", FrameChunks({{17, std::string(6, '\xFF')}})},
      {"corrupt payload", FrameChunks({{10, corrupt}})},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(snappy_codec.Uncompress(c.input, &out)) << c.what;
    testing::ExpectSameDecoding(&snappy_codec, c.input, c.what);
  }
}

// A header and preamble that claim a huge chunk, over a payload that cannot
// produce it, are refused without growing the buffer.
TEST(SnappyCompressionTest, HugeClaimDoesNotAllocate) {
  std::string claim = "\xFF\xFF\xFF\xFF\x07";  // preamble: 2^31 - 1
  claim += std::string("\x00\x61", 2);         // one literal byte
  SnappyCompression snappy_codec;
  std::string out;
  const std::string framed = FrameChunks({{0x7FFFFFFF, claim}});
  EXPECT_FALSE(snappy_codec.Uncompress(framed, &out));
  EXPECT_EQ(snappy_codec.buffer_size(), 262144);
  std::unique_ptr<char[]> array;
  uint64 size = 0;
  EXPECT_FALSE(snappy_codec.UncompressToArray(framed.data(), framed.size(),
                                              &array, &size));
  EXPECT_EQ(snappy_codec.buffer_size(), 262144);
}

// UncompressToArray decodes each chunk straight into the result: even a
// chunk larger than the scratch buffer leaves that buffer alone.
TEST(SnappyCompressionTest, ToArrayDecodesWithoutTheScratchBuffer) {
  const std::string big = MixedBytes(300000, 8);
  const std::string framed = FrameChunks(
      {{300000, RawSnappy(big)}, {100, RawSnappy(big.substr(0, 100))}});
  SnappyCompression snappy_codec;
  std::unique_ptr<char[]> array;
  uint64 size = 0;
  ASSERT_TRUE(snappy_codec.UncompressToArray(framed.data(), framed.size(),
                                             &array, &size));
  EXPECT_EQ(std::string(array.get(), size), big + big.substr(0, 100));
  EXPECT_EQ(snappy_codec.buffer_size(), 262144);
}

TEST(SnappyCompressionTest, FailureLoggedAtVerboseLevel4) {
  // Preamble 10, then a copy from offset 1 before anything was produced.
  const std::string corrupt("\x0A\x01\x01", 3);
  SnappyCompression snappy_codec;
  std::string out;
  testing::ScopedVerbosity v(4);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(snappy_codec.Uncompress(FrameChunks({{10, corrupt}}), &out));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("internal error - uncompress failed:"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace util
