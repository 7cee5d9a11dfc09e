// file::sstable::BuildSpec: one description of a table build as every front
// end gives it (the sstable tool, the extended C interface and, through it,
// the Python binding), with the limits and the default of every numeric
// setting in one table (BuildLimits) and one validation (CheckBuildSpec).
// A front end only converts its arguments (a flag, a C call, a keyword)
// into a BuildSpec field, checks it here and makes the builder from it
// (OptionOf, ChoiceOf, and NewBuilder of front_end.h); it applies no rule
// of its own.
//
// Thread-safety: plain values and stateless functions.
#ifndef FILE_SSTABLE_INTERNAL_BUILD_OPTIONS_H_
#define FILE_SSTABLE_INTERNAL_BUILD_OPTIONS_H_

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace sstable {

// The limits and the default of one numeric setting of a build.
struct BuildLimit {
  const char* name;  // as messages call it: "block size"
  int64 min;
  int64 max;
  int64 default_value;
};

// Codec number: kLzo to kSnappy, default kUnCompress (none).
extern const BuildLimit kCodecLimit;
// Minimum uncompressed size of a data block: 1 byte to 1 GiB, default
// 65536 (kDefaultBlockSize).
extern const BuildLimit kBlockSizeLimit;
// Key and value bytes held in memory before spilling: 0 (hold everything)
// and up, default 0.
extern const BuildLimit kMemoryLimitLimit;
// Shards of a set: 1 to 99,999 (the five digits of a shard file name),
// default 0 (one table, no set).
extern const BuildLimit kShardsLimit;
// Threads that compress and write the data blocks: 1 to
// SSTableBuildOption::kMaxBuildThreads, default 0 (the flag
// sstable_build_threads, which starts none).
extern const BuildLimit kThreadsLimit;

// The default block size of every front end. Point lookups read and
// search one block: a cold lookup costs about the time to read and parse
// a block, which a 64 KiB block makes several times dearer than a 4 KiB
// one, while scans, the index and compression gain little below 64 KiB
// (see bench/README.md, read_bench and build_bench by block size).
const int64 kDefaultBlockSize = 4096;

// The sharding policy of a set that names none: "FingerprintSharding".
extern const char kDefaultShardingPolicy[];

// Every limit above, for the front ends' help texts and the tests.
const std::vector<const BuildLimit*>& BuildLimits();

// One description of a build.
struct BuildSpec {
  int codec = Compression_Codec::kUnCompress;
  int64 block_size = kDefaultBlockSize;
  // Input in any order: 0 holds every entry in memory until the build; a
  // positive limit spills into temporary tables (BuildChoice).
  int64 memory_limit = 0;
  // Input arrives in ascending key order: streamed with constant memory.
  bool sorted_input = false;
  // 0: one table; N >= 1: a shard set of N files routed by `policy`.
  int shards = 0;
  // Registered sharding policy of a set; empty: "FingerprintSharding".
  std::string policy;
  bool block_checksums = false;
  bool bloom_filter = false;
  // 0: the flag sstable_build_threads.
  int threads = 0;
  // Pipelined compression, the former name of two threads: with threads
  // 0 it gives SSTableBuildOption::kPipelinedThreads; with threads given
  // they must agree.
  bool pipelined = false;
};

// OK when `value` lies within `limit`; otherwise InvalidArgument
// "<name> must be <min> to <max>, not <value>".
Status CheckLimit(const BuildLimit& limit, int64 value);

// The codec number of `name` ("none", "lzo", "zlib", "gzip", "snappy") in
// *codec; InvalidArgument naming the known names otherwise.
Status CodecFromName(const std::string& name, int* codec);

// OK when the threads of `spec` are 0 or within kThreadsLimit and, with
// `pipelined`, 0 or SSTableBuildOption::kPipelinedThreads; InvalidArgument
// with the reason otherwise. Part of CheckBuildSpec, and what a front end
// checks before it sets either of the two.
Status CheckThreads(const BuildSpec& spec);

// OK when `spec` describes a build: every number within its limit (the
// shard count 0 or within kShardsLimit, the threads as CheckThreads
// wants), a registered policy for a set, and no memory limit with
// sorted input for one table (which streams with constant memory and
// would not use it). InvalidArgument with the first reason otherwise.
Status CheckBuildSpec(const BuildSpec& spec);

// The options of a checked `spec` for the table (or the set) at `path`.
SSTableBuildOption OptionOf(const std::string& path, const BuildSpec& spec);
// The builder choice of a checked `spec`.
BuildChoice ChoiceOf(const BuildSpec& spec);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_BUILD_OPTIONS_H_
