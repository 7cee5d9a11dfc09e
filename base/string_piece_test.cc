/*
 * Checks viewing, ordering and prefix handling, largely with bytes that C-string code or signed
 * comparison would get wrong: embedded zeros and values from 0x80 up.
 */
#include "base/string_piece.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringPieceTest, ViewsBytesIncludingZeros) {
  // The explicit length keeps the zero; built from the literal alone, the string would end after
  // 'a'.
  const std::string s("a\0b", 3);
  StringPiece p(s);
  EXPECT_EQ(3U, p.size());
  EXPECT_EQ(s.data(), p.data());
  EXPECT_EQ(s, p.ToString());
  EXPECT_EQ(s, p.as_string());
  EXPECT_EQ(1U, StringPiece("a").size());
  EXPECT_TRUE(StringPiece(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(StringPiece().empty());
  std::ostringstream out;
  out << p;
  EXPECT_EQ(s, out.str());
}

// Unsigned byte order with a proper prefix first, as keys are ordered.
TEST(StringPieceTest, CompareIsUnsignedBytewise) {
  // The row "\x7f" against "\x80" tells the two byte orders apart: as a signed char 0x80 is -128
  // and would sort first.
  const struct {
    std::string a, b;
    int sign;
  } cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "ab", -1},
      {"ab", "b", -1},
      {"\x7f", "\x80", -1},
      {"\xff", "\x01", 1},
      {std::string("a\0", 2), "a", 1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {"same", "same", 0},
  };
  for (const auto& c : cases) {
    const int r = StringPiece(c.a).compare(StringPiece(c.b));
    // memcmp promises just a sign, so r is reduced to -1, 0 or 1: r = -57 gives 0 - 1 = -1.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
    EXPECT_EQ(c.sign < 0, StringPiece(c.a) < StringPiece(c.b));
    EXPECT_EQ(c.sign == 0, StringPiece(c.a) == StringPiece(c.b));
    EXPECT_EQ(c.sign != 0, StringPiece(c.a) != StringPiece(c.b));
  }
}

TEST(StringPieceTest, StartsWithAndRemovePrefix) {
  StringPiece p("hfile.LASTKEY");
  EXPECT_TRUE(p.starts_with("hfile."));
  EXPECT_TRUE(p.starts_with(""));
  EXPECT_FALSE(p.starts_with("hfile.LASTKEYS"));
  EXPECT_FALSE(StringPiece().starts_with("a"));
  // Drops the 6 bytes of "hfile." and leaves 7 of the 13.
  p.remove_prefix(6);
  EXPECT_EQ(StringPiece("LASTKEY"), p);
  EXPECT_EQ('L', p[0]);
  p.clear();
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace base
