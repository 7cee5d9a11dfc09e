#include "file/sstable/internal/bloom_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "file/sstable/public/types.h"

namespace file {
namespace sstable {
namespace {

std::string Key(const char* prefix, int i) {
  char key[32];
  snprintf(key, sizeof(key), "%s%08d", prefix, i);
  return key;
}

// The division-free remainder against %, over divisors and numerators at
// the edges (powers of two and their neighbours, filter sizes, the largest
// values) and at random.
TEST(Remainder64Test, AgreesWithTheDivision) {
  std::vector<uint64> divisors = {2, 3, 7, 64, 65, 1000, 1000003};
  for (int shift = 20; shift < 64; shift += 3) {
    for (uint64 d : {(1ull << shift) - 1, 1ull << shift, (1ull << shift) + 1}) {
      divisors.push_back(d);
    }
  }
  divisors.push_back(UINT64_MAX);
  divisors.push_back(UINT64_MAX - 1);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) divisors.push_back(std::max<uint64>(2, rng()));
  for (uint64 d : divisors) {
    const Remainder64 remainder(d);
    std::vector<uint64> numerators = {0, 1, d - 1, d, d + 1, 2 * d - 1};
    for (uint64 h : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - d}) {
      numerators.push_back(h);
    }
    for (int i = 0; i < 2000; ++i) numerators.push_back(rng());
    for (uint64 h : numerators) {
      ASSERT_EQ(h % d, remainder.Of(h)) << h << " % " << d;
    }
  }
}

TEST(Remainder64DeathTest, RefusesADivisorBelowTwo) {
  EXPECT_DEATH(Remainder64 r(1), "divisor of at least 2");
  EXPECT_DEATH(Remainder64 r(0), "divisor of at least 2");
}

// The filter of the one key "a": XXH3("a") = 0xe6c632b61e964e1f, so with
// m = 64 the probes are bits 31, 21, 11, 1, 55, 45 and 35.
TEST(BloomFilterTest, ExactBytesOfASmallFilter) {
  BloomFilterBuilder builder;
  builder.Add("a");
  const std::string expected(
      "\x01\x07"                           // format 1, 7 probes
      "\xfd\xc0\xed\x02\x27\x61\x72\xb4"   // XXH3 of the bit array
      "\x02\x08\x20\x80\x08\x20\x80\x00",  // bits 1 11 21 31 35 45 55
      18);
  EXPECT_EQ(expected, builder.Encode());
  BloomFilter filter;
  ASSERT_TRUE(filter.Decode(expected));
  EXPECT_EQ(64u, filter.bit_count());
  EXPECT_EQ(7, filter.probes());
  EXPECT_TRUE(filter.MayContain("a"));
}

// Ten bits per distinct key, at least 64, in whole bytes after the
// 10-byte header.
TEST(BloomFilterTest, SizesTheArrayAtTenBitsPerDistinctKey) {
  struct Case {
    int keys;
    int repeats;  // consecutive adds of each key
    size_t value_size;
  } cases[] = {{0, 1, 18}, {1, 1, 18},    {6, 1, 18},     {7, 1, 19},
               {7, 3, 19}, {100, 1, 135}, {1001, 2, 1262}};
  for (const Case& c : cases) {
    BloomFilterBuilder builder;
    for (int i = 0; i < c.keys; ++i) {
      for (int r = 0; r < c.repeats; ++r) builder.Add(Key("k", i));
    }
    EXPECT_EQ(static_cast<size_t>(c.keys), builder.size()) << c.keys;
    EXPECT_EQ(c.value_size, builder.Encode().size()) << c.keys;
  }
}

// Every added key is found; of keys never added, about 1% pass (the
// target for 10 bits per key and 7 probes is 0.82%).
TEST(BloomFilterTest, NoFalseNegativesAndFalsePositivesNearTheTarget) {
  const int kKeys = 20000;
  BloomFilterBuilder builder;
  for (int i = 0; i < kKeys; ++i) builder.Add(Key("present", i));
  BloomFilter filter;
  ASSERT_TRUE(filter.Decode(builder.Encode()));
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(filter.MayContain(Key("present", i))) << i;
  }
  int passed = 0;
  for (int i = 0; i < kKeys; ++i) passed += filter.MayContain(Key("absent", i));
  const double rate = static_cast<double>(passed) / kKeys;
  EXPECT_GT(rate, 0.002);
  EXPECT_LT(rate, 0.02);
}

// The filter of `keys` keys named `prefix`N, its probe count set to
// `probes` (the bit array and its hash unchanged, so the value decodes).
void FilterWithProbes(const char* prefix, int keys, int probes,
                      BloomFilter* filter) {
  BloomFilterBuilder builder;
  for (int i = 0; i < keys; ++i) builder.Add(Key(prefix, i));
  std::string value = builder.Encode();
  value[1] = static_cast<char>(probes);
  ASSERT_TRUE(filter->Decode(value));
}

// KeepMayContain against MayContainHash of each filter: filters of 1 to
// 30 probes, nearly empty and nearly full bit arrays, and no filter at
// all, asked through ids in a scrambled order that must be kept.
TEST(BloomFilterTest, KeepMayContainAgreesWithEachFilter) {
  const struct {
    int keys, probes;
  } kCases[] = {{0, 7},    {1, 1},    {8, 7},   {100, 3},  {100, 7},
                {1000, 7}, {1000, 1}, {50, 30}, {500, 12}, {5, 2}};
  std::vector<BloomFilter> filters(sizeof(kCases) / sizeof(kCases[0]) + 1);
  std::vector<const BloomFilter*> pointers;
  for (size_t f = 0; f < filters.size(); ++f) {
    if (f < filters.size() - 1) {  // The last stays empty.
      FilterWithProbes("k", kCases[f].keys, kCases[f].probes, &filters[f]);
    }
    pointers.push_back(&filters[f]);
  }
  std::mt19937 rng(5);
  size_t kept_total = 0, asked_total = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint32> ids;
    for (uint32 f = 0; f < filters.size(); ++f) {
      if (rng() % 4 != 0) ids.push_back(f);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    const uint64 hash = BloomFilter::Hash(Key("k", i % 1500));
    std::vector<uint32> expected;
    for (uint32 id : ids) {
      if (filters[id].MayContainHash(hash)) expected.push_back(id);
    }
    const size_t n = BloomFilter::KeepMayContain(pointers.data(), hash,
                                                 ids.data(), ids.size());
    asked_total += ids.size();
    kept_total += n;
    ids.resize(n);
    ASSERT_EQ(expected, ids) << "key " << i;
  }
  // Both answers occur often, so the comparison is not one-sided.
  EXPECT_GT(kept_total, asked_total / 4);
  EXPECT_LT(kept_total, asked_total * 3 / 4);
}

// Every kind of damage is refused and leaves no filter, which rules
// nothing out.
TEST(BloomFilterTest, DecodeRefusesADamagedValue) {
  BloomFilterBuilder builder;
  for (int i = 0; i < 50; ++i) builder.Add(Key("k", i));
  const std::string good = builder.Encode();
  struct Case {
    const char* what;
    size_t at;    // byte to change (value.size() for none)
    char to;      // its new value
    size_t keep;  // bytes kept
  } cases[] = {
      {"too short", good.size(), 0, 17},
      {"header only", good.size(), 0, 10},
      {"one byte short", good.size(), 0, good.size() - 1},
      {"format 2", 0, 2, good.size()},
      {"no probes", 1, 0, good.size()},
      {"31 probes", 1, 31, good.size()},
      {"hash byte", 5, static_cast<char>(good[5] ^ 1), good.size()},
      {"array bit", 20, static_cast<char>(good[20] ^ 0x10), good.size()},
  };
  for (const Case& c : cases) {
    std::string value = good.substr(0, c.keep);
    if (c.at < value.size()) value[c.at] = c.to;
    BloomFilter filter;
    ASSERT_TRUE(filter.Decode(good));
    EXPECT_FALSE(filter.Decode(value)) << c.what;
    EXPECT_TRUE(filter.empty()) << c.what;
    EXPECT_TRUE(filter.MayContain("not a key")) << c.what;
  }
  BloomFilter filter;
  EXPECT_TRUE(filter.Decode(good));
  EXPECT_FALSE(filter.empty());
}

TEST(BloomFilterTest, FindsTheItemAmongUserItems) {
  std::vector<std::pair<std::string, std::string> > items = {
      {"owner", "me"}, {kBlockChecksumsKey, "12345678"}};
  EXPECT_EQ(nullptr, FindBloomFilter(items));
  items.emplace_back(kBloomFilterKey, "filter");
  ASSERT_NE(nullptr, FindBloomFilter(items));
  EXPECT_EQ("filter", *FindBloomFilter(items));
}

}  // namespace
}  // namespace sstable
}  // namespace file
