// The one table of build options and its validation.

#include "file/sstable/internal/build_options.h"

#include <limits>

#include "file/sstable/public/shard_set.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace sstable {

// Checks the numbers and combinations of a build spec, then turns the spec into the settings a
// builder takes. The limit constants feed CheckLimit, which CheckBuildSpec applies field by field
// before the rules that span several fields. OptionOf and ChoiceOf check nothing themselves, so a
// spec must pass CheckBuildSpec first.
const BuildLimit kCodecLimit = {"codec number", Compression_Codec::kLzo,
                                Compression_Codec::kSnappy,
                                Compression_Codec::kUnCompress};
const BuildLimit kBlockSizeLimit = {"block size", 1, int64{1} << 30,
                                    kDefaultBlockSize};
const BuildLimit kMemoryLimitLimit = {"memory limit", 0,
                                      std::numeric_limits<int64>::max(), 0};
// The default 0 lies below the minimum on purpose: it means no set, so callers must test for 0
// before CheckLimit, which would refuse it. The thread limit works the same way.
const BuildLimit kShardsLimit = {"shard count", 1, ShardSetFinisher::kMaxShards,
                                 0};
const BuildLimit kThreadsLimit = {"threads", 1,
                                  SSTableBuildOption::kMaxBuildThreads, 0};

const char kDefaultShardingPolicy[] = "FingerprintSharding";

const std::vector<const BuildLimit*>& BuildLimits() {
  static const std::vector<const BuildLimit*> kAll = {
      &kCodecLimit, &kBlockSizeLimit, &kMemoryLimitLimit, &kShardsLimit,
      &kThreadsLimit};
  return kAll;
}

// Both ends are inclusive: a block size of 1 passes and 0 is refused.
Status CheckLimit(const BuildLimit& limit, int64 value) {
  if (value >= limit.min && value <= limit.max) return Status::OK();
  return Status::InvalidArgument(
      std::string(limit.name) + " must be " + std::to_string(limit.min) +
      " to " + std::to_string(limit.max) + ", not " + std::to_string(value));
}

// *codec is overwritten even on failure, then holding a negative number, so use it only after an
// OK status.
Status CodecFromName(const std::string& name, int* codec) {
  *codec = Compression_Codec::FromName(name);
  if (*codec >= 0) return Status::OK();
  return Status::InvalidArgument("unknown codec " + name + " (" +
                                 Compression_Codec::kNames + ")");
}

Status CheckThreads(const BuildSpec& spec) {
  if (spec.threads != 0) {
    const Status status = CheckLimit(kThreadsLimit, spec.threads);
    if (!status.ok()) return status;
  }
  const int pipelined = SSTableBuildOption::kPipelinedThreads;
  // Pipelined with 0 threads passes here, and OptionOf then switches pipelining on.
  if (spec.pipelined && spec.threads != 0 && spec.threads != pipelined) {
    return Status::InvalidArgument(
        "pipelined compression is " + std::to_string(pipelined) +
        " threads, not " + std::to_string(spec.threads));
  }
  return Status::OK();
}

Status CheckBuildSpec(const BuildSpec& spec) {
  Status status = CheckLimit(kCodecLimit, spec.codec);
  // Each check runs only while the status is OK, so the first failure is the one reported: block
  // size 0 with threads -1 names the block size.
  if (status.ok()) status = CheckLimit(kBlockSizeLimit, spec.block_size);
  if (status.ok()) status = CheckLimit(kMemoryLimitLimit, spec.memory_limit);
  if (status.ok() && spec.shards != 0) {
    status = CheckLimit(kShardsLimit, spec.shards);
  }
  if (status.ok()) status = CheckThreads(spec);
  if (!status.ok()) return status;
  // An empty policy passes because OptionOf substitutes the default; without shards the policy is
  // never used.
  if (spec.shards != 0 && !spec.policy.empty() &&
      !util::ShardingPolicyRegisterer::IsValid(spec.policy)) {
    return Status::InvalidArgument("unknown sharding policy " + spec.policy);
  }
  // A shard set may combine sorted input with a memory limit; only a single table may not.
  if (spec.shards == 0 && spec.sorted_input && spec.memory_limit > 0) {
    return Status::InvalidArgument(
        "sorted input streams with constant memory: a memory limit has no "
        "use");
  }
  return Status::OK();
}

SSTableBuildOption OptionOf(const std::string& path, const BuildSpec& spec) {
  SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(spec.codec);
  // The cast keeps the value only because the checked maximum, 2^30, fits an int.
  option.SetBlockSize(static_cast<int>(spec.block_size));
  option.SetWriteBlockChecksums(spec.block_checksums);
  option.SetWriteBloomFilter(spec.bloom_filter);
  option.SetBuildThreads(spec.threads);
  if (spec.threads == 0 && spec.pipelined) option.SetPipelinedCompression(true);
  if (spec.shards != 0) {
    option.SetShardingPolicy(spec.policy.empty() ? kDefaultShardingPolicy
                                                 : spec.policy);
  }
  return option;
}

BuildChoice ChoiceOf(const BuildSpec& spec) {
  BuildChoice choice;
  choice.sorted_input = spec.sorted_input;
  choice.memory_limit = spec.memory_limit;
  choice.shards = spec.shards;
  return choice;
}

}  // namespace sstable
}  // namespace file
