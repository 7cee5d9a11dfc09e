/*
 * Maps keys to shard indexes by modulo or by range, and tests whether key text is plain
 * hexadecimal. In the policies that accept both key forms, the text overload turns the key into a
 * 64-bit number and hands it to the numeric overload, so both forms share one formula. The shard
 * count and mask live in the base class and must be set before routing starts, since Shard() reads
 * them without locking.
 */
#include "util/sharding/sharding_policy.h"

#include <cctype>

#include "base/hash.h"
#include "base/logging.h"

namespace util {

namespace {
const uint64 kAllBits = ~static_cast<uint64>(0);
}  // namespace

ShardingPolicy::ShardingPolicy()
    : sharding_number_(0), sharding_mask_(kAllBits) {}

ShardingPolicy::~ShardingPolicy() {}

uint64 ShardingPolicy::Shard(const std::string& /*key*/) const {
  CHECK(false) << "not implemented.";
  return 0;
}

uint64 ShardingPolicy::Shard(uint64 /*key*/) const {
  CHECK(false) << "not implemented.";
  return 0;
}

bool ShardingPolicy::ValidNumber() const {
  if (sharding_number_ != 0) return true;
  LOG(ERROR) << "sharding number is 0; every key goes to shard 0.";
  return false;
}

// Until SetShardingNumber is called, the count is 2^64 - 1, which passes ValidNumber and leaves
// every smaller key unchanged by the modulo.
DocIDSharding::DocIDSharding() { sharding_number_ = kAllBits; }

uint64 DocIDSharding::Shard(const std::string& key) const {
  return Shard(base::StringToFingerprint(key));
}

uint64 DocIDSharding::Shard(uint64 key) const {
  return ValidNumber() ? key % sharding_number_ : 0;
}

DocIDRangeSharding::DocIDRangeSharding() { sharding_number_ = kAllBits; }

uint64 DocIDRangeSharding::Shard(const std::string& key) const {
  return Shard(base::StringToFingerprint(key));
}

uint64 DocIDRangeSharding::Shard(uint64 key) const {
  if (!ValidNumber()) return 0;
  // Past this check the mask is at least the count, which is at least 1, so neither divisor below
  // can be zero.
  if (sharding_mask_ < sharding_number_) {
    LOG(ERROR) << "sharding mask " << sharding_mask_
               << " is smaller than the sharding number " << sharding_number_
               << "; every key goes to shard 0.";
    return 0;
  }
  // With mask 10 and count 3 the width is 3: key 25 gives position 5 and run 1, while key 9 gives
  // run 3, which is clamped to shard 2.
  const uint64 width = sharding_mask_ / sharding_number_;
  const uint64 run = (key % sharding_mask_) / width;
  // Positions past the last whole run belong to the last shard.
  return run < sharding_number_ ? run : sharding_number_ - 1;
}

FingerprintSharding::FingerprintSharding() { sharding_number_ = kAllBits; }

uint64 FingerprintSharding::Shard(const std::string& key) const {
  // Hashes the text directly; a numeric key reaches the base overload and ends the process.
  return ValidNumber() ? base::Fingerprint(key) % sharding_number_ : 0;
}

TavrinWordIDSharding::TavrinWordIDSharding() { sharding_number_ = kAllBits; }

uint64 TavrinWordIDSharding::Shard(const std::string& key) const {
  return Shard(base::StringToFingerprint(key));
}

uint64 TavrinWordIDSharding::Shard(uint64 key) const {
  return ValidNumber() ? key % sharding_number_ : 0;
}

bool ReadsHexadecimalKeys(const std::string& name) {
  return name == "DocIDSharding" || name == "DocIDRangeSharding" ||
         name == "TavrinWordIDSharding";
}

bool IsHexadecimalKey(const std::string& key) {
  size_t at = 0;
  if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
    at = 2;
  }
  // A bare "0x" leaves zero digits and is rejected.
  const size_t digits = key.size() - at;
  if (digits == 0 || digits > 16) return false;
  for (; at < key.size(); ++at) {
    // The cast matters because isxdigit is undefined for negative char values other than EOF.
    if (!isxdigit(static_cast<unsigned char>(key[at]))) return false;
  }
  return true;
}

// Load-time registrations, ahead of every other static initialiser of the
// library and in this order; file::FilePosix follows with priority 105.
REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, DocIDSharding, 101);
REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, DocIDRangeSharding, 102);
REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, FingerprintSharding, 103);
REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, TavrinWordIDSharding, 104);

}  // namespace util
