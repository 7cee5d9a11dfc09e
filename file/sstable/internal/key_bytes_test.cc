// The key-byte helpers against a model: std::string's comparison, which is
// unsigned byte-wise with a proper prefix first.

#include "file/sstable/internal/key_bytes.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Keys that differ in the first, a middle and the last of 8 or 16 bytes, by
// high bytes, by zero bytes and by length.
std::vector<std::string> Keys() {
  const std::string zero(1, '\0');
  return {"",
          "a",
          "b",
          zero,
          zero + zero,
          "\x7f",
          "\x80",
          "\xff",
          "abcdefg",
          "abcdefgh",
          "abcdefgi",
          "abcdefgh" + zero,
          "abcdefghi",
          "abcdefgh\xff",
          "abcdefghabcdefgh",
          "abcdefghabcdefgi",
          "abcdefghabcdefg\x80",
          "abcdefghabcdefgh" + zero,
          "abcdefghabcdefghz",
          "abcd\x80"
          "efghabcdefgh"};
}

TEST(KeyBytesTest, CompareBytesOrdersAsTheModel) {
  const std::vector<std::string> keys = Keys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      EXPECT_EQ(Sign(a.compare(b)), CompareBytes(a, b))
          << testing::PrintToString(a) << " " << testing::PrintToString(b);
      EXPECT_EQ(a < b, KeyLess(a, b));
    }
  }
}

// Words taken after the prefix two keys share order them as the keys do
// whenever they differ.
TEST(KeyBytesTest, KeyWordsAfterTheSharedPrefixOrderAsTheKeys) {
  const std::vector<std::string> keys = Keys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const size_t shared = SharedPrefix(a, b);
      size_t model = 0;
      while (model < a.size() && model < b.size() && a[model] == b[model]) {
        ++model;
      }
      ASSERT_EQ(model, shared);
      for (size_t at = 0; at <= shared; ++at) {
        const uint64 x = KeyWord(a, at), y = KeyWord(b, at);
        if (x != y) {
          EXPECT_EQ(a < b, x < y) << at;
        }
      }
    }
  }
}

// A key's place against a prefix is the model's (all keys with the prefix
// lie between the prefix and its successor), and only a key that carries
// the prefix gets its word after it.
TEST(KeyBytesTest, PlaceAndWordAgainstTheModel) {
  const std::vector<std::string> keys = Keys();
  for (const std::string& prefix : keys) {
    for (const std::string& key : keys) {
      const bool carries = key.compare(0, prefix.size(), prefix) == 0;
      const int model = carries ? 0 : (key < prefix ? -1 : 1);
      uint64 word = 7;
      EXPECT_EQ(model, PlaceAndWord(key, prefix, &word))
          << testing::PrintToString(key) << " "
          << testing::PrintToString(prefix);
      EXPECT_EQ(carries ? KeyWord(key, prefix.size()) : 7, word);
    }
  }
}

TEST(KeyBytesTest, KeyWordIsBigEndianAndZeroPadded) {
  const struct {
    std::string key;
    size_t at;
    uint64 word;
  } cases[] = {
      {"", 0, 0},
      {"\x01", 0, uint64{1} << 56},
      {"abcdefgh", 0, 0x6162636465666768ull},
      {"abcdefghij", 2, 0x636465666768696aull},
      {"abcdefghij", 8, 0x696a000000000000ull},
      {"\xff\xfe", 1, uint64{0xfe} << 56},
      {"ab", 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, KeyWord(c.key, c.at)) << c.key << " " << c.at;
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
