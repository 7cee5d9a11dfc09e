/*
 * Checks the codec factory, the codec number table and the codecs themselves through the
 * Compression interface, so that most tests run the same steps for each name the factory lists.
 * The first tests settle which names make an object and how codec numbers and flag texts map to
 * names. The later ones encode generated input, decode it with Uncompress or UncompressToArray and
 * compare the bytes, also for damaged input and lowered size bounds. Codec objects are reused
 * across inputs and after failures, so state left over from one call would show in the next.
 */
#include "util/compression/compression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "file/sstable/public/compression_codec.h"
#include "util/compression/codec_test_util.h"
#include "util/compression/gzip_compression.h"
#include "util/compression/lzo_compression.h"
#include "util/compression/snappy_compression.h"
#include "util/compression/zlib_compression.h"

namespace util {
namespace {

using file::Compression_Codec;
using testing::MixedBytes;
using testing::RandomBytes;

// Each instance has the same plain function type, so the case table below can hold one pointer per
// class. The cast looks at the run-time class and gives null for an object of an unrelated class.
template <class T>
bool IsA(Compression* c) {
  return dynamic_cast<T*>(c) != nullptr;
}

TEST(CompressionFactoryTest, KnownNamesMakeTheirClass) {
  struct Case {
    const char* name;
    bool (*is_class)(Compression*);
  } cases[] = {{"snappy", IsA<SnappyCompression>},
               {"zlib", IsA<ZlibCompression>},
               {"lzo", IsA<LzoCompression>},
               {"gzip", IsA<GzipCompression>}};
  for (const Case& c : cases) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(c.name));
    ASSERT_NE(codec, nullptr) << c.name;
    EXPECT_TRUE(c.is_class(codec.get())) << c.name;
  }
}

// The lookup must match the whole name exactly: changed case, a space or newline at either end, or
// a shortened name such as "lz" all give null.
TEST(CompressionFactoryTest, OtherNamesGiveNull) {
  for (const char* name :
       {"none", "", "LZO", "gz", "Snappy", "lzo ", " zlib", "gzip\n", "lz"}) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(name));
    EXPECT_EQ(codec, nullptr) << "'" << name << "'";
  }
  // A name with an embedded zero byte is not "lzo".
  EXPECT_EQ(Compression::GetCompressionAlgorithm(std::string("lzo\0", 4)),
            nullptr);
}

TEST(CompressionFactoryTest, AllAlgorithmsInFactoryOrder) {
  const std::vector<std::string> expected = {"snappy", "zlib", "lzo", "gzip"};
  EXPECT_EQ(Compression::GetAllAlgorithm(), expected);
  // The loop below indexes expected up to g_algo_num, so a larger count has to stop the test
  // before it reads past the four entries.
  ASSERT_EQ(g_algo_num, 4);
  for (int i = 0; i < g_algo_num; ++i) EXPECT_EQ(expected[i], g_algo[i]);
}

// The numbers are written out, so renumbering the enumerators fails here even when the names still
// map correctly.
TEST(CompressionCodecTest, NumbersNamesAndFlagTexts) {
  EXPECT_EQ(Compression_Codec::kLzo, 0);
  EXPECT_EQ(Compression_Codec::kZlib, 1);
  EXPECT_EQ(Compression_Codec::kUnCompress, 2);
  EXPECT_EQ(Compression_Codec::kGzip, 3);
  EXPECT_EQ(Compression_Codec::kSnappy, 4);
  EXPECT_EQ(Compression_Codec::kUnknown, 5);

  // Every codec number but kUnCompress names a codec the factory makes.
  for (int codec = -1; codec <= Compression_Codec::kUnknown + 1; ++codec) {
    const char* name = Compression_Codec::CodecName(codec);
    // The loop runs from -1 to 6, one step outside the enumerators at both ends, and a name is
    // expected just for 0, 1, 3 and 4.
    const bool has_codec = codec >= 0 && codec < Compression_Codec::kUnknown &&
                           codec != Compression_Codec::kUnCompress;
    // Stopping here keeps a missing name from being passed to the factory below.
    ASSERT_EQ(name != nullptr, has_codec) << codec;
    if (!has_codec) continue;
    std::unique_ptr<Compression> c(Compression::GetCompressionAlgorithm(name));
    EXPECT_NE(c, nullptr) << name;
  }
  EXPECT_STREQ(Compression_Codec::CodecName(Compression_Codec::kSnappy),
               "snappy");

  EXPECT_EQ(Compression_Codec::CodecFromFlag("lzo"), Compression_Codec::kLzo);
  EXPECT_EQ(Compression_Codec::CodecFromFlag("zlib"), Compression_Codec::kZlib);
  // CodecFromFlag knows fewer names than the factory: "snappy" and "gzip" are codec names, yet as
  // flag texts they give kUnCompress, just like unknown text. A mistyped flag therefore cannot be
  // told from "none" by the result.
  for (const char* text : {"none", "snappy", "gzip", "", "LZO", "Zlib"}) {
    EXPECT_EQ(Compression_Codec::CodecFromFlag(text),
              Compression_Codec::kUnCompress)
        << text;
  }
}

// The stale text shows that a result replaces the old content of the output instead of being
// appended. The input has an explicit length of 3, so its zero byte and the letter after it are
// part of the test.
TEST(CompressionTest, BaseClassIsIdentity) {
  Compression identity;
  const std::string input("a\0b", 3);
  std::string out = "stale";
  ASSERT_TRUE(identity.Compress(input, &out));
  EXPECT_EQ(out, input);
  out = "stale";
  ASSERT_TRUE(identity.Uncompress(input.data(), input.size(), &out));
  EXPECT_EQ(out, input);
  // At this point out still holds the three bytes decoded above, so an empty input has to clear
  // it.
  ASSERT_TRUE(identity.Compress("", 0, &out));
  EXPECT_EQ(out, "");
}

// Round trips of every codec over the input kinds a table stores. One codec
// object serves all inputs in sequence, so reused scratch buffers are
// exercised as well.
TEST(CompressionRoundTripTest, EveryCodecEveryInputKind) {
  const std::vector<std::string> inputs = {
      "",
      "x",
      "0123456789",
      std::string(1, '\0'),
      MixedBytes(600000),
      RandomBytes(600000),       // incompressible
      std::string(600000, 'z'),  // highly compressible
      MixedBytes(65536, 3),      // a typical data block
      RandomBytes(262145, 5),    // one byte over an lzo chunk
      MixedBytes(218423, 9),     // one byte over a snappy chunk
      MixedBytes(1 << 20, 11),   // many chunks
      MixedBytes(100, 13),       // back to small after large
  };
  for (const std::string& name : Compression::GetAllAlgorithm()) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(name));
    ASSERT_NE(codec, nullptr);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Both strings start with old text for each input, so a codec that appends, or that leaves
      // the output alone when the result is empty, fails.
      std::string encoded = "stale", decoded = "stale";
      ASSERT_TRUE(codec->Compress(inputs[i], &encoded)) << name << " " << i;
      ASSERT_TRUE(codec->Uncompress(encoded, &decoded)) << name << " " << i;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing strings of up to a megabyte.
      EXPECT_TRUE(decoded == inputs[i]) << name << " input " << i;
    }
  }
}

// Both encodings come from the same object, one after the other, so equality also requires that
// encoding the same input twice gives the same bytes, whatever the first call left in the object.
TEST(CompressionRoundTripTest, ConvenienceOverloadsMatchVirtualCalls) {
  const std::string input = MixedBytes(5000);
  for (const std::string& name : Compression::GetAllAlgorithm()) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(name));
    std::string by_string, by_pointer, decoded;
    ASSERT_TRUE(codec->Compress(input, &by_string));
    ASSERT_TRUE(codec->Compress(input.data(), input.size(), &by_pointer));
    EXPECT_EQ(by_string, by_pointer) << name;
    ASSERT_TRUE(codec->Uncompress(by_string, &decoded));
    EXPECT_EQ(decoded, input) << name;
  }
}

// A refused input must not disturb later calls on the same object.
TEST(CompressionRoundTripTest, FailureLeavesCodecUsable) {
  const std::string input = MixedBytes(70000);
  // The test relies on these bytes being no valid encoding for any of the four codecs; a change to
  // either argument has to keep that true.
  const std::string garbage = RandomBytes(1000, 77);
  for (const std::string& name : Compression::GetAllAlgorithm()) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(name));
    std::string encoded, decoded;
    // The good encoding is made before the two refusals and decoded after them, with the same
    // object and output string, so harmful leftovers of a failed call in either would show in the
    // final comparison.
    ASSERT_TRUE(codec->Compress(input, &encoded));
    EXPECT_FALSE(codec->Uncompress(garbage, &decoded)) << name;
    EXPECT_FALSE(
        codec->Uncompress(encoded.substr(0, encoded.size() / 2), &decoded))
        << name;
    ASSERT_TRUE(codec->Uncompress(encoded, &decoded)) << name;
    EXPECT_EQ(decoded, input) << name;
  }
}

// UncompressToArray gives what Uncompress gives, on every codec (and the
// identity base class), for valid encodings of every input kind and for
// inputs that are no valid encoding.
TEST(UncompressToArrayTest, MatchesUncompressOnEveryCodec) {
  const std::vector<std::string> inputs = {
      "",
      "x",
      std::string(1, '\0'),
      MixedBytes(65536, 3),
      RandomBytes(262145, 5),
      std::string(600000, 'z'),
      MixedBytes(1 << 20, 11),
  };
  std::vector<std::unique_ptr<Compression>> codecs;
  // The base class is not in the factory's list, so it is added by hand. As the identity it
  // accepts damaged bytes too, which is why the inputs below are checked for agreement of the two
  // calls and not for failure.
  codecs.emplace_back(new Compression);
  for (const std::string& name : Compression::GetAllAlgorithm()) {
    codecs.emplace_back(Compression::GetCompressionAlgorithm(name));
  }
  for (const auto& codec : codecs) {
    // typeid on a reference to a polymorphic object gives the run-time class. The text of its name
    // depends on the compiler and serves only to label failures.
    const Compression& object = *codec;
    const std::string name = typeid(object).name();
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string encoded;
      ASSERT_TRUE(codec->Compress(inputs[i], &encoded)) << name << " " << i;
      testing::ExpectSameDecoding(codec.get(), encoded,
                                  name + " input " + std::to_string(i));
      // ExpectSameDecoding is not given the original input, so this separate decode checks that
      // the array holds the right bytes.
      std::unique_ptr<char[]> array;
      uint64 size = 0;
      ASSERT_TRUE(codec->UncompressToArray(encoded.data(), encoded.size(),
                                           &array, &size));
      EXPECT_TRUE(std::string(array.get(), size) == inputs[i]) << name << i;
      // Cut short and garbled encodings.
      testing::ExpectSameDecoding(codec.get(),
                                  encoded.substr(0, encoded.size() / 2),
                                  name + " half of input " + std::to_string(i));
      std::string garbled = encoded;
      // Changes bytes 40, 137, 234 and so on; XOR with a nonzero value alters each byte it
      // touches. Encodings of 40 bytes or fewer stay as they were.
      for (size_t j = 40; j < garbled.size(); j += 97) garbled[j] ^= 0x5A;
      testing::ExpectSameDecoding(codec.get(), garbled,
                                  name + " garbled input " + std::to_string(i));
    }
    testing::ExpectSameDecoding(codec.get(), RandomBytes(1000, 77),
                                name + " random bytes");
  }
}

// The decoded-size bound applies to UncompressToArray as to Uncompress.
TEST(UncompressToArrayTest, DecodedSizeIsBounded) {
  const std::string input = MixedBytes(100000, 21);
  for (const std::string& name : Compression::GetAllAlgorithm()) {
    std::unique_ptr<Compression> codec(
        Compression::GetCompressionAlgorithm(name));
    std::string encoded;
    ASSERT_TRUE(codec->Compress(input, &encoded));
    // The bound is inclusive: for 100000 bytes of input a limit of 100000 succeeds, while 99999
    // and 1000 fail. The braced list needs a single element type, hence the explicit uint64 on the
    // literal.
    for (uint64 limit : {input.size(), input.size() - 1, uint64{1000}}) {
      testing::ScopedDecodeLimit scoped(limit);
      testing::ExpectSameDecoding(codec.get(), encoded,
                                  name + " limit " + std::to_string(limit));
      std::unique_ptr<char[]> array;
      uint64 size = 0;
      // Agreement would also hold if both calls ignored the limit, so the result itself is checked
      // against it.
      EXPECT_EQ(codec->UncompressToArray(encoded.data(), encoded.size(), &array,
                                         &size),
                limit >= input.size())
          << name << " " << limit;
    }
  }
}

}  // namespace
}  // namespace util
