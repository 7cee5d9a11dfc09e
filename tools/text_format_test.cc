/*
 * Checks the escaped and hex forms in both directions, and the splitting of table lines built on
 * them. Exact expected strings sit beside round trips, because a round trip alone would miss an
 * encoder and a decoder that are wrong in the same way. The malformed inputs cover escapes and hex
 * text cut short as well as wrong characters.
 */
#include "tools/text_format.h"

#include <string>

#include "gtest/gtest.h"

namespace sstable_tool {
namespace {

std::string Escape(const std::string& bytes) {
  std::string out;
  AppendEscaped(bytes, &out);
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  AppendHex(bytes, &out);
  return out;
}

TEST(TextFormatTest, EscapesExactly) {
  struct Case {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"quote\" and 'x' ~", "quote\" and 'x' ~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, Escape(c.bytes));
    std::string back, error;
    ASSERT_TRUE(Unescape(c.escaped, &back, &error)) << error;
    EXPECT_EQ(c.bytes, back);
  }
}

TEST(TextFormatTest, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string back, error;
  const std::string escaped = Escape(all);
  // A raw TAB or newline in the output would break the line format, which uses them as separators.
  EXPECT_EQ(std::string::npos, escaped.find('\t'));
  EXPECT_EQ(std::string::npos, escaped.find('\n'));
  ASSERT_TRUE(Unescape(escaped, &back, &error));
  EXPECT_EQ(all, back);
  ASSERT_TRUE(DecodeHex(Hex(all), &back, &error));
  EXPECT_EQ(all, back);
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ("00017f80ff", Hex(std::string("\0\x01\x7f\x80\xff", 5)));
}

TEST(TextFormatTest, UnescapeAcceptsUpperCaseHex) {
  std::string out, error;
  ASSERT_TRUE(Unescape("\\xAB\\xcd", &out, &error));
  EXPECT_EQ("\xab\xcd", out);
  ASSERT_TRUE(DecodeHex("ABcd", &out, &error));
  EXPECT_EQ("\xab\xcd", out);
}

TEST(TextFormatTest, RejectsMalformedInput) {
  // Covers a lone or trailing backslash, an unknown letter, and \x with no digit, one digit or a
  // wrong first digit.
  const char* bad_escaped[] = {"\\",   "ab\\",  "\\q", "\\x",
                               "\\x4", "\\xg0", "\\x0"};
  for (const char* text : bad_escaped) {
    std::string out, error;
    EXPECT_FALSE(Unescape(text, &out, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  const char* bad_hex[] = {"0", "abc", "zz", "0g"};
  for (const char* text : bad_hex) {
    std::string out, error;
    EXPECT_FALSE(DecodeHex(text, &out, &error)) << text;
  }
}

TEST(TextFormatTest, ParsesEntryLines) {
  std::string key, value, error;
  ASSERT_TRUE(
      ParseEntryLine("k\\x00ey\tva\\tl\tue", false, &key, &value, &error));
  // The decoder takes exactly two digits after \x, so the following "e" stays a letter of the key
  // although it is a hex digit too.
  EXPECT_EQ(std::string("k\0ey", 4), key);
  EXPECT_EQ("va\tl\tue", value);  // only the first raw TAB splits
  // A lone TAB is a valid line whose key and value are both empty.
  ASSERT_TRUE(ParseEntryLine("\t", false, &key, &value, &error));
  EXPECT_EQ("", key);
  EXPECT_EQ("", value);
  ASSERT_TRUE(ParseEntryLine("6b00\t", true, &key, &value, &error));
  EXPECT_EQ(std::string("k\0", 2), key);
  EXPECT_EQ("", value);
  EXPECT_FALSE(ParseEntryLine("no tab here", false, &key, &value, &error));
  EXPECT_FALSE(ParseEntryLine("bad\\q\tv", false, &key, &value, &error));
  // The message must say which half failed, so the prefix is checked for the key here and for the
  // value below.
  EXPECT_NE(std::string::npos, error.find("key"));
  EXPECT_FALSE(ParseEntryLine("k\tv\\", false, &key, &value, &error));
  EXPECT_NE(std::string::npos, error.find("value"));
  // The key "6" has an odd number of digits, although the value "00" would decode.
  EXPECT_FALSE(ParseEntryLine("6\t00", true, &key, &value, &error));
}

}  // namespace
}  // namespace sstable_tool
