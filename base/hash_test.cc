/*
 * Pins the hash functions to fixed values and checks that their overloads agree, so a change in
 * any covered result shows up as a failure. Tables list inputs with expected hashes, and explicit
 * lengths keep zero bytes in the data. The content hash cases work differently: the HTML goes
 * through ContentHash, the text expected to count goes through FNV128, and both digests are
 * compared as ContentHashToString output. They therefore rely on FNV128, which has vectors of its
 * own. The tests share only constants and helpers and need no order.
 */
#include "base/hash.h"

#include <cstring>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Serves both as the result expected when parsing overflows and as the value that fills all
// sixteen hex digits.
const uint64 kMax64 = std::numeric_limits<uint64>::max();

// Bytes with zeros, high bits and both letter cases, cut to every length.
const char kMixed[] =
    "\x61\x00\xe4\xff\x80\x01\x7f\x00\x9c\x00\x33\xfe\xd1\x00\x05\x41";

TEST(FingerprintTest, PublishedValues) {
  EXPECT_EQ(0x99a8839e1b64d270ULL, Fingerprint(""));
  EXPECT_EQ(0x1260fe2f10cf49e1ULL, Fingerprint("a"));
  EXPECT_EQ(0x8b519f0003f6a3efULL, Fingerprint("abc"));
  EXPECT_EQ(0x9dc30445190c26bfULL, Fingerprint("hello world"));
  EXPECT_EQ(0xed5875ebU, Fingerprint32("abc"));
  EXPECT_EQ(0x2e635618U, Fingerprint32("hello world"));
  // The pointer forms and the explicit seed agree with the piece forms.
  EXPECT_EQ(Fingerprint("abc"), Fingerprint("abc", 3));
  // Ties the default seed of the 64-bit fingerprint to 19820125; the 32-bit check below does the
  // same for its own form.
  EXPECT_EQ(Fingerprint("abc"), MurmurHash64A(std::string("abc"), 19820125));
  EXPECT_EQ(Fingerprint32("abc"), Fingerprint32("abc", 3));
  EXPECT_EQ(Fingerprint32("abc"), MurmurHash32A(std::string("abc"), 19820125));
}

// Every tail length 0..7 past zero, one and two whole blocks, over bytes
// that include zeros and values >= 0x80 (which must not sign-extend).
// Expected values come from an independent big-integer implementation.
TEST(FingerprintTest, EveryTailLengthWithZeroAndHighBytes) {
  // kMixed has a zero at index 1, so each row needs its length. Row 1 covers just 0x61, which is
  // "a", and repeats the value expected for "a" above; row 0 repeats the one for the empty string.
  const struct {
    int len;
    uint64 fp64;
    uint32 fp32;
  } cases[] = {
      {0, 0x99a8839e1b64d270ULL, 0x8279ef37},
      {1, 0x1260fe2f10cf49e1ULL, 0x273559d5},
      {2, 0xf6b2a32e7884ddc4ULL, 0xd9085d85},
      {3, 0xbb5c64bb107a9f7eULL, 0x9827c048},
      {4, 0xf7da1502c42ed6d3ULL, 0x1d460fbe},
      {5, 0x2d24b5dc6c96f1bdULL, 0x9478aa61},
      {6, 0x32b97b2f9fbead90ULL, 0xc8bf6b01},
      {7, 0xe9f9e9bfb9eda393ULL, 0x40674419},
      {8, 0x4a2233f393e5c42cULL, 0x5c5dd699},
      {9, 0x8d9bae48aac7cabfULL, 0x647eb00c},
      {10, 0xd86b59bedb95756bULL, 0x8d5562a2},
      {11, 0x7a1eec07e62b9458ULL, 0x3ecd3a0d},
      {12, 0x8ee29515c2b51a4fULL, 0x8545823d},
      {13, 0xd1d39b276f82b00fULL, 0xa8980706},
      {14, 0xb809f43157b4a65dULL, 0xc18c7ef1},
      {15, 0xc32448458b22c95dULL, 0xa189849d},
      {16, 0x61c08ec056505bcbULL, 0x7d1adad0},
  };
  // Pointer and piece forms must agree for every length; the streamed length tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.fp64, Fingerprint(kMixed, c.len)) << c.len;
    EXPECT_EQ(c.fp64, Fingerprint(StringPiece(kMixed, c.len))) << c.len;
    EXPECT_EQ(c.fp32, Fingerprint32(kMixed, c.len)) << c.len;
  }
}

TEST(FingerprintTest, ZeroBytesAreHashed) {
  // The length 2 takes in the written zero, so a hash that stopped at a terminator would give
  // equal values here.
  EXPECT_NE(Fingerprint("a"), Fingerprint(StringPiece("a\0", 2)));
  EXPECT_NE(Fingerprint(StringPiece("\0", 1)), Fingerprint(""));
  EXPECT_NE(Fingerprint32("a"), Fingerprint32(StringPiece("a\0", 2)));
}

// MurmurHash3_x86_32 reference vectors published with the algorithm's
// verification suite.
TEST(MurmurHash3Test, ReferenceVectors) {
  // Some rows meet in the same state. The empty input with seed 1 and one zero byte with seed 0
  // both reach the final mix with state 1, since the length is xored in, and so share 0x514e28b7.
  const struct {
    const char* data;
    int len;
    uint32 seed;
    uint32 hash;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 0, 1, 0x514e28b7},
      {"", 0, 0xffffffff, 0x81f16f39},
      {"\xff\xff\xff\xff", 4, 0, 0x76293b50},
      {"\x21\x43\x65\x87", 4, 0, 0xf55b516b},
      {"\x21\x43\x65\x87", 4, 0x5082edee, 0x2362f9de},
      {"\x21\x43\x65", 3, 0, 0x7e4a8634},
      {"\x21\x43", 2, 0, 0xa0f7b07a},
      {"\x21", 1, 0, 0x72661cf4},
      {"\0\0\0\0", 4, 0, 0x2362f9de},
      {"\0\0\0", 3, 0, 0x85f0b427},
      {"\0\0", 2, 0, 0x30f4c306},
      {"\0", 1, 0, 0x514e28b7},
      {"Hello, world!", 13, 0x9747b28c, 0x24884cba},
      {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c,
       0x2fa826cd},
      {"aaaa", 4, 0x9747b28c, 0x5a97808a},
      {"aaa", 3, 0x9747b28c, 0x283e0130},
      {"aa", 2, 0x9747b28c, 0x5d211726},
      {"a", 1, 0x9747b28c, 0x7fa09ea6},
      {"abcd", 4, 0x9747b28c, 0xf0478627},
      {"abc", 3, 0x9747b28c, 0xc84a62dd},
      {"ab", 2, 0x9747b28c, 0x74875592},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, MurmurHash3_32(c.data, c.len, c.seed))
        << c.len << " " << c.seed;
    // Building the string from pointer and length keeps the zero bytes that a plain C string
    // conversion would cut off.
    EXPECT_EQ(c.hash, MurmurHash3_32(std::string(c.data, c.len), c.seed));
  }
}

// FNV-1 reference vectors of the FNV test suite.
TEST(FnvTest, Fnv1ReferenceVectors) {
  // With no input no byte is mixed in, so the result is the offset basis itself.
  EXPECT_EQ(0x811c9dc5U, FNV32(""));
  EXPECT_EQ(0x050c5d7eU, FNV32("a"));
  EXPECT_EQ(0x31f0b262U, FNV32("foobar"));
  EXPECT_EQ(0xcbf29ce484222325ULL, FNV64(""));
  EXPECT_EQ(0xaf63bd4c8601b7beULL, FNV64("a"));
  EXPECT_EQ(0x340d8765a4dda9c2ULL, FNV64("foobar"));
  // Length 6 leaves out the exclamation mark, which shows that the given length decides and not
  // the terminator.
  EXPECT_EQ(FNV64("foobar"), FNV64("foobar!", 6));
  EXPECT_NE(FNV32(std::string("a\0", 2)), FNV32("a"));
}

TEST(FnvTest, Fnv1a128) {
  // The empty row is the same 128-bit basis that ContentHash starts from, split into its low and
  // high word.
  const struct {
    std::string data;
    uint64 lo, hi;
  } cases[] = {
      {"", 0x62b821756295c58dULL, 0x6c62272e07bb0142ULL},
      // The FNV test suite's value for "a".
      {"a", 0x78912b704e4a8964ULL, 0xd228cb696f1a8cafULL},
      // A byte >= 0x80 is taken unsigned.
      {"\xe4", 0x78912b704e49e833ULL, 0xd228cb68ec1a8cafULL},
      {"foobar", 0x6f0d3597ba446f18ULL, 0x343e1662793c64bfULL},
      {std::string(kMixed, 16), 0xf5396047326d5497ULL, 0xea27f08663c9653eULL},
  };
  for (const auto& c : cases) {
    // Filled with values that match no expected word, so a digest left unwritten fails the checks.
    uint64 digest[2] = {1, 2};
    FNV128(c.data.data(), static_cast<int>(c.data.size()), digest);
    EXPECT_EQ(c.lo, digest[0]) << c.data;
    EXPECT_EQ(c.hi, digest[1]) << c.data;
  }
}

TEST(FnvTest, Fnv128RejectsBadArguments) {
  // Both words must survive the rejected calls. The call with a null digest leaves nothing to
  // inspect, so only its message on standard error proves the rejection.
  uint64 digest[2] = {1, 2};
  testing::internal::CaptureStderr();
  FNV128(nullptr, 1, digest);
  FNV128("a", -1, digest);
  FNV128("a", 1, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1U, digest[0]);
  EXPECT_EQ(2U, digest[1]);
  size_t lines = 0;
  // Counts the matches; the ++p moves past the start of the last match, without which find would
  // return the same place forever.
  for (size_t p = 0; (p = err.find("Invalid parameter! fnv128 returned.", p)) !=
                     std::string::npos;
       ++p) {
    ++lines;
  }
  EXPECT_EQ(3U, lines);
}

TEST(FingerprintTextTest, FixedWidthHex) {
  EXPECT_EQ("00000000000000ab", FingerprintToString(0xab));
  EXPECT_EQ("00000000000000AB", FingerprintToUpperString(0xab));
  EXPECT_EQ("0000000000000000", FingerprintToString(0));
  EXPECT_EQ("ffffffffffffffff", FingerprintToString(kMax64));
  // The old content must be replaced, not appended to.
  std::string out = "old";
  FingerprintToString(0x8b519f0003f6a3efULL, &out);
  EXPECT_EQ("8b519f0003f6a3ef", out);
  FingerprintToUpperString(0x8b519f0003f6a3efULL, &out);
  EXPECT_EQ("8B519F0003F6A3EF", out);
}

TEST(FingerprintTextTest, StringToFingerprintFollowsStrtoul) {
  // Parsing is base 16 and stops at the first character that is no hex digit: "100xyz" gives
  // 0x100, which is 256. A minus sign negates modulo 2^64, so "-2" gives kMax64 - 1, while too
  // many digits give kMax64 with either sign. The last literal is split because "\02" would be
  // read as a single octal escape.
  const struct {
    std::string text;
    uint64 value;
  } cases[] = {
      {"00000000000000ab", 171},
      {"00000000000000AB", 171},
      {"xyz", 0},
      {"", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {" \ta", 10},
      {"+ff", 255},
      {"-1", kMax64},
      {"-2", kMax64 - 1},
      {"100xyz", 256},
      {"ffffffffffffffff", kMax64},
      {"10000000000000000", kMax64},
      {"123456789abcdef0123", kMax64},
      {"-10000000000000000", kMax64},
      {std::string("1\0"
                   "2",
                   3),
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, StringToFingerprint(c.text)) << "'" << c.text << "'";
  }
}

TEST(FingerprintTextTest, RoundTrip) {
  uint64 v = 1;
  // The unsigned product wraps modulo 2^64, giving a fixed spread of values that repeats on every
  // run. The first one, 1, also covers leading zeros.
  for (int i = 0; i < 200;
       ++i, v = v * 6364136223846793005ULL + 1442695040888963407ULL) {
    EXPECT_EQ(v, StringToFingerprint(FingerprintToString(v)));
    EXPECT_EQ(v, StringToFingerprint(FingerprintToUpperString(v)));
  }
  EXPECT_EQ(kMax64, StringToFingerprint(FingerprintToString(kMax64)));
}

// Digest of the FNV-1a state over `visible`, as ContentHash should give.
std::string Fnv128Text(const std::string& visible) {
  uint64 digest[2];
  FNV128(visible.data(), static_cast<int>(visible.size()), digest);
  std::string out;
  ContentHashToString(digest, &out);
  return out;
}

// Ends in the same text form as Fnv128Text, so the two strings differ only when the digests do.
std::string ContentHashText(const std::string& html) {
  uint64 digest[2];
  ContentHash(html.data(), static_cast<int>(html.size()), digest);
  std::string out;
  ContentHashToString(digest, &out);
  return out;
}

TEST(ContentHashTest, HashesOnlyVisibleContent) {
  // Digits are dropped in plain text but kept in titles, scripts and quoted href or src values:
  // "abc 123 def" gives "abcdef", yet "Page 2" gives "Page2". An attribute counts only after a
  // space or newline, so xhref is ignored. "scripts" is not taken for script because another name
  // character follows, and it is handled as an ordinary tag.
  const struct {
    std::string html;
    std::string visible;
  } cases[] = {
      {"", ""},
      {"Hello world", "Helloworld"},
      {"<b>Hello</b>\r\n\t world", "Helloworld"},
      {"abc 123 def", "abcdef"},
      {"<TITLE>Page 2</title>x", "Page2x"},
      {"<script>var a=1;</SCRIPT>z", "vara=1;z"},
      {"<style>p{color:red}</style>text", "text"},
      {"<a href=\"u/1\">go</a>", "u/1go"},
      {"<a href=\"x y\">t</a>", "xyt"},
      {"<img src='a\tb\r\nc'>", "abc"},
      {"<img\nSRC='p.png'>", "p.png"},
      {"<a xhref=\"u\">go</a>", "go"},
      {"<meta name=\"k\" content=\"v/w\">t", "name=kcontent=vwt"},
      {"<scripts>x</scripts>y", "xy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv128Text(c.visible), ContentHashText(c.html)) << c.html;
  }
}

TEST(ContentHashTest, TextFormIsLowWordFirst) {
  // The small first word shows both the word order and that each word is padded to sixteen digits.
  const uint64 digest[2] = {0xab, 0x0123456789abcdefULL};
  std::string out;
  ContentHashToString(digest, &out);
  EXPECT_EQ("00000000000000ab0123456789abcdef", out);
}

}  // namespace
}  // namespace base
