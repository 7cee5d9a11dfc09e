// The one search inside a block (BlockSamples), through a parsed block and
// on the bytes alone (the walk of a mapped block), against a sorted vector.

#include "file/sstable/internal/data_block.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

// Parses `keys` into a block, with values of varying length.
void Fill(const std::vector<std::string>& keys, DataBlock* block) {
  for (size_t i = 0; i < keys.size(); ++i) {
    block->AddItem(keys[i], std::string(i % 5, 'v'));
  }
  ASSERT_TRUE(block->FromString(block->ToString()));
}

// The walk's answer for `key` (the mapped path's search), checked to agree
// with its offset.
int Walked(const DataBlock& block, const std::string& key) {
  const ParsedBlock& parsed = block.parsed();
  EXPECT_TRUE(parsed.samples().walkable());
  size_t offset = 0;
  const int i = parsed.samples().LowerBound(parsed.data(), parsed.data_size(),
                                            nullptr, key, &offset);
  const size_t expect_offset =
      i < parsed.size() ? parsed.KeyPiece(i).data() - 8 - parsed.data()
                        : parsed.data_size();
  EXPECT_EQ(expect_offset, offset) << key;
  return i;
}

std::vector<std::string> Keys(int mix, std::mt19937* rng) {
  std::vector<std::string> keys;
  const int n = 1 + (*rng)() % 300;
  for (int i = 0; i < n; ++i) {
    std::string k;
    switch (mix) {
      case 0:  // long shared prefix, as "key" + zero-padded numbers
        k = "key" + std::string(10, '0') + std::to_string((*rng)() % 1000);
        break;
      case 1:  // short binary keys over a tiny alphabet, many ties
        k.assign(1 + (*rng)() % 10, '\0');
        for (char& c : k) c = "\0\x01\xff"[(*rng)() % 3];
        break;
      default:  // shared prefix, then keys shorter and longer than 8 bytes
        k = "p/" + std::string((*rng)() % 12, 'a' + (*rng)() % 3);
    }
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(DataBlockSearchTest, FindAndWalkAgreeWithTheModel) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> keys = Keys(round % 3, &rng);
    DataBlock block(2);
    Fill(keys, &block);
    std::vector<std::string> probes = {
        "", std::string(1, '\0'), "\xff\xff", "key", "p/", "p", "q"};
    for (const std::string& k : keys) {
      probes.push_back(k);
      probes.push_back(k + std::string(1, '\0'));
      probes.push_back(k.substr(0, k.size() / 2));
      std::string bumped = k;
      if (!bumped.empty()) bumped.back() = static_cast<char>(bumped.back() + 1);
      probes.push_back(bumped);
    }
    for (const std::string& p : probes) {
      const int expect = static_cast<int>(
          std::lower_bound(keys.begin(), keys.end(), p) - keys.begin());
      ASSERT_EQ(expect, block.Find(p)) << round << " " << p;
      ASSERT_EQ(expect, block.LowerBound(p));
      ASSERT_EQ(expect, Walked(block, p)) << round << " " << p;
    }
  }
}

TEST(DataBlockSearchTest, EmptyAndSmallBlocks) {
  DataBlock empty(2);
  EXPECT_EQ(0, empty.Find("a"));
  EXPECT_FALSE(empty.parsed().samples().walkable());
  DataBlock plain(2);
  plain.AddItem("b", "1");
  plain.AddItem("d", "2");
  ASSERT_TRUE(plain.FromString(plain.ToString()));
  EXPECT_EQ(1, plain.Find("c"));
  EXPECT_EQ(2, plain.Find("e"));
  EXPECT_EQ(2, Walked(plain, "e"));
  EXPECT_EQ(0, Walked(plain, "a"));
}

TEST(DataBlockSearchTest, OutOfOrderBlockStaysInRange) {
  DataBlock block(2);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(std::to_string((i * 37) % 101));
  for (const std::string& k : keys) block.AddItem(k, "v");
  ASSERT_TRUE(block.FromString(block.ToString()));
  for (const char* p : {"", "0", "5", "50", "99", "zz"}) {
    for (const int r : {block.Find(p), Walked(block, p)}) {
      EXPECT_GE(r, 0);
      EXPECT_LE(r, 100);
    }
  }
}

}  // namespace
}  // namespace sstable
}  // namespace file
