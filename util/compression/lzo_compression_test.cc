#include "util/compression/lzo_compression.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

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

// LZO1X output of `in` from the library called directly; `best` selects
// the LZO1X-999 compressor, a different encoder of the same format.
std::string RawLzo(const std::string& in, bool best) {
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

TEST(LzoCompressionTest, ChunksOf262144InputBytes) {
  const std::string input = MixedBytes(600000);
  LzoCompression lzo;
  std::string encoded;
  ASSERT_TRUE(lzo.Compress(input, &encoded));
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SplitChunks(encoded, &chunks));
  ASSERT_EQ(chunks.size(), 3u);
  const uint32 expected[] = {262144, 262144, 75712};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].raw_len, expected[i]);
    // Each payload is the LZO1X-1 output of exactly its slice.
    EXPECT_EQ(chunks[i].payload,
              RawLzo(input.substr(offset, expected[i]), false));
    offset += expected[i];
  }
}

TEST(LzoCompressionTest, ChunkBoundaries) {
  const struct Case {
    size_t size;
    std::vector<uint32> chunks;
  } cases[] = {
      {1, {1}},
      {262143, {262143}},
      {262144, {262144}},
      {262145, {262144, 1}},
      {524288, {262144, 262144}},
  };
  LzoCompression lzo;
  for (const Case& c : cases) {
    const std::string input = RandomBytes(c.size, c.size);
    std::string encoded, decoded;
    ASSERT_TRUE(lzo.Compress(input, &encoded));
    std::vector<Chunk> chunks;
    ASSERT_TRUE(SplitChunks(encoded, &chunks)) << c.size;
    std::vector<uint32> sizes;
    for (const Chunk& chunk : chunks) sizes.push_back(chunk.raw_len);
    EXPECT_EQ(sizes, c.chunks) << c.size;
    ASSERT_TRUE(lzo.Uncompress(encoded, &decoded));
    EXPECT_TRUE(decoded == input) << c.size;
  }
}

TEST(LzoCompressionTest, TenBytesStartWithTheirLength) {
  LzoCompression lzo;
  std::string encoded;
  ASSERT_TRUE(lzo.Compress("abcdefghij", 10, &encoded));
  ASSERT_GE(encoded.size(), 8u);
  EXPECT_EQ(encoded.substr(0, 4), std::string("\0\0\0\x0A", 4));
  EXPECT_EQ(encoded.substr(4, 4), BigEndian32(encoded.size() - 8));
}

TEST(LzoCompressionTest, EmptyInputIsEmptyEncoding) {
  LzoCompression lzo;
  std::string out = "stale";
  ASSERT_TRUE(lzo.Compress("", 0, &out));
  EXPECT_EQ(out, "");
  out = "stale";
  ASSERT_TRUE(lzo.Uncompress("", 0, &out));
  EXPECT_EQ(out, "");
}

// Blocks framed by hand around LZO1X-1 and LZO1X-999 output of the library,
// including a block whose decoded length spans several chunks (as Hadoop's
// block compressor stream writes them).
TEST(LzoCompressionTest, DecodesIndependentEncodings) {
  const std::string a = MixedBytes(3000, 21), b = RandomBytes(2000, 22);
  for (bool best : {false, true}) {
    const std::string one_chunk = FrameChunks({{3000, RawLzo(a, best)}});
    const std::string multi =
        BigEndian32(5000) + BigEndian32(RawLzo(a, best).size()) +
        RawLzo(a, best) + BigEndian32(RawLzo(b, best).size()) + RawLzo(b, best);
    LzoCompression lzo;
    std::string out;
    ASSERT_TRUE(lzo.Uncompress(one_chunk, &out)) << best;
    EXPECT_EQ(out, a);
    ASSERT_TRUE(lzo.Uncompress(multi + one_chunk, &out)) << best;
    EXPECT_EQ(out, a + b + a);
  }
}

TEST(LzoCompressionTest, RefusesDamagedFraming) {
  LzoCompression lzo;
  std::string good;
  ASSERT_TRUE(lzo.Compress(MixedBytes(300000), &good));  // two chunks
  const std::string raw = RawLzo("hello hello hello", false);
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"header cut short", good.substr(0, 3)},
      {"chunk length missing", good.substr(0, 6)},
      {"last chunk cut short", good.substr(0, good.size() - 1)},
      {"chunk claims more than remains",
       BigEndian32(17) + BigEndian32(raw.size() + 1) + raw},
      {"negative block length", BigEndian32(0x80000000u) + BigEndian32(0)},
      {"negative chunk length", BigEndian32(17) + BigEndian32(0xFFFFFFFFu)},
      {"block needs a chunk that is missing",
       BigEndian32(17) + BigEndian32(raw.size()) + raw + BigEndian32(5)},
      {"zero-length chunk", BigEndian32(17) + BigEndian32(0)},
      {"payload is not LZO1X",
       BigEndian32(100) + BigEndian32(20) + RandomBytes(20, 3)},
      {"chunk decodes to more than 262144 bytes",
       FrameChunks({{262145, RawLzo(std::string(262145, 'q'), false)}})},
      {"payload with trailing garbage", FrameChunks({{17, raw + "xx"}})},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(lzo.Uncompress(c.input, &out)) << c.what;
  }
  std::string out;
  ASSERT_TRUE(lzo.Uncompress(good, &out));
  EXPECT_EQ(out, MixedBytes(300000));
}

TEST(LzoCompressionTest, LibraryFailureLoggedAtVerboseLevel4) {
  LzoCompression lzo;
  const std::string bad =
      BigEndian32(100) + BigEndian32(20) + RandomBytes(20, 3);
  std::string out;
  {
    testing::ScopedVerbosity v(3);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lzo.Uncompress(bad, &out));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  testing::ScopedVerbosity v(4);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lzo.Uncompress(bad, &out));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("internal error - uncompress failed:-"), std::string::npos)
      << log;
}

TEST(LzoCompressionTest, DecodedSizeIsBounded) {
  const std::string input(100000, 'a');
  LzoCompression lzo;
  std::string encoded, out;
  ASSERT_TRUE(lzo.Compress(input, &encoded));
  {
    testing::ScopedDecodeLimit limit(input.size());
    EXPECT_TRUE(lzo.Uncompress(encoded, &out));
    EXPECT_EQ(out, input);
  }
  {
    testing::ScopedDecodeLimit limit(input.size() - 1);
    EXPECT_FALSE(lzo.Uncompress(encoded, &out));
  }
  // Many small blocks of 262144 bytes each: the bound counts the whole
  // output, not one chunk.
  const std::string block =
      FrameChunks({{262144, RawLzo(std::string(262144, 'b'), false)}});
  std::string many;
  for (int i = 0; i < 8; ++i) many += block;
  testing::ScopedDecodeLimit limit(4 * 262144);
  EXPECT_FALSE(lzo.Uncompress(many, &out));
  EXPECT_LE(out.size(), 4u * 262144);
}

}  // namespace
}  // namespace util
