// Cases shared by the two codecs that frame their output in chunks of
// (decoded length, payload length, payload): lzo and snappy. Each codec's
// own test file keeps what only that codec does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/compression/codec_test_util.h"
#include "util/compression/lzo_compression.h"
#include "util/compression/snappy_compression.h"

namespace util {
namespace {

using testing::BigEndian32;
using testing::Chunk;
using testing::FrameChunks;
using testing::MixedBytes;
using testing::RandomBytes;
using testing::SplitChunks;

// One row of the parameter table. Both members that do work are plain function pointers, so a row
// can be filled with capture-free lambdas and copied freely by the test framework.
struct ChunkedCodec {
  const char* name;
  Compression* (*make)();  // caller owns the result
  uint32 chunk_size;       // input bytes per chunk the codec writes
  // The library's own encoding of one chunk's input, called directly.
  std::string (*raw)(const std::string&);
};

// GoogleTest prints parameters through this operator, so a failure shows the codec's name instead
// of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ChunkedCodec& c) {
  return os << c.name;
}

// The casts give each lambda the return type Compression*, which the function pointer needs; one
// returning the derived pointer would not convert. RawLzo is wrapped because its defaulted second
// parameter is still part of its type, while RawSnappy fits as it is.
const ChunkedCodec kCodecs[] = {
    {"lzo", [] { return static_cast<Compression*>(new LzoCompression); },
     262144, [](const std::string& in) { return testing::RawLzo(in); }},
    {"snappy", [] { return static_cast<Compression*>(new SnappyCompression); },
     218422, testing::RawSnappy},
};

class ChunkedCodecTest : public ::testing::TestWithParam<ChunkedCodec> {
 protected:
  // Each test gets its own codec, and codec_ takes over the object that make() returns. Within one
  // test the same object serves many calls, so its reuse is exercised too.
  ChunkedCodecTest() : codec_(GetParam().make()) {}
  std::unique_ptr<Compression> codec_;
};

TEST_P(ChunkedCodecTest, ChunksOfFixedInputSize) {
  const uint32 n = GetParam().chunk_size;
  const std::string input = MixedBytes(600000);
  std::string encoded;
  ASSERT_TRUE(codec_->Compress(input, &encoded));
  std::vector<Chunk> chunks;
  ASSERT_TRUE(SplitChunks(encoded, &chunks));
  // This must stop the test on a mismatch, since the loop below indexes three chunks without
  // checking.
  ASSERT_EQ(chunks.size(), 3u);
  // Both chunk sizes split 600000 bytes in three: 262144 leaves a last chunk of 75712, and 218422
  // leaves one of 163156.
  const uint32 expected[] = {n, n, 600000 - 2 * n};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].raw_len, expected[i]);
    // Each payload is the library's output for exactly its slice.
    EXPECT_EQ(chunks[i].payload,
              GetParam().raw(input.substr(offset, expected[i])));
    offset += expected[i];
  }
}

TEST_P(ChunkedCodecTest, ChunkBoundaries) {
  const uint32 n = GetParam().chunk_size;
  // Sizes on either side of a chunk boundary. An exact multiple must not be followed by an empty
  // chunk: 2 * n gives {n, n}, while n + 1 gives {n, 1}.
  const struct Case {
    size_t size;
    std::vector<uint32> chunks;
  } cases[] = {
      {1, {1}}, {n - 1, {n - 1}}, {n, {n}}, {n + 1, {n, 1}}, {2 * n, {n, n}},
  };
  for (const Case& c : cases) {
    // The size doubles as the seed, so each case has its own repeatable bytes.
    const std::string input = RandomBytes(c.size, c.size);
    std::string encoded, decoded;
    ASSERT_TRUE(codec_->Compress(input, &encoded));
    std::vector<Chunk> chunks;
    ASSERT_TRUE(SplitChunks(encoded, &chunks)) << c.size;
    std::vector<uint32> sizes;
    for (const Chunk& chunk : chunks) sizes.push_back(chunk.raw_len);
    EXPECT_EQ(sizes, c.chunks) << c.size;
    ASSERT_TRUE(codec_->Uncompress(encoded, &decoded));
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes.
    EXPECT_TRUE(decoded == input) << c.size;
  }
}

TEST_P(ChunkedCodecTest, EmptyInputIsEmptyEncoding) {
  // The old content shows whether the call really replaces the string: returning true without
  // touching it would fail the next check.
  std::string out = "stale";
  ASSERT_TRUE(codec_->Compress("", 0, &out));
  EXPECT_EQ(out, "");
  out = "stale";
  ASSERT_TRUE(codec_->Uncompress("", 0, &out));
  EXPECT_EQ(out, "");
}

TEST_P(ChunkedCodecTest, RefusesDamagedFraming) {
  std::string good;
  ASSERT_TRUE(codec_->Compress(MixedBytes(300000), &good));     // two chunks
  const std::string raw = GetParam().raw("hello hello hello");  // 17 bytes
  // A chunk header takes 8 bytes, so all three short prefixes end inside it: 3 bytes stop within
  // the decoded length, 6 and 7 within the payload length. The two lengths with the top bit set
  // are negative if read as signed 32-bit values, and no payload follows them.
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"header cut short", good.substr(0, 3)},
      {"chunk length missing", good.substr(0, 6)},
      {"chunk length cut short", good.substr(0, 7)},
      {"last chunk cut short", good.substr(0, good.size() - 1)},
      {"chunk claims more than remains",
       BigEndian32(17) + BigEndian32(raw.size() + 1) + raw},
      {"negative chunk length", BigEndian32(17) + BigEndian32(0x80000000u)},
      {"chunk length -1", BigEndian32(17) + BigEndian32(0xFFFFFFFFu)},
      {"payload with a trailing byte", FrameChunks({{17, raw + "x"}})},
      {"payload with trailing garbage", FrameChunks({{17, raw + "xx"}})},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(codec_->Uncompress(c.input, &out)) << c.what;
    testing::ExpectSameDecoding(codec_.get(), c.input, c.what);
  }
  // The same codec object must still decode good input after all the refusals above.
  std::string out;
  ASSERT_TRUE(codec_->Uncompress(good, &out));
  EXPECT_EQ(out, MixedBytes(300000));
}

// UncompressToArray decodes chunk by chunk into one array; framings where
// that needs care give exactly Uncompress's result, bytes and log lines
// (valid or not, whichever way the codec takes them).
TEST_P(ChunkedCodecTest, ToArrayMatchesUncompress) {
  const uint32 n = GetParam().chunk_size;
  const std::string a = MixedBytes(5000, 31), b = RandomBytes(3000, 32);
  const std::string ra = GetParam().raw(a), rb = GetParam().raw(b);
  std::string corrupt_payload = ra;
  // Changes one byte in the middle but not the payload's size, so the framing stays consistent and
  // only the payload itself is damaged.
  corrupt_payload[ra.size() / 2] ^= 0x77;
  const std::string full =
      FrameChunks({{n, GetParam().raw(MixedBytes(n, 33))}});
  // No case states whether it should decode; the two decoding paths only have to agree. In the
  // last one, "garb" is read as the decoded length and "age!" as the payload length, far more than
  // the single byte left.
  const struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"two chunks", FrameChunks({{5000, ra}, {3000, rb}})},
      {"full chunk then short", full + FrameChunks({{3000, rb}})},
      {"declared length above the payload's", FrameChunks({{5001, ra}})},
      {"declared length below the payload's", FrameChunks({{4999, ra}})},
      {"declared length 0", FrameChunks({{0, ra}})},
      {"empty chunk", FrameChunks({{0, ""}})},
      {"declared length over a chunk", FrameChunks({{n + 1, ra}})},
      {"declared length 2^31-1", FrameChunks({{0x7FFFFFFF, ra}})},
      {"corrupt payload", FrameChunks({{5000, corrupt_payload}})},
      {"corrupt payload, then a header cut short",
       FrameChunks({{5000, ra}, {5000, corrupt_payload}}) + BigEndian32(1)},
      {"good chunk, then garbage", FrameChunks({{5000, ra}}) + "garbage!!"},
  };
  for (const Case& c : cases) {
    testing::ExpectSameDecoding(codec_.get(), c.input, c.what);
  }
  // The first case decodes to 5000 + 3000 bytes, so under a bound of 7000 its first chunk fits and
  // the second crosses it.
  testing::ScopedDecodeLimit limit(7000);
  testing::ExpectSameDecoding(codec_.get(), cases[0].input, "over the bound");
}

TEST_P(ChunkedCodecTest, DecodedSizeIsBounded) {
  const std::string input(100000, 'a');
  std::string encoded, out;
  ASSERT_TRUE(codec_->Compress(input, &encoded));
  {
    // The bound is inclusive: exactly 100000 bytes pass here, and a bound of 99999 refuses them
    // below. Each limit sits in its own block because its destructor restores the default bound,
    // not the previous one, so these objects must not be nested.
    testing::ScopedDecodeLimit limit(input.size());
    EXPECT_TRUE(codec_->Uncompress(encoded, &out));
    EXPECT_EQ(out, input);
  }
  {
    testing::ScopedDecodeLimit limit(input.size() - 1);
    EXPECT_FALSE(codec_->Uncompress(encoded, &out));
  }
  // The bound counts the whole output, not one chunk: each full chunk fits,
  // two do not, and eight stop within the bound.
  const uint32 n = GetParam().chunk_size;
  const std::string chunk =
      FrameChunks({{n, GetParam().raw(std::string(n, 'b'))}});
  std::string many;
  for (int i = 0; i < 8; ++i) many += chunk;
  // One and a half chunks; for lzo that is 393216 bytes, between one chunk of 262144 and two of
  // 524288.
  testing::ScopedDecodeLimit limit(n + n / 2);
  testing::ExpectSameDecoding(codec_.get(), chunk + chunk, "two full chunks");
  EXPECT_TRUE(codec_->Uncompress(chunk, &out));
  EXPECT_FALSE(codec_->Uncompress(chunk + chunk, &out));
  EXPECT_FALSE(codec_->Uncompress(many, &out));
  // Only the size is examined after the failure, as the content is then unspecified. It shows that
  // the output did not grow towards all eight chunks.
  EXPECT_LE(out.size(), n + n / 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChunkedCodecTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<ChunkedCodec>& i) {
                           // The name becomes the suffix of the test's name, so it must be unique
                           // in kCodecs and hold only letters, digits or underscores.
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace util
