/*
 * Turns the keys of a table into a compact bit array and later tests lookups against it, so that a
 * key with any probed bit clear is known to be absent. The builder gathers one 64-bit hash per
 * key, and encoding sets seven bits for each and puts a header with the array's hash in front.
 * Parsing checks that header before it holds a filter; until then, and after a failed parse, every
 * key may be present. Encoding and both lookup paths must step through the same probe sequence, or
 * a stored key could be reported absent.
 */
#include "file/sstable/internal/bloom_filter.h"

#include <xxhash.h>

#include <algorithm>

#include "base/logging.h"
#include "file/sstable/public/types.h"

DEFINE_bool(sstable_bloom_filters, false,
            "write a Bloom filter of the keys into each table built, also "
            "when the build options do not ask for it");
DEFINE_bool(use_bloom_filters, true,
            "let a table's Bloom filter answer lookups of keys it rules out "
            "without reading a block");

namespace file {
namespace sstable {

namespace {

const unsigned char kFormat = 1;
// One format byte, one probe count byte and eight hash bytes.
const size_t kHeaderSize = 10;
const size_t kMinBytes = 8;
const int kMaxProbes = 30;

uint64 Rotate32(uint64 h) { return (h >> 32) | (h << 32); }

void PutHash(uint64 hash, std::string* out) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((hash >> shift) & 0xff));
  }
}

uint64 GetHash(const base::StringPiece& value, size_t at) {
  uint64 hash = 0;
  for (size_t i = at; i < at + 8; ++i) {
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bits
    // gathered so far.
    hash = (hash << 8) | static_cast<unsigned char>(value[i]);
  }
  return hash;
}

}  // namespace

Remainder64::Remainder64(uint64 d) : d_(d) {
  CHECK_GE(d, 2u) << "a remainder needs a divisor of at least 2";
  // This is 2^128 / d rounded up, computed without needing 2^128 itself; with d = 1 the sum would
  // wrap to 0.
  reciprocal_ = ~static_cast<unsigned __int128>(0) / d + 1;
}

uint64 Remainder64::Of(uint64 h) const {
  // What is left is the fraction of h / d, scaled by 2^128: for h = 163 and d = 80 about 0.0375,
  // and times 80 that gives 3. The product with d needs up to 192 bits, so it is built from two
  // halves.
  const unsigned __int128 low = reciprocal_ * h;  // Modulo 2^128.
  const unsigned __int128 bottom =
      (static_cast<unsigned __int128>(static_cast<uint64>(low)) * d_) >> 64;
  const unsigned __int128 top = (low >> 64) * d_;
  return static_cast<uint64>((bottom + top) >> 64);
}

uint64 BloomFilter::Hash(const base::StringPiece& key) {
  return XXH3_64bits(key.data(), key.size());
}

void BloomFilterBuilder::Add(const base::StringPiece& key) {
  const uint64 hash = BloomFilter::Hash(key);
  // Sorted tables hold equal keys next to each other. The probes depend on
  // the hash alone, so a repeated hash adds nothing to the filter.
  if (!hashes_.empty() && hashes_.back() == hash) return;
  hashes_.push_back(hash);
}

std::string BloomFilterBuilder::Encode() const {
  // 100 keys take 125 bytes; 3 keys would take 4 and are raised to 8.
  const size_t bytes =
      std::max<size_t>(kMinBytes, (hashes_.size() * kBitsPerKey + 7) / 8);
  const uint64 bits = static_cast<uint64>(bytes) * 8;
  std::string array(bytes, '\0');
  for (uint64 h : hashes_) {
    const uint64 delta = Rotate32(h);
    // h is a copy, so stepping it leaves hashes_ intact for another Encode.
    for (int i = 0; i < kProbes; ++i, h += delta) {
      const uint64 bit = h % bits;
      array[bit / 8] = static_cast<char>(array[bit / 8] | (1 << (bit % 8)));
    }
  }
  std::string out;
  out.reserve(kHeaderSize + bytes);
  out.push_back(static_cast<char>(kFormat));
  out.push_back(static_cast<char>(kProbes));
  PutHash(XXH3_64bits(array.data(), array.size()), &out);
  return out + array;
}

namespace {

file::Status Damaged(const std::string& what) {
  return file::Status::Corruption(std::string("bloom filter is damaged (") +
                                  kBloomFilterKey + "): " + what);
}

}  // namespace

file::Status BloomFilter::Parse(const base::StringPiece& value) {
  // Cleared first, so that each failure below leaves an empty filter.
  bits_ = nullptr;
  bit_count_ = 0;
  probes_ = 0;
  value_.clear();
  // This also keeps the header reads below within the value.
  if (value.size() < kHeaderSize + kMinBytes) {
    return Damaged(std::to_string(value.size()) + " bytes, at least " +
                   std::to_string(kHeaderSize + kMinBytes) + " expected");
  }
  if (static_cast<unsigned char>(value[0]) != kFormat) {
    return Damaged("unknown format " +
                   std::to_string(static_cast<unsigned char>(value[0])));
  }
  const int probes = static_cast<unsigned char>(value[1]);
  if (probes < 1 || probes > kMaxProbes) {
    return Damaged(std::to_string(probes) + " probes, 1 to " +
                   std::to_string(kMaxProbes) + " expected");
  }
  const char* array = value.data() + kHeaderSize;
  const size_t bytes = value.size() - kHeaderSize;
  if (XXH3_64bits(array, bytes) != GetHash(value, 2)) {
    return Damaged("the bit array does not match its hash");
  }
  value_ = value.as_string();
  // Points into the member's own copy, so value_ must stay unchanged while the filter is held.
  bits_ = reinterpret_cast<const unsigned char*>(value_.data()) + kHeaderSize;
  bit_count_ = static_cast<uint64>(bytes) * 8;
  bit_of_ = Remainder64(bit_count_);
  probes_ = probes;
  return file::Status::OK();
}

bool BloomFilter::MayContain(const base::StringPiece& key) const {
  return bits_ == nullptr || MayContainHash(Hash(key));
}

bool BloomFilter::MayContainHash(uint64 hash) const {
  if (bits_ == nullptr) return true;
  uint64 h = hash;
  const uint64 delta = Rotate32(h);
  for (int i = 0; i < probes_; ++i, h += delta) {
    const uint64 bit = bit_of_.Of(h);
    if ((bits_[bit / 8] & (1 << (bit % 8))) == 0) return false;
  }
  return true;
}

size_t BloomFilter::KeepMayContain(const BloomFilter* const* filters,
                                   uint64 hash, uint32* ids, size_t n) {
  int rounds = 0;
  for (size_t j = 0; j < n; ++j) {
    // Filters with fewer probes pass the extra rounds.
    rounds = std::max(rounds, filters[ids[j]]->probes_);
  }
  uint64 h = hash;
  const uint64 delta = Rotate32(h);
  for (int probe = 0; probe < rounds && n > 0; ++probe, h += delta) {
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint32 id = ids[j];
      // Written before the test is known; kept never exceeds j, so only ids already read are
      // overwritten. If 7 fails in {4, 7, 9}, 9 takes its place and 2 remain.
      ids[kept] = id;
      kept += filters[id]->Passes(probe, h);
    }
    n = kept;
  }
  return n;
}

const std::string* FindBloomFilter(
    const std::vector<std::pair<std::string, std::string> >& items) {
  for (const auto& item : items) {
    if (item.first == kBloomFilterKey) return &item.second;
  }
  return nullptr;
}

}  // namespace sstable
}  // namespace file
