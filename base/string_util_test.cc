/*
 * Checks the string functions mostly through tables of inputs and expected results, with the input
 * of a failing row printed in most loops. The rows lean towards edges: buffer sizes, integer
 * limits, empty strings, embedded zero bytes and bytes above 0x7f. Tests of output parameters
 * start from a recognisable old value, which shows whether the call appended, overwrote or left it
 * alone. The formatting failures are checked by their captured WARNING text as well.
 */
#include "base/string_util.h"

#include <climits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(StringPrintfTest, FormatsAndAppends) {
  EXPECT_EQ("a1-b", StringPrintf("a%d-%s", 1, "b"));
  EXPECT_EQ("", StringPrintf("%s", ""));
  std::string s = "x";
  StringAppendF(&s, "%03d", 7);
  EXPECT_EQ("x007", s);
  // The old "x007" must be gone: this variant clears the string before formatting.
  EXPECT_EQ("y", SStringPrintf(&s, "%c", 'y'));
  EXPECT_EQ("y", s);
}

// Outputs around the 1024-byte first buffer take the growth path.
TEST(StringPrintfTest, LongOutputsGrowTheBuffer) {
  // The '|' makes the output n + 1 bytes long: 1022 gives 1023, the longest that fits the first
  // buffer with its terminator, and 1023 is the first to need the heap.
  for (size_t n : {1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    std::string arg(n, 'q');
    // An off-centre or repeated chunk would go unnoticed in a run of one letter; the marker
    // exposes it.
    arg[n / 2] = 'm';
    std::string s = "pre";
    StringAppendF(&s, "%s|", arg.c_str());
    EXPECT_EQ("pre" + arg + "|", s) << n;
  }
}

TEST(StringPrintfTest, OversizeOutputAppendsNothingAndWarns) {
  std::string s = "keep";
  testing::internal::CaptureStderr();
  // '*' takes the width from the arguments, so the padded output would be 41943040 bytes, above
  // the 33554432-byte cap.
  StringAppendF(&s, "%*d", 40 * 1024 * 1024, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("keep", s);
  EXPECT_NE(std::string::npos,
            err.find("Unable to printf the requested string due to size."));
}

TEST(StringPrintfTest, FormattingErrorAppendsNothingAndWarns) {
  // An unpaired surrogate cannot be converted in the C locale (EILSEQ).
  const wchar_t bad[] = {0xD800, 0};
  std::string s = "keep";
  testing::internal::CaptureStderr();
  // The conversion fails with an errno other than EOVERFLOW, so StringAppendV gives up without
  // trying larger buffers.
  StringAppendF(&s, "%ls", bad);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("keep", s);
  EXPECT_NE(std::string::npos,
            err.find("Unable to printf the requested string due to error."));
}

TEST(IntBytesTest, ThirtyTwoBitRoundTripAndLayout) {
  struct Case {
    int value;
    // Four bytes plus the literal's own terminator, which the comparison below leaves out.
    const char bytes[5];
  } cases[] = {
      {0, "\x00\x00\x00\x00"},          {1, "\x00\x00\x00\x01"},
      {256, "\x00\x00\x01\x00"},        {-1, "\xff\xff\xff\xff"},
      {INT_MAX, "\x7f\xff\xff\xff"},    {INT_MIN, "\x80\x00\x00\x00"},
      {0x12345678, "\x12\x34\x56\x78"},
  };
  for (const Case& c : cases) {
    const std::string bytes = IntToBytes(c.value);
    // The length is given because most expected values contain zero bytes, where a C-string
    // constructor would stop.
    EXPECT_EQ(std::string(c.bytes, 4), bytes) << c.value;
    const char* cursor = bytes.data();
    EXPECT_EQ(c.value, BytesToInt(&cursor));
    EXPECT_EQ(bytes.data() + 4, cursor);
  }
}

TEST(IntBytesTest, SixtyFourBitRoundTripAndLayout) {
  // The row 0x80LL << 24 is 0x80000000: if a 32-bit step sign-extended it, the upper four bytes
  // would become ff.
  struct Case {
    int64 value;
    const char bytes[9];
  } cases[] = {
      {0, "\x00\x00\x00\x00\x00\x00\x00\x00"},
      {1, "\x00\x00\x00\x00\x00\x00\x00\x01"},
      {-1, "\xff\xff\xff\xff\xff\xff\xff\xff"},
      {INT64_MIN, "\x80\x00\x00\x00\x00\x00\x00\x00"},
      {0x0102030405060708LL, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {0x80LL << 24, "\x00\x00\x00\x00\x80\x00\x00\x00"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Int64ToBytes(c.value);
    EXPECT_EQ(std::string(c.bytes, 8), bytes) << c.value;
    const char* cursor = bytes.data();
    EXPECT_EQ(c.value, BytesToInt64(&cursor));
    EXPECT_EQ(bytes.data() + 8, cursor);
  }
}

TEST(IntBytesTest, ReaderAdvancesThroughConsecutiveValues) {
  // 4 + 8 + 4 = 16 bytes with no tags between them, so the reads must repeat the order and widths
  // of the writes.
  const std::string buf = IntToBytes(7) + Int64ToBytes(-8) + IntToBytes(9);
  const char* cursor = buf.data();
  EXPECT_EQ(7, BytesToInt(&cursor));
  EXPECT_EQ(-8, BytesToInt64(&cursor));
  EXPECT_EQ(9, BytesToInt(&cursor));
  EXPECT_EQ(buf.data() + buf.size(), cursor);
}

// The minimum values have no positive counterpart in their type, so a conversion that negated
// first would overflow on them.
TEST(IntToStringTest, Decimal) {
  EXPECT_EQ("0", IntToString(0));
  EXPECT_EQ("-2147483648", IntToString(INT_MIN));
  EXPECT_EQ("2147483647", IntToString(INT_MAX));
  EXPECT_EQ("-9223372036854775808", Int64ToString(INT64_MIN));
  EXPECT_EQ("1234567890123", Int64ToString(1234567890123LL));
}

TEST(StringToIntTest, StrictParse) {
  // value is the expected *output for failing rows too: the number parsed so far, or the nearest
  // int limit. In the last row the literal is split after \0, since "\02" would be read as one
  // octal escape.
  struct Case {
    std::string input;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},
      {"-12", true, -12},
      {"+7", true, 7},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"007", true, 7},
      {"", false, 0},
      {" 1", false, 1},
      {"\t1", false, 1},
      {"1 ", false, 1},
      {"12a", false, 12},
      {"a", false, 0},
      {"-", false, 0},
      {"2147483648", false, INT_MAX},
      {"-2147483649", false, INT_MIN},
      {"99999999999999999999", false, INT_MAX},
      {std::string("1\0"
                   "2",
                   3),
       false, 1},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a call that failed without writing *output would be noticed.
    int out = 12345;
    EXPECT_EQ(c.ok, StringToInt(c.input, &out)) << "'" << c.input << "'";
    EXPECT_EQ(c.value, out) << "'" << c.input << "'";
  }
}

TEST(StringToIntTest, LeavesErrnoAlone) {
  // The input is out of int range, which sets ERANGE inside the call; the earlier value must be
  // back afterwards.
  errno = EBADF;
  int out;
  EXPECT_FALSE(StringToInt("9999999999", &out));
  EXPECT_EQ(EBADF, errno);
}

TEST(TrimWhitespaceASCIITest, Table) {
  // White-space-only rows return the ends asked for, not the ends found, and an empty input
  // returns TRIM_NONE. Byte 0xa0 is a space in some 8-bit character sets but not in ASCII, so it
  // stays.
  struct Case {
    std::string input;
    TrimPositions positions;
    std::string output;
    TrimPositions result;
  } cases[] = {
      {"", TRIM_ALL, "", TRIM_NONE},
      {" \t\n\v\f\r", TRIM_ALL, "", TRIM_ALL},
      {"   ", TRIM_LEADING, "", TRIM_LEADING},
      {"   ", TRIM_TRAILING, "", TRIM_TRAILING},
      {"   ", TRIM_NONE, "   ", TRIM_NONE},
      {"a", TRIM_ALL, "a", TRIM_NONE},
      {" a b ", TRIM_ALL, "a b", TRIM_ALL},
      {" a b ", TRIM_LEADING, "a b ", TRIM_LEADING},
      {" a b ", TRIM_TRAILING, " a b", TRIM_TRAILING},
      {"a \n", TRIM_ALL, "a", TRIM_TRAILING},
      {"\ra", TRIM_ALL, "a", TRIM_LEADING},
      {"\xa0x\xa0", TRIM_ALL, "\xa0x\xa0", TRIM_NONE},
  };
  for (const Case& c : cases) {
    std::string out = "garbage";
    EXPECT_EQ(c.result, TrimWhitespaceASCII(c.input, c.positions, &out))
        << "'" << c.input << "'";
    EXPECT_EQ(c.output, out) << "'" << c.input << "'";
    // With one string as input and output, trimming takes the erase path instead of assign, and
    // both must agree.
    std::string in_place = c.input;
    TrimWhitespaceASCII(in_place, c.positions, &in_place);
    EXPECT_EQ(c.output, in_place) << "'" << c.input << "'";
  }
}

TEST(SplitStringTest, Table) {
  // The number of pieces follows from the separators alone, before trimming: "a||b" keeps its
  // empty middle piece and "   " gives one empty piece.
  struct Case {
    std::string input;
    char c;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", ',', {""}},           {",x,", ',', {"", "x", ""}},
      {"a, b", ',', {"a", "b"}}, {" a ,\tb\t, c d ", ',', {"a", "b", "c d"}},
      {"abc", ',', {"abc"}},     {"a||b", '|', {"a", "", "b"}},
      {"   ", ',', {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> r;
    SplitString(c.input, c.c, &r);
    EXPECT_EQ(c.pieces, r) << "'" << c.input << "'";
  }
}

TEST(SplitStringTest, AppendsToExistingPieces) {
  std::vector<std::string> r = {"old"};
  SplitString("a,b", ',', &r);
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<std::string>{"old", "a", "b"}), r);
}

TEST(PrefixSuffixTest, Table) {
  // '[' and '{' are 32 apart, just like a letter's two cases, so the last row fails a comparison
  // that merely ignores that bit. The row with zero bytes differs after the zero, so the
  // comparison has to read past it.
  struct Case {
    std::string str, search;
    bool sensitive;
    bool starts, ends;
  } cases[] = {
      {"hello", "", true, true, true},
      {"", "", false, true, true},
      {"", "a", true, false, false},
      {"hello", "he", true, true, false},
      {"hello", "HE", true, false, false},
      {"hello", "HE", false, true, false},
      {"hello", "LO", false, false, true},
      {"hello", "lo", true, false, true},
      {"hello", "hello!", false, false, false},
      {"hello", "hello", true, true, true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false, false, false},
      {"[x]", "{X}", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.starts, StartsWithASCII(c.str, c.search, c.sensitive))
        << c.str << " / " << c.search;
    EXPECT_EQ(c.ends, EndsWith(c.str, c.search, c.sensitive))
        << c.str << " / " << c.search;
  }
}

TEST(LowerCaseEqualsASCIITest, Table) {
  EXPECT_TRUE(LowerCaseEqualsASCII("GzIp", "gzip"));
  EXPECT_TRUE(LowerCaseEqualsASCII("", ""));
  EXPECT_FALSE(LowerCaseEqualsASCII("gzip", "gzi"));
  EXPECT_FALSE(LowerCaseEqualsASCII("gzi", "gzip"));
  // Just the first argument is lower-cased, so capitals in the second cannot match.
  EXPECT_FALSE(LowerCaseEqualsASCII("gzip", "GZIP"));
  // The zero byte in the string must not pass for the end of "a": the lengths are 2 and 1.
  EXPECT_FALSE(LowerCaseEqualsASCII(std::string("a\0", 2), "a"));
}

TEST(ReplaceSubstringsAfterOffsetTest, Table) {
  // "aa" with "a" to "aa" gives four letters, not an endless expansion, because inserted text is
  // not searched. Offset 1 skips the slash at 0, and offset 4 equals the length of "/a/b", so
  // nothing changes.
  struct Case {
    std::string str;
    size_t offset;
    std::string find, replace, expected;
  } cases[] = {
      {"/a/b", 0, "/", "_", "_a_b"},
      {"aa", 0, "a", "aa", "aaaa"},
      {"/a/b", 1, "/", "_", "/a_b"},
      {"/a/b", 4, "/", "_", "/a/b"},
      {"/a/b", 100, "/", "_", "/a/b"},
      {"/a/b", std::string::npos, "/", "_", "/a/b"},
      {"abcabc", 0, "bc", "", "aa"},
      {"aaa", 0, "aa", "b", "ba"},
      {"xyz", 0, "q", "r", "xyz"},
      {"", 0, "a", "b", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.str;
    ReplaceSubstringsAfterOffset(&s, c.offset, c.find, c.replace);
    EXPECT_EQ(c.expected, s) << c.str << " " << c.offset;
  }
}

TEST(ReplaceSubstringsAfterOffsetDeathTest, EmptyPatternIsFatal) {
  std::string s = "abc";
  // Offset 0 lies inside "abc", so the call gets past the offset test and reaches the CHECK.
  EXPECT_DEATH(ReplaceSubstringsAfterOffset(&s, 0, "", "x"),
               "Check failed: !find_this.empty\\(\\). ");
}

}  // namespace
