// BloomFilter: the optional Bloom filter of a table's keys, kept in one user
// item of the file info (beside the block checksums) so that the block
// layout stays unchanged and every reader of the format still reads the
// table. A lookup whose key the filter rules out reads no data block.
//
// The item's key is file::sstable::kBloomFilterKey ("sstable.BLOOM"); its
// value is, byte by byte:
//   [0]      format: 1
//   [1]      k, the number of probes per key: 1 to 30 (written: 7)
//   [2, 10)  the 64-bit XXH3 hash (seed 0) of the bit array, most
//            significant byte first
//   [10, )   the bit array: B bytes, B >= 8, so m = 8 * B bits; bit j is
//            (byte[10 + j / 8] >> (j % 8)) & 1
// Writers size the array at 10 bits per distinct key (at least 64 bits,
// rounded up to whole bytes): about 1% false positives with k = 7.
// A key sets (and a lookup tests) k bits: with h the 64-bit XXH3 hash
// (seed 0) of the key and d = h rotated by 32 bits, probe i (0 <= i < k)
// is bit h_i % m, where h_0 = h and h_{i+1} = h_i + d modulo 2^64.
// A value that breaks any of these rules (short, another format, k out of
// range, a bit array whose hash differs) is a damaged filter: it is never
// used to answer "absent".
//
// Ownership: plain values. Thread-safety: const methods may be called from
// several threads at once; Add from one thread.
#ifndef FILE_SSTABLE_INTERNAL_BLOOM_FILTER_H_
#define FILE_SSTABLE_INTERNAL_BLOOM_FILTER_H_

#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/flags.h"
#include "base/string_piece.h"
#include "file/file_base.h"

// Every builder writes a Bloom filter, whatever its options say.
DECLARE_bool(sstable_bloom_filters);
// Lookups consult a table's Bloom filter when it has one.
DECLARE_bool(use_bloom_filters);

namespace file {
namespace sstable {

// Collects the keys of a table being written and encodes their filter.
class BloomFilterBuilder {
 public:
  static const int kBitsPerKey = 10;
  static const int kProbes = 7;

  // Records one key (a key added twice counts once when the two adds are
  // consecutive, as equal keys are in a sorted table).
  void Add(const base::StringPiece& key);

  // Number of distinct keys recorded.
  size_t size() const { return hashes_.size(); }

  // The item's value for the keys recorded so far.
  std::string Encode() const;

 private:
  std::vector<uint64> hashes_;
};

// h % d for a fixed divisor d >= 2, by multiplications with d's 128-bit
// reciprocal instead of a 64-bit division (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019): exact for every 64-bit h. A
// lookup in a filter takes a remainder per probe, so a division per probe
// would dominate it. Plain value; thread-compatible.
class Remainder64 {
 public:
  // REQUIRES: d >= 2.
  explicit Remainder64(uint64 d);
  // h % d. Defined beside the filter probes that take it, which it is
  // inlined into.
  uint64 Of(uint64 h) const;

 private:
  uint64 d_;
  unsigned __int128 reciprocal_;  // floor((2^128 - 1) / d) + 1
};

// A decoded filter, or none (then every key may be present).
class BloomFilter {
 public:
  // The 64-bit XXH3 hash (seed 0) of `key`, from which the probes start.
  static uint64 Hash(const base::StringPiece& key);

  // Replaces the filter with the item value `value`. Corruption ("bloom
  // filter is damaged (sstable.BLOOM): ...", and no filter) naming the
  // damage.
  file::Status Parse(const base::StringPiece& value);
  // Parse; false on failure.
  bool Decode(const std::string& value) { return Parse(value).ok(); }

  // Whether a filter is held.
  bool empty() const { return bits_ == nullptr; }
  // Number of bits and of probes of the held filter.
  uint64 bit_count() const { return bit_count_; }
  int probes() const { return probes_; }

  // False only when a filter is held and rules `key` out.
  bool MayContain(const base::StringPiece& key) const;
  // MayContain for the key whose Hash is `hash`.
  bool MayContainHash(uint64 hash) const;

  // Narrows the first `n` of `ids` (indexes into `filters`) to those whose
  // filter may contain the key whose Hash is `hash`, in their order, and
  // returns how many remain: MayContainHash of each, but probe i of every
  // remaining filter is tested before probe i + 1 and a ruled-out id is
  // dropped without a branch on its bit, so that the filters' loads
  // overlap and no mispredicted branch waits for one (bloom_bench).
  // REQUIRES: every filters[ids[j]] is non-null (an empty filter keeps its
  // id).
  static size_t KeepMayContain(const BloomFilter* const* filters, uint64 hash,
                               uint32* ids, size_t n);

 private:
  // 1 unless probe `probe`, whose hash is `h`, rules the key out; 1 for
  // every probe of an empty filter.
  uint32 Passes(int probe, uint64 h) const {
    if (probe >= probes_) return 1;  // probes_ is 0 without a filter.
    const uint64 bit = bit_of_.Of(h);
    return (bits_[bit / 8] >> (bit % 8)) & 1;
  }

  std::string value_;
  const unsigned char* bits_ = nullptr;
  uint64 bit_count_ = 0;
  Remainder64 bit_of_{2};  // % bit_count_ once a filter is held.
  int probes_ = 0;
};

// The value of the filter item among `items` (a file info's user items);
// null when the table has none.
const std::string* FindBloomFilter(
    const std::vector<std::pair<std::string, std::string> >& items);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_BLOOM_FILTER_H_
