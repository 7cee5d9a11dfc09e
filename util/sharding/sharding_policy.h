// util::ShardingPolicy: decides which of n shards a key belongs to. The
// writer and the reader of a sharded table set both route keys with the
// policy named in the set's metadata, so every formula is bit-exact on
// unsigned 64-bit integers.
//
// Policies are created by name through util::ShardingPolicyRegisterer
// (the caller owns the result), then given the shard count with
// SetShardingNumber. Registered names: "DocIDSharding",
// "DocIDRangeSharding", "FingerprintSharding", "TavrinWordIDSharding".
//
// Every result lies in [0, n). A shard count of 0 (or, for the range
// policy, a mask smaller than the count) routes everything to 0 with an
// ERROR line; callers refuse such sets before routing.
//
// Thread-safety: Shard() is const and may run on many threads at once once
// the shard count is set.
#ifndef UTIL_SHARDING_SHARDING_POLICY_H_
#define UTIL_SHARDING_SHARDING_POLICY_H_

#include <string>

#include "base/basictypes.h"
#include "util/registerer/registerer.h"

namespace util {

class ShardingPolicy {
 public:
  ShardingPolicy();
  virtual ~ShardingPolicy();

  // Shard index of a key text. The base class ends the process.
  virtual uint64 Shard(const std::string& key) const;
  // Shard index of a numeric key. The base class ends the process.
  virtual uint64 Shard(uint64 key) const;

  // Sets the number of shards n (must be at least 1 before Shard()).
  void SetShardingNumber(uint64 number) { sharding_number_ = number; }
  // Sets the range width m used by DocIDRangeSharding.
  void SetShardingMask(uint64 mask) { sharding_mask_ = mask; }

  uint64 sharding_number() const { return sharding_number_; }
  uint64 sharding_mask() const { return sharding_mask_; }

 protected:
  // True when n is usable; otherwise logs one ERROR line.
  bool ValidNumber() const;

  uint64 sharding_number_;
  uint64 sharding_mask_;

 private:
  DISALLOW_COPY_AND_ASSIGN(ShardingPolicy);
};

// H(key) mod n, k mod n; H is base::StringToFingerprint.
class DocIDSharding : public ShardingPolicy {
 public:
  DocIDSharding();
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override;
  uint64 Shard(uint64 key) const override;
};

// Splits 0..m-1 into n runs of W = m div n positions and returns the run
// holding k mod m; positions past the last whole run go to shard n - 1.
class DocIDRangeSharding : public ShardingPolicy {
 public:
  DocIDRangeSharding();
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override;
  uint64 Shard(uint64 key) const override;
};

// base::Fingerprint(key) mod n. The numeric form is not provided.
class FingerprintSharding : public ShardingPolicy {
 public:
  FingerprintSharding();
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override;
};

// H(key) mod n, k mod n.
class TavrinWordIDSharding : public ShardingPolicy {
 public:
  TavrinWordIDSharding();
  using ShardingPolicy::Shard;
  uint64 Shard(const std::string& key) const override;
  uint64 Shard(uint64 key) const override;
};

// Whether the policy registered as `name` reads a key as hexadecimal text
// (base::StringToFingerprint): DocIDSharding, DocIDRangeSharding and
// TavrinWordIDSharding.
bool ReadsHexadecimalKeys(const std::string& name);
// Whether `key` is hexadecimal text as those policies read it in full: an
// optional "0x" or "0X" followed by 1 to 16 hexadecimal digits and
// nothing else. Other keys still route (the policies ignore what follows
// the digits, read no digits as 0 and too many as 2^64 - 1), mostly all
// to one shard.
bool IsHexadecimalKey(const std::string& key);

// util::ShardingPolicyRegisterer::GetInstanceByName(name) and friends.
REGISTER_REGISTERER(ShardingPolicy);

// Users of the static archive get the policies' registrations linked in.
REGISTERER_LINK(DocIDSharding)
REGISTERER_LINK(DocIDRangeSharding)
REGISTERER_LINK(FingerprintSharding)
REGISTERER_LINK(TavrinWordIDSharding)

}  // namespace util

#endif  // UTIL_SHARDING_SHARDING_POLICY_H_
