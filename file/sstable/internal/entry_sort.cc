#include "file/sstable/internal/entry_sort.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/string_piece.h"
#include "file/sstable/internal/key_bytes.h"
#include "file/sstable/internal/worker_threads.h"

namespace file {
namespace sstable {

namespace {

typedef EntrySort::Entry Entry;
typedef EntrySort::SortKey SortKey;

// Sorts that used more than one thread, for MultiThreadedSorts.
std::atomic<int64> g_multi_threaded_sorts(0);

inline base::StringPiece KeyOf(const Entry& e) {
  return base::StringPiece(e.data, e.key_size);
}

// Stable LSD radix sort of keys[0, n) by prefix, one pass per byte; bytes
// that are the same in every key take no pass. `scratch` holds n keys of
// working space.
void RadixSortByPrefix(SortKey* keys, size_t n, SortKey* scratch) {
  if (n < 2) return;
  std::vector<size_t> counts(8 * 256, 0);
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 8; ++b)
      ++counts[b * 256 + ((keys[i].prefix >> (8 * b)) & 0xff)];
  }
  SortKey* src = keys;
  SortKey* dst = scratch;
  for (int b = 0; b < 8; ++b) {
    size_t* c = &counts[b * 256];
    if (c[(src[0].prefix >> (8 * b)) & 0xff] == n) continue;
    size_t sum = 0;
    for (int i = 0; i < 256; ++i) {
      const size_t t = c[i];
      c[i] = sum;
      sum += t;
    }
    for (size_t i = 0; i < n; ++i) {
      dst[c[(src[i].prefix >> (8 * b)) & 0xff]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != keys) std::copy(src, src + n, keys);
}

// Runs of at least this many keys with one tag are radix sorted again.
const size_t kRadixRun = 256;

// Calls sort(b, e) for every run [b, e) of two or more keys with one tag
// in keys[begin, end).
template <typename Sort>
void ForEachTie(const SortKey* keys, size_t begin, size_t end,
                const Sort& sort) {
  while (begin < end) {
    size_t next = begin + 1;
    while (next < end && keys[next].prefix == keys[begin].prefix) ++next;
    if (next - begin > 1) sort(begin, next);
    begin = next;
  }
}

// Sorts keys[0, n), whose prefixes are the words at `common` of keys that
// share their first `common` bytes, stably by whole key. `scratch` holds n
// keys of working space.
void SortRun(const std::vector<Entry>& data, SortKey* keys, size_t n,
             size_t common, SortKey* scratch) {
  RadixSortByPrefix(keys, n, scratch);
  auto key_less = [&data](const SortKey& a, const SortKey& b) {
    return KeyLess(KeyOf(data[a.index]), KeyOf(data[b.index]));
  };
  // Sorts keys[begin, end), whose tags at `depth` - 8 are equal: a long
  // run is radix sorted again by the next eight bytes (so that a prefix
  // shared by part of the keys, such as a group tag, costs no comparison
  // sort), a short one or one past its longest key by whole key.
  std::vector<SortKey> run, run_scratch;
  std::function<void(size_t, size_t, size_t)> sort_run =
      [&](size_t begin, size_t end, size_t depth) {
        size_t longest = 0;
        for (size_t i = begin; i < end && end - begin >= kRadixRun; ++i) {
          longest = std::max<size_t>(longest, data[keys[i].index].key_size);
        }
        if (depth >= longest) {
          std::stable_sort(keys + begin, keys + end, key_less);
          return;
        }
        run.assign(keys + begin, keys + end);
        for (SortKey& k : run) k.prefix = KeyWord(KeyOf(data[k.index]), depth);
        run_scratch.resize(run.size());
        RadixSortByPrefix(run.data(), run.size(), run_scratch.data());
        std::copy(run.begin(), run.end(), keys + begin);
        ForEachTie(keys, begin, end,
                   [&](size_t b, size_t e) { sort_run(b, e, depth + 8); });
      };
  ForEachTie(keys, 0, n,
             [&](size_t b, size_t e) { sort_run(b, e, common + 8); });
}

// Length of the prefix that the keys of data[begin, end) share with the
// key of data[0].
size_t CommonPrefix(const std::vector<Entry>& data, size_t begin, size_t end) {
  size_t common = data[0].key_size;
  for (size_t i = begin; i < end && common > 0; ++i) {
    common =
        SharedPrefix(base::StringPiece(data[0].data, common), KeyOf(data[i]));
  }
  return common;
}

// The whole-key order of sort keys whose prefixes are words at one offset
// after a prefix all keys share.
struct KeyOrder {
  const std::vector<Entry>* data;
  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return KeyLess(KeyOf((*data)[a.index]), KeyOf((*data)[b.index]));
  }
};

// Sorted runs of sort keys and where each part of the output starts in
// each of them.
struct Runs {
  std::vector<size_t> begin;             // of run r; begin[T] = n
  std::vector<std::vector<size_t>> cut;  // cut[r][p]: part p's start in r
  std::vector<size_t> out;               // part p's start in the output
};

// Cuts the sorted runs into `parts` parts at splitter keys sampled from
// them, so that every key equal to a splitter lies in one part.
void CutIntoParts(const SortKey* keys, const KeyOrder& less, int parts,
                  Runs* runs) {
  const int t = static_cast<int>(runs->begin.size()) - 1;
  const size_t kSamplesPerRun = 64;
  std::vector<SortKey> samples;
  for (int r = 0; r < t; ++r) {
    const size_t b = runs->begin[r], n = runs->begin[r + 1] - b;
    for (size_t s = 0; s < kSamplesPerRun && n > 0; ++s) {
      samples.push_back(keys[b + s * n / kSamplesPerRun]);
    }
  }
  std::sort(samples.begin(), samples.end(), less);
  runs->cut.assign(t, std::vector<size_t>(parts + 1));
  for (int r = 0; r < t; ++r) {
    runs->cut[r][0] = runs->begin[r];
    runs->cut[r][parts] = runs->begin[r + 1];
    for (int p = 1; p < parts; ++p) {
      const SortKey& splitter = samples[p * samples.size() / parts];
      runs->cut[r][p] =
          std::lower_bound(keys + runs->cut[r][p - 1],
                           keys + runs->begin[r + 1], splitter, less) -
          keys;
    }
  }
  runs->out.assign(parts + 1, 0);
  for (int p = 0; p < parts; ++p) {
    size_t size = 0;
    for (int r = 0; r < t; ++r) size += runs->cut[r][p + 1] - runs->cut[r][p];
    runs->out[p + 1] = runs->out[p] + size;
  }
}

// Merges part `p` of the runs into (*order)[runs.out[p], runs.out[p + 1]),
// taking equal keys from the earlier run first.
void MergePart(const std::vector<Entry>& data, const SortKey* keys,
               const KeyOrder& less, const Runs& runs, int p,
               std::vector<const Entry*>* order) {
  const int t = static_cast<int>(runs.cut.size());
  std::vector<size_t> head(t), end(t);
  for (int r = 0; r < t; ++r) {
    head[r] = runs.cut[r][p];
    end[r] = runs.cut[r][p + 1];
  }
  for (size_t out = runs.out[p]; out < runs.out[p + 1]; ++out) {
    int best = -1;
    for (int r = 0; r < t; ++r) {
      if (head[r] == end[r]) continue;
      if (best < 0 || less(keys[head[r]], keys[head[best]])) best = r;
    }
    (*order)[out] = &data[keys[head[best]++].index];
  }
}

}  // namespace

int64 EntrySort::MultiThreadedSorts() {
  return g_multi_threaded_sorts.load(std::memory_order_relaxed);
}

void EntrySort::Sort(const std::vector<Entry>& entries, int threads,
                     std::vector<SortKey>* keys, std::vector<SortKey>* scratch,
                     std::vector<const Entry*>* order, size_t min_per_thread) {
  const size_t n = entries.size();
  const int t = static_cast<int>(std::max<size_t>(
      1, std::min<size_t>(std::max(threads, 1),
                          n / std::max<size_t>(min_per_thread, 1))));
  if (t > 1) g_multi_threaded_sorts.fetch_add(1, std::memory_order_relaxed);
  order->resize(n);
  if (n == 0) return;
  keys->resize(n);
  scratch->resize(n);
  Runs runs;
  for (int r = 0; r <= t; ++r) runs.begin.push_back(n * r / t);
  std::vector<size_t> common(t);
  ParallelFor(t, [&](int r) {
    common[r] = CommonPrefix(entries, runs.begin[r], runs.begin[r + 1]);
  });
  const size_t shared = *std::min_element(common.begin(), common.end());
  ParallelFor(t, [&](int r) {
    const size_t b = runs.begin[r], e = runs.begin[r + 1];
    for (size_t i = b; i < e; ++i) {
      (*keys)[i].prefix = KeyWord(KeyOf(entries[i]), shared);
      (*keys)[i].index = i;
    }
    SortRun(entries, keys->data() + b, e - b, shared, scratch->data() + b);
  });
  if (t == 1) {
    for (size_t i = 0; i < n; ++i) (*order)[i] = &entries[(*keys)[i].index];
    return;
  }
  const KeyOrder less = {&entries};
  CutIntoParts(keys->data(), less, t, &runs);
  ParallelFor(t, [&](int p) {
    MergePart(entries, keys->data(), less, runs, p, order);
  });
}

}  // namespace sstable
}  // namespace file
