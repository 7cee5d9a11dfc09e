// The one table of build options: every limit refuses one past either end
// and takes both ends, the description's defaults are the table's, and a
// checked description becomes the options and choice it says.

#include "file/sstable/internal/build_options.h"

#include <limits>

#include "gtest/gtest.h"

namespace file {
namespace sstable {
namespace {

// The expected numbers are written out by hand instead of read from the limits, so changing a
// bound or a default fails here until this table is changed too. The rows must stand in the order
// of BuildLimits().
TEST(BuildOptionsTest, EveryLimitHoldsAtItsEnds) {
  const struct {
    const BuildLimit* limit;
    // A default may lie outside its own range: shards and threads default to 0 while their minimum
    // is 1.
    int64 min, max, default_value;
  } kTable[] = {
      {&kCodecLimit, 0, 4, 2},
      {&kBlockSizeLimit, 1, 1 << 30, 4096},
      {&kMemoryLimitLimit, 0, std::numeric_limits<int64>::max(), 0},
      {&kShardsLimit, 1, 99999, 0},
      {&kThreadsLimit, 1, SSTableBuildOption::kMaxBuildThreads, 0},
  };
  // An ASSERT, because the loop below indexes kTable up to the size of BuildLimits(): with fewer
  // rows than limits it would read past the end of the array.
  ASSERT_EQ(sizeof(kTable) / sizeof(kTable[0]), BuildLimits().size());
  for (size_t i = 0; i < BuildLimits().size(); ++i) {
    const BuildLimit& limit = *kTable[i].limit;
    SCOPED_TRACE(limit.name);
    // Compares addresses, so the list must hold this very object at this position, not an equal
    // copy.
    EXPECT_EQ(&limit, BuildLimits()[i]);
    EXPECT_EQ(kTable[i].min, limit.min);
    EXPECT_EQ(kTable[i].max, limit.max);
    EXPECT_EQ(kTable[i].default_value, limit.default_value);
    EXPECT_TRUE(CheckLimit(limit, limit.min).ok());
    EXPECT_TRUE(CheckLimit(limit, limit.max).ok());
    const Status below = CheckLimit(limit, limit.min - 1);
    EXPECT_TRUE(below.IsInvalidArgument());
    EXPECT_EQ(std::string(limit.name) + " must be " +
                  std::to_string(limit.min) + " to " +
                  std::to_string(limit.max) + ", not " +
                  std::to_string(limit.min - 1),
              below.message());
    // The memory limit's maximum is the largest int64, and adding 1 to it would be signed
    // overflow, so that limit has no value above it to try.
    if (limit.max < std::numeric_limits<int64>::max()) {
      EXPECT_TRUE(CheckLimit(limit, limit.max + 1).IsInvalidArgument());
    }
  }
}

TEST(BuildOptionsTest, TheDescriptionStartsAtTheTablesDefaults) {
  const BuildSpec spec;
  EXPECT_EQ(kCodecLimit.default_value, spec.codec);
  EXPECT_EQ(kBlockSizeLimit.default_value, spec.block_size);
  EXPECT_EQ(kMemoryLimitLimit.default_value, spec.memory_limit);
  EXPECT_EQ(kShardsLimit.default_value, spec.shards);
  EXPECT_EQ(kThreadsLimit.default_value, spec.threads);
  EXPECT_FALSE(spec.sorted_input || spec.block_checksums || spec.bloom_filter);
  // Shards and threads are still 0 here, below their minimum of 1, so the check of a whole
  // description accepts a 0 that CheckLimit alone refuses.
  EXPECT_TRUE(CheckBuildSpec(spec).ok());
}

TEST(BuildOptionsTest, OneValidationOfTheWholeDescription) {
  const struct {
    const char* what;
    BuildSpec spec;
    const char* refusal;  // empty: accepted
  } kCases[] = {
      {"defaults", BuildSpec(), ""},
      {"block size 0",
       [] {
         BuildSpec s;
         s.block_size = 0;
         return s;
       }(),
       "block size must be 1 to 1073741824, not 0"},
      {"codec 5",
       [] {
         BuildSpec s;
         s.codec = 5;
         return s;
       }(),
       "codec number must be 0 to 4, not 5"},
      {"negative memory",
       [] {
         BuildSpec s;
         // The expected refusal stops before the upper bound, a 19-digit number; the comparison in
         // the loop needs only the start of the message.
         s.memory_limit = -1;
         return s;
       }(),
       "memory limit must be 0 to"},
      {"100000 shards",
       [] {
         BuildSpec s;
         s.shards = 100000;
         return s;
       }(),
       "shard count must be 1 to 99999, not 100000"},
      {"negative shards",
       [] {
         BuildSpec s;
         // Unlike 0, which the defaults case shows to be accepted, a negative count is refused.
         s.shards = -1;
         return s;
       }(),
       "shard count must be 1 to 99999, not -1"},
      {"257 threads",
       [] {
         BuildSpec s;
         // One past SSTableBuildOption::kMaxBuildThreads.
         s.threads = 257;
         return s;
       }(),
       "threads must be 1 to 256, not 257"},
      {"unknown policy",
       [] {
         BuildSpec s;
         s.shards = 2;
         s.policy = "NoSuchSharding";
         return s;
       }(),
       "unknown sharding policy NoSuchSharding"},
      {"sorted table with a memory limit",
       [] {
         BuildSpec s;
         s.sorted_input = true;
         // Even a limit of 1 is refused for a single sorted table; the last case has the same two
         // fields and passes.
         s.memory_limit = 1;
         return s;
       }(),
       "sorted input streams with constant memory: a memory limit has no use"},
      {"pipelined with threads 4",
       [] {
         BuildSpec s;
         s.pipelined = true;
         s.threads = 4;
         return s;
       }(),
       "pipelined compression is 2 threads, not 4"},
      {"pipelined with threads 2",
       [] {
         BuildSpec s;
         s.pipelined = true;
         s.threads = 2;
         return s;
       }(),
       ""},
      {"sorted set with a memory limit",
       [] {
         BuildSpec s;
         s.sorted_input = true;
         s.memory_limit = 1;
         // The shard count is the only difference from the refused sorted table above: with 3
         // shards the memory limit is accepted.
         s.shards = 3;
         return s;
       }(),
       ""},
  };
  for (const auto& c : kCases) {
    const Status status = CheckBuildSpec(c.spec);
    EXPECT_EQ(*c.refusal == '\0', status.ok()) << c.what;
    // Position 0 means the message starts with the refusal, so a case may give just a prefix.
    EXPECT_EQ(0u, status.message().find(c.refusal))
        << c.what << ": " << status.message();
  }
}

// Pipelined compression gives two threads when the threads are left to
// the flag, and leaves given threads as they are.
TEST(BuildOptionsTest, PipelinedIsTwoThreads) {
  BuildSpec spec;
  EXPECT_EQ(1, OptionOf("t", spec).BuildThreads());
  spec.pipelined = true;
  EXPECT_EQ(SSTableBuildOption::kPipelinedThreads,
            OptionOf("t", spec).BuildThreads());
  // An explicit 2 agrees with pipelined; any other explicit count beside it is what CheckBuildSpec
  // refuses, hence pipelined is cleared before 5 is tried.
  spec.threads = 2;
  EXPECT_EQ(2, OptionOf("t", spec).BuildThreads());
  spec.pipelined = false;
  spec.threads = 5;
  EXPECT_EQ(5, OptionOf("t", spec).BuildThreads());
}

TEST(BuildOptionsTest, CodecNamesComeFromTheOneTable) {
  // Starts outside the codec range of 0 to 4, so a lookup that returned OK without storing a
  // number would fail the comparison.
  int codec = -1;
  for (const auto& entry : Compression_Codec::kCodecs) {
    ASSERT_TRUE(CodecFromName(entry.name, &codec).ok());
    EXPECT_EQ(entry.number, codec);
  }
  const Status unknown = CodecFromName("brotli", &codec);
  EXPECT_EQ("unknown codec brotli (none, lzo, zlib, gzip or snappy)",
            unknown.message());
}

TEST(BuildOptionsTest, ADescriptionBecomesItsOptionsAndChoice) {
  // Most fields get values unlike their defaults, such as 1234 for a block size of 4096 and 99 for
  // a memory limit of 0, so a field lost in the conversion shows up.
  BuildSpec spec;
  spec.codec = Compression_Codec::kSnappy;
  spec.block_size = 1234;
  spec.memory_limit = 99;
  spec.sorted_input = false;
  spec.block_checksums = true;
  spec.bloom_filter = true;
  spec.threads = 3;
  spec.shards = 4;
  const SSTableBuildOption option = OptionOf("out", spec);
  EXPECT_EQ("out", option.GetPath());
  EXPECT_EQ(Compression_Codec::kSnappy, option.GetCompressionCodec());
  EXPECT_EQ(1234u, option.GetBlockSize());
  EXPECT_TRUE(option.WriteBlockChecksums());
  EXPECT_TRUE(option.WriteBloomFilter());
  EXPECT_EQ(3, option.BuildThreads());
  // No policy was set above: asking for 4 shards is enough for the option to carry this one.
  EXPECT_EQ("FingerprintSharding", option.ShardingPolicy());
  const BuildChoice choice = ChoiceOf(spec);
  EXPECT_EQ(99, choice.memory_limit);
  EXPECT_EQ(4, choice.shards);
  EXPECT_FALSE(choice.sorted_input);
  // With the count back at 0 and nothing else changed, the option names no policy, so the shard
  // count decides whether one is filled in.
  spec.shards = 0;
  EXPECT_EQ("", OptionOf("out", spec).ShardingPolicy());
}

}  // namespace
}  // namespace sstable
}  // namespace file
