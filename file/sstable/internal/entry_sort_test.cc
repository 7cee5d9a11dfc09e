// The sort of held entries gives exactly the stable order by key whatever
// its number of threads: equal keys keep their arrival order.

#include "file/sstable/internal/entry_sort.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

typedef EntrySort::Entry Entry;

// Keys of one kind: `mix` 0 few distinct keys (long runs of equal keys),
// 1 a long shared prefix with short random tails, zero bytes and proper
// prefixes, 2 random binary keys of 0 to 20 bytes.
std::vector<std::string> MakeKeys(int mix, int n) {
  std::mt19937 rng(mix + 1);
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    std::string k;
    if (mix == 0) {
      k = "k" + std::to_string(rng() % 37);
    } else if (mix == 1) {
      k = std::string(20, 'p');
      for (int j = rng() % 4; j > 0; --j) {
        k.push_back(static_cast<char>(rng() % 3));  // 0, 1, 2
      }
    } else {
      for (int j = rng() % 21; j > 0; --j)
        k.push_back(static_cast<char>(rng()));
    }
    keys.push_back(k);
  }
  return keys;
}

TEST(EntrySortTest, EveryThreadCountGivesTheStableOrder) {
  for (int mix : {0, 1, 2}) {
    for (int n : {0, 1, 7, 300, 5000}) {
      const std::vector<std::string> keys = MakeKeys(mix, n);
      std::vector<Entry> entries(n);
      for (int i = 0; i < n; ++i) {
        entries[i].data = keys[i].data();
        entries[i].key_size = static_cast<uint32>(keys[i].size());
        entries[i].value_size = 0;
      }
      std::vector<int> expected(n);
      for (int i = 0; i < n; ++i) expected[i] = i;
      std::stable_sort(expected.begin(), expected.end(),
                       [&keys](int a, int b) { return keys[a] < keys[b]; });
      for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(mix) + " " + std::to_string(n) + " " +
                     std::to_string(threads));
        const int64 before = EntrySort::MultiThreadedSorts();
        std::vector<EntrySort::SortKey> work, scratch;
        std::vector<const Entry*> order;
        EntrySort::Sort(entries, threads, &work, &scratch, &order, 1);
        ASSERT_EQ(static_cast<size_t>(n), order.size());
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(expected[i], order[i] - entries.data()) << i;
        }
        EXPECT_EQ(before + (threads > 1 && n > 1 ? 1 : 0),
                  EntrySort::MultiThreadedSorts());
      }
    }
  }
}

// Below the minimum per thread, a sort stays in the calling thread.
TEST(EntrySortTest, SmallInputsStartNoThread) {
  std::vector<std::string> keys = MakeKeys(2, 100);
  std::vector<Entry> entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    entries[i] = {keys[i].data(), static_cast<uint32>(keys[i].size()), 0};
  }
  std::vector<EntrySort::SortKey> work, scratch;
  std::vector<const Entry*> order;
  const int64 before = EntrySort::MultiThreadedSorts();
  EntrySort::Sort(entries, 8, &work, &scratch, &order, 51);
  EXPECT_EQ(before, EntrySort::MultiThreadedSorts());
  EntrySort::Sort(entries, 8, &work, &scratch, &order, 50);
  EXPECT_EQ(before + 1, EntrySort::MultiThreadedSorts());
}

}  // namespace
}  // namespace sstable
}  // namespace file
