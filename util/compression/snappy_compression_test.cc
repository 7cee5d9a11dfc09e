#include "util/compression/snappy_compression.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <vector>

#include "util/compression/codec_test_util.h"

namespace util {
namespace {

using testing::BigEndian32;
using testing::Chunk;
using testing::FrameChunks;
using testing::MixedBytes;
using testing::RandomBytes;
using testing::SplitChunks;

// Raw snappy output of `in` from the library called directly.
std::string RawSnappy(const std::string& in) {
  std::string out(snappy::MaxCompressedLength(in.size()), '\0');
  size_t out_len = 0;
  snappy::RawCompress(in.data(), in.size(), &out[0], &out_len);
  out.resize(out_len);
  return out;
}

TEST(SnappyCompressionTest, ChunksOf218422InputBytes) {
  const std::string input = MixedBytes(600000);
  SnappyCompression snappy_codec;
  std::string encoded;
  ASSERT_TRUE(snappy_codec.Compress(input, &encoded));
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SplitChunks(encoded, &chunks));
  ASSERT_EQ(chunks.size(), 3u);
  const uint32 expected[] = {218422, 218422, 163156};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].raw_len, expected[i]);
    EXPECT_EQ(chunks[i].payload, RawSnappy(input.substr(offset, expected[i])));
    offset += expected[i];
  }
}

TEST(SnappyCompressionTest, ChunkBoundaries) {
  const struct Case {
    size_t size;
    std::vector<uint32> chunks;
  } cases[] = {
      {1, {1}},
      {218421, {218421}},
      {218422, {218422}},
      {218423, {218422, 1}},
      {436844, {218422, 218422}},
  };
  SnappyCompression snappy_codec;
  for (const Case& c : cases) {
    const std::string input = RandomBytes(c.size, c.size);
    std::string encoded, decoded;
    ASSERT_TRUE(snappy_codec.Compress(input, &encoded));
    std::vector<Chunk> chunks;
    ASSERT_TRUE(SplitChunks(encoded, &chunks)) << c.size;
    std::vector<uint32> sizes;
    for (const Chunk& chunk : chunks) sizes.push_back(chunk.raw_len);
    EXPECT_EQ(sizes, c.chunks) << c.size;
    ASSERT_TRUE(snappy_codec.Uncompress(encoded, &decoded));
    EXPECT_TRUE(decoded == input) << c.size;
  }
}

TEST(SnappyCompressionTest, TenBytesStartWithTheirLength) {
  SnappyCompression snappy_codec;
  std::string encoded;
  ASSERT_TRUE(snappy_codec.Compress("abcdefghij", 10, &encoded));
  EXPECT_EQ(encoded, std::string("\0\0\0\x0A", 4) + BigEndian32(12) +
                         std::string("\x0A\x24"
                                     "abcdefghij",
                                     12));
}

TEST(SnappyCompressionTest, EmptyInputIsEmptyEncoding) {
  SnappyCompression snappy_codec;
  std::string out = "stale";
  ASSERT_TRUE(snappy_codec.Compress("", 0, &out));
  EXPECT_EQ(out, "");
  out = "stale";
  ASSERT_TRUE(snappy_codec.Uncompress("", 0, &out));
  EXPECT_EQ(out, "");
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

TEST(SnappyCompressionTest, RefusesDamagedFraming) {
  SnappyCompression snappy_codec;
  std::string good;
  ASSERT_TRUE(snappy_codec.Compress(MixedBytes(300000), &good));
  const std::string raw = RawSnappy("hello hello hello");  // 17 bytes
  // Preamble 10, then a copy from offset 1 before anything was produced.
  const std::string corrupt("\x0A\x01\x01", 3);
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"header cut short", good.substr(0, 7)},
      {"last chunk cut short", good.substr(0, good.size() - 1)},
      {"chunk claims more than remains",
       BigEndian32(17) + BigEndian32(raw.size() + 1) + raw},
      {"negative decoded length",
       BigEndian32(0xFFFFFFF0u) + BigEndian32(raw.size()) + raw},
      {"negative chunk length", BigEndian32(17) + BigEndian32(0x80000000u)},
      {"preamble smaller than header", FrameChunks({{18, raw}})},
      {"preamble larger than header", FrameChunks({{16, raw}})},
      {"unreadable preamble", FrameChunks({{17, std::string(6, '\xFF')}})},
      {"corrupt payload", FrameChunks({{10, corrupt}})},
      {"payload with trailing garbage", FrameChunks({{17, raw + "x"}})},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(snappy_codec.Uncompress(c.input, &out)) << c.what;
  }
  std::string out;
  ASSERT_TRUE(snappy_codec.Uncompress(good, &out));
  EXPECT_EQ(out, MixedBytes(300000));
}

// A header and preamble that claim a huge chunk, over a payload that cannot
// produce it, are refused without growing the buffer.
TEST(SnappyCompressionTest, HugeClaimDoesNotAllocate) {
  std::string claim = "\xFF\xFF\xFF\xFF\x07";  // preamble: 2^31 - 1
  claim += std::string("\x00\x61", 2);         // one literal byte
  SnappyCompression snappy_codec;
  std::string out;
  EXPECT_FALSE(
      snappy_codec.Uncompress(FrameChunks({{0x7FFFFFFF, claim}}), &out));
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

TEST(SnappyCompressionTest, DecodedSizeIsBounded) {
  const std::string input(100000, 'a');
  SnappyCompression snappy_codec;
  std::string encoded, out;
  ASSERT_TRUE(snappy_codec.Compress(input, &encoded));
  {
    testing::ScopedDecodeLimit limit(input.size());
    EXPECT_TRUE(snappy_codec.Uncompress(encoded, &out));
    EXPECT_EQ(out, input);
  }
  {
    testing::ScopedDecodeLimit limit(input.size() - 1);
    EXPECT_FALSE(snappy_codec.Uncompress(encoded, &out));
  }
  // The bound counts all chunks together.
  const std::string chunk =
      FrameChunks({{60000, RawSnappy(input.substr(0, 60000))}});
  testing::ScopedDecodeLimit limit(100000);
  EXPECT_FALSE(snappy_codec.Uncompress(chunk + chunk, &out));
  EXPECT_TRUE(snappy_codec.Uncompress(chunk, &out));
}

}  // namespace
}  // namespace util
