#include "util/compression/lzo_compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/compression/codec_test_util.h"

namespace util {
namespace {

using testing::BigEndian32;
using testing::FrameChunks;
using testing::MixedBytes;
using testing::RandomBytes;
using testing::RawLzo;

TEST(LzoCompressionTest, TenBytesStartWithTheirLength) {
  LzoCompression lzo;
  std::string encoded;
  ASSERT_TRUE(lzo.Compress("abcdefghij", 10, &encoded));
  ASSERT_GE(encoded.size(), 8u);
  EXPECT_EQ(encoded.substr(0, 4), std::string("\0\0\0\x0A", 4));
  EXPECT_EQ(encoded.substr(4, 4), BigEndian32(encoded.size() - 8));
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
    // Blocks of several chunks, and a chunk giving more than its block
    // claims, are taken as Uncompress takes them.
    testing::ExpectSameDecoding(&lzo, multi + one_chunk, "several chunks");
    testing::ExpectSameDecoding(
        &lzo, FrameChunks({{0, ""}, {3000, RawLzo(a, best)}}), "empty block");
    testing::ExpectSameDecoding(&lzo, FrameChunks({{2000, RawLzo(a, best)}}),
                                "chunk over its block");
  }
}

// Damage only this codec's framing can have (blocks made of several chunks,
// LZO1X payloads); the shared cases are in chunked_codec_test.cc.
TEST(LzoCompressionTest, RefusesDamagedFraming) {
  LzoCompression lzo;
  const std::string raw = RawLzo("hello hello hello");
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"negative block length", BigEndian32(0x80000000u) + BigEndian32(0)},
      {"block needs a chunk that is missing",
       BigEndian32(17) + BigEndian32(raw.size()) + raw + BigEndian32(5)},
      {"zero-length chunk", BigEndian32(17) + BigEndian32(0)},
      {"payload is not LZO1X",
       BigEndian32(100) + BigEndian32(20) + RandomBytes(20, 3)},
      {"chunk decodes to more than 262144 bytes",
       FrameChunks({{262145, RawLzo(std::string(262145, 'q'))}})},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(lzo.Uncompress(c.input, &out)) << c.what;
    testing::ExpectSameDecoding(&lzo, c.input, c.what);
  }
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

}  // namespace
}  // namespace util
