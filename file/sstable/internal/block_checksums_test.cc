#include "file/sstable/internal/block_checksums.h"

#include <gtest/gtest.h>

#include <string>

#include "file/sstable/public/types.h"

namespace file {
namespace sstable {
namespace {

TEST(BlockChecksumsTest, HashIsXxh3WithSeedZero) {
  // Published XXH3-64 values of the empty input and of "a".
  EXPECT_EQ(0x2d06800538d394c2ULL, BlockChecksums::Hash("", 0));
  EXPECT_EQ(0xe6c632b61e964e1fULL, BlockChecksums::Hash("a", 1));
}

TEST(BlockChecksumsTest, EncodesEightBytesPerBlockMostSignificantFirst) {
  BlockChecksums sums;
  sums.Add("", 0);
  sums.Add("a", 1);
  EXPECT_EQ(std::string("\x2d\x06\x80\x05\x38\xd3\x94\xc2"
                        "\xe6\xc6\x32\xb6\x1e\x96\x4e\x1f",
                        16),
            sums.Encode());
  BlockChecksums back;
  ASSERT_TRUE(back.Decode(sums.Encode(), 2));
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(sums.sum(0), back.sum(0));
  EXPECT_EQ(sums.sum(1), back.sum(1));
  EXPECT_TRUE(back.Matches(1, "a", 1));
  EXPECT_FALSE(back.Matches(1, "b", 1));
  EXPECT_FALSE(back.Matches(0, "a", 1));
  EXPECT_TRUE(back.Matches(2, "anything", 8));  // no checksum recorded
}

TEST(BlockChecksumsTest, DecodeRefusesAValueOfTheWrongLength) {
  BlockChecksums sums;
  for (size_t length : {0, 7, 9, 24}) {
    EXPECT_EQ(length == 16, sums.Decode(std::string(length, 'x'), 2))
        << length;
  }
  EXPECT_FALSE(sums.Decode(std::string(15, 'x'), 2));
  EXPECT_TRUE(sums.empty());
  EXPECT_TRUE(sums.Decode("", 0));
}

TEST(BlockChecksumsTest, FindsTheItemAmongUserItems) {
  std::vector<std::pair<std::string, std::string> > items = {
      {"owner", "me"}, {"sstable.other", "x"}};
  EXPECT_EQ(nullptr, FindBlockChecksums(items));
  items.emplace_back(kBlockChecksumsKey, "12345678");
  ASSERT_NE(nullptr, FindBlockChecksums(items));
  EXPECT_EQ("12345678", *FindBlockChecksums(items));
}

}  // namespace
}  // namespace sstable
}  // namespace file
