// Building functions of the extended C interface (sstable_c_ext.h): build
// options, builders of one table, of a whole shard set and of one shard of
// a set, and the sharding policies that route keys to shards.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/sstable/internal/build_options.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/internal/sstable_extern_writer.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/types.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

using file::sstable::BuildSpec;
using file::sstable::cext::Bytes;
using file::sstable::cext::Fail;
using file::sstable::cext::OutputSet;
using file::sstable::cext::OutputTable;

struct sst_policy_t {
  std::unique_ptr<util::ShardingPolicy> policy;
  int shards = 0;
  bool reads_hex = false;  // the policy reads keys as hexadecimal text
};

// One table (one writer, no policy), a shard set (`set`) or one shard of a
// set (one writer, `shard` >= 0).
struct sst_builder_t {
  std::vector<std::unique_ptr<OutputTable>> writers;
  std::unique_ptr<OutputSet> set;
  sst_policy_t policy;
  int shard = -1;
  std::map<std::string, std::string> set_items;  // written into the shard
  bool finished = false;
  int64 count = 0;
  std::unique_ptr<sst_set_report_t> report;  // of `set`, once finished
};

namespace {

const char* PolicyName(const char* policy) {
  return policy == nullptr || *policy == '\0'
             ? file::sstable::kDefaultShardingPolicy
             : policy;
}

bool MakePolicy(const char* name, int shards, sst_policy_t* out,
                std::string* reason) {
  const file::Status count = file::ShardSetFinisher::CheckShardCount(shards);
  if (!count.ok()) {
    *reason = count.message();
    return false;
  }
  out->policy.reset(util::ShardingPolicyRegisterer::GetInstanceByName(name));
  if (out->policy == nullptr) {
    *reason = std::string("unknown sharding policy ") + name;
    return false;
  }
  out->policy->SetShardingNumber(shards);
  out->shards = shards;
  out->reads_hex = util::ReadsHexadecimalKeys(name);
  return true;
}

// Shard of `key`, -1 when the policy answers outside [0, shards).
int ShardOf(const sst_policy_t& policy, const base::StringPiece& key) {
  const uint64 shard = policy.policy->Shard(key.as_string());
  return shard < static_cast<uint64>(policy.shards) ? static_cast<int>(shard)
                                                    : -1;
}

// Adds one writer per path; the failure of the first that cannot be made.
file::Status AddWriters(const std::vector<std::string>& paths,
                        const BuildSpec& spec, sst_builder_t* builder) {
  for (const std::string& path : paths) {
    builder->writers.emplace_back(new OutputTable(path, spec));
    if (!builder->writers.back()->status().ok()) {
      return builder->writers.back()->status();
    }
  }
  return file::Status::OK();
}

sst_builder_t* NewBuilder(const std::vector<std::string>& paths,
                          const sst_options_t* options, sst_builder_t* builder,
                          char** errptr) {
  const sst_options_t defaults;
  const file::Status status =
      AddWriters(paths, (options ? *options : defaults).spec, builder);
  if (!status.ok()) {
    Fail(errptr, status);
    delete builder;
    return nullptr;
  }
  return builder;
}

// The shared frame of the option setters: stores `value` in the field of
// the build description unless the handle is null or `check` (the
// library's rule for the field) refuses it.
template <typename Field, typename Value>
bool SetOption(sst_options_t* options, Field file::sstable::BuildSpec::*field,
               Value value, const file::Status& check, char** errptr) {
  if (options == nullptr) return Fail(errptr, "null options handle");
  if (!check.ok()) return Fail(errptr, check);
  options->spec.*field = value;
  return true;
}

// A new builder of a shard set of `shards` with its policy and the set
// items of the policy and the count (the set id is the caller's); null
// (failure stored in *errptr) when `path` is empty or the policy cannot be
// made.
std::unique_ptr<sst_builder_t> NewSetBuilder(const char* path, int shards,
                                             const char* policy,
                                             char** errptr) {
  std::unique_ptr<sst_builder_t> builder(new sst_builder_t);
  std::string reason;
  if (path == nullptr || *path == '\0') reason = "empty output path";
  if (!reason.empty() ||
      !MakePolicy(PolicyName(policy), shards, &builder->policy, &reason)) {
    Fail(errptr, reason);
    return nullptr;
  }
  builder->set_items[file::sstable::kShardPolicy] = PolicyName(policy);
  builder->set_items[file::sstable::kShardTotalNum] = IntToString(shards);
  return builder;
}

// The four items that mark shard `shard` of the builder's set (and a
// key-range set's split points, one of the library's own items).
void AddSetItems(const sst_builder_t& builder, int shard, OutputTable* w) {
  for (const auto& item : builder.set_items) {
    if (file::SSTableBuilder::IsReservedMetaKey(item.first)) {
      w->AddLibraryMetaData(item.first, item.second);
    } else {
      w->AddMetaData(item.first, item.second);
    }
  }
  w->AddMetaData(file::sstable::kShardID, IntToString(shard));
}

// The writer that takes `key`, or null with *reason.
OutputTable* Route(sst_builder_t* builder, const base::StringPiece& key,
                   std::string* reason) {
  if (builder->policy.policy == nullptr) return builder->writers[0].get();
  const int shard = ShardOf(builder->policy, key);
  if (shard < 0) {
    *reason = "the sharding policy gives no shard for the key";
    return nullptr;
  }
  if (builder->shard < 0) return builder->writers[shard].get();
  if (shard == builder->shard) return builder->writers[0].get();
  *reason = StringPrintf("the key belongs to shard %d, not to shard %d", shard,
                         builder->shard);
  return nullptr;
}

file::Status AddOne(sst_builder_t* builder, const base::StringPiece& key,
                    const base::StringPiece& value) {
  if (builder->finished) {
    return file::Status::InvalidArgument("the builder was already built");
  }
  if (builder->set != nullptr) {
    const file::Status status = builder->set->Add(key, value);
    if (status.ok()) ++builder->count;
    return status;
  }
  std::string reason;
  OutputTable* writer = Route(builder, key, &reason);
  if (writer == nullptr) return file::Status::InvalidArgument(reason);
  const file::Status status = writer->Add(key, value);
  if (status.ok()) ++builder->count;
  return status;
}

// Empty when `offset_count` offsets describe packed entries of all
// `data_length` bytes at `data` (an odd count, ascending from 0 to
// data_length), else what is wrong with them.
std::string PackedOffsetsProblem(const char* data, size_t data_length,
                                 const uint64_t* offsets, size_t offset_count) {
  if (offset_count % 2 == 0 || offsets == nullptr) {
    return StringPrintf("packed entries need an odd offset count, not %zu",
                        offset_count);
  }
  if (data == nullptr && data_length > 0) return "null data with a length";
  if (offsets[0] != 0) return "the first offset is not 0";
  for (size_t i = 1; i < offset_count; ++i) {
    if (offsets[i] < offsets[i - 1]) {
      return StringPrintf("offset %zu is below the one before it", i);
    }
  }
  if (offsets[offset_count - 1] != data_length) {
    return StringPrintf(
        "the last offset is %llu, not the data length %zu",
        static_cast<unsigned long long>(offsets[offset_count - 1]),
        data_length);
  }
  return std::string();
}

}  // namespace

extern "C" {

sst_options_t* sst_options_create(void) { return new sst_options_t; }

void sst_options_destroy(sst_options_t* options) { delete options; }

bool sst_options_set_codec(sst_options_t* options, int codec, char** errptr) {
  return SetOption(options, &BuildSpec::codec, codec,
                   file::sstable::CheckLimit(file::sstable::kCodecLimit, codec),
                   errptr);
}

bool sst_options_set_codec_name(sst_options_t* options, const char* name,
                                char** errptr) {
  int codec = -1;
  const file::Status status =
      file::sstable::CodecFromName(name ? name : "(null)", &codec);
  return SetOption(options, &BuildSpec::codec, codec, status, errptr);
}

bool sst_options_set_block_size(sst_options_t* options, int64_t block_size,
                                char** errptr) {
  return SetOption(
      options, &BuildSpec::block_size, block_size,
      file::sstable::CheckLimit(file::sstable::kBlockSizeLimit, block_size),
      errptr);
}

bool sst_options_set_sorted_input(sst_options_t* options, bool sorted,
                                  char** errptr) {
  return SetOption(options, &BuildSpec::sorted_input, sorted,
                   file::Status::OK(), errptr);
}

bool sst_options_set_memory_limit(sst_options_t* options, int64_t bytes,
                                  char** errptr) {
  return SetOption(
      options, &BuildSpec::memory_limit, bytes,
      file::sstable::CheckLimit(file::sstable::kMemoryLimitLimit, bytes),
      errptr);
}

bool sst_options_set_publish(sst_options_t* options, bool publish,
                             int keep_versions, char** errptr) {
  if (options == nullptr) return Fail(errptr, "null options handle");
  if (keep_versions < 1)
    return Fail(errptr, "keep_versions must be at least 1");
  options->publish = publish;
  options->keep_versions = keep_versions;
  return true;
}

bool sst_options_set_block_checksums(sst_options_t* options, bool on,
                                     char** errptr) {
  return SetOption(options, &BuildSpec::block_checksums, on, file::Status::OK(),
                   errptr);
}

bool sst_options_set_bloom(sst_options_t* options, bool on, char** errptr) {
  return SetOption(options, &BuildSpec::bloom_filter, on, file::Status::OK(),
                   errptr);
}

bool sst_options_set_threads(sst_options_t* options, int threads,
                             char** errptr) {
  if (options == nullptr) return Fail(errptr, "null options handle");
  BuildSpec spec = options->spec;
  spec.threads = threads;
  file::Status status =
      file::sstable::CheckLimit(file::sstable::kThreadsLimit, threads);
  if (status.ok()) status = file::sstable::CheckThreads(spec);
  return SetOption(options, &BuildSpec::threads, threads, status, errptr);
}

bool sst_options_set_pipelined_compression(sst_options_t* options, bool on,
                                           char** errptr) {
  if (options == nullptr) return Fail(errptr, "null options handle");
  BuildSpec spec = options->spec;
  spec.pipelined = on;
  return SetOption(options, &BuildSpec::pipelined, on,
                   file::sstable::CheckThreads(spec), errptr);
}

sst_builder_t* sst_builder_create(const char* path,
                                  const sst_options_t* options, char** errptr) {
  if (path == nullptr || *path == '\0') {
    Fail(errptr, "empty output path");
    return nullptr;
  }
  return NewBuilder({path}, options, new sst_builder_t, errptr);
}

sst_builder_t* sst_builder_create_sharded(const char* path, int shards,
                                          const char* policy,
                                          const sst_options_t* options,
                                          char** errptr) {
  std::unique_ptr<sst_builder_t> builder =
      NewSetBuilder(path, shards, policy, errptr);
  if (builder == nullptr) return nullptr;
  const sst_options_t chosen = options ? *options : sst_options_t();
  builder->set.reset(new OutputSet(path, shards, PolicyName(policy),
                                   chosen.spec, chosen.publish,
                                   chosen.keep_versions));
  if (!builder->set->status().ok()) {
    Fail(errptr, builder->set->status());
    return nullptr;
  }
  return builder.release();
}

sst_builder_t* sst_builder_create_shard(const char* path, int shard, int shards,
                                        int64_t set_id, const char* policy,
                                        const sst_options_t* options,
                                        char** errptr) {
  std::unique_ptr<sst_builder_t> builder =
      NewSetBuilder(path, shards, policy, errptr);
  if (builder == nullptr) return nullptr;
  if (shard < 0 || shard >= shards) {
    Fail(errptr, StringPrintf("shard %d is not in [0, %d)", shard, shards));
    return nullptr;
  }
  builder->shard = shard;
  builder->set_items[file::sstable::kSSTableSetID] = Int64ToString(set_id);
  return NewBuilder(
      {file::ShardingSSTableBuilder::GetShardingPath(path, shard, shards)},
      options, builder.release(), errptr);
}

void sst_builder_destroy(sst_builder_t* builder) { delete builder; }

bool sst_builder_set_split_points(sst_builder_t* builder, const char* data,
                                  const uint64_t* offsets, size_t count,
                                  char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  util::KeyRangeSharding* ranges =
      dynamic_cast<util::KeyRangeSharding*>(builder->policy.policy.get());
  if (ranges == nullptr) {
    return Fail(errptr, "split points need the policy KeyRangeSharding");
  }
  if (builder->finished || builder->count > 0) {
    return Fail(errptr, "split points set after the first entry");
  }
  std::vector<std::string> points;
  std::string reason;
  if (!file::sstable::cext::UnpackItems(data, offsets, count, &points,
                                        &reason) ||
      !ranges->SetSplitPoints(points, &reason)) {
    return Fail(errptr, reason);
  }
  if (builder->set != nullptr) {
    const file::Status status = builder->set->SetSplitPoints(points);
    if (!status.ok()) return Fail(errptr, status);
  } else {
    builder->set_items[util::KeyRangeSharding::kSplitPointsKey] =
        util::KeyRangeSharding::EncodeSplitPoints(points);
  }
  return true;
}

char* sst_builder_split_points(const sst_builder_t* builder, size_t* count,
                               char** errptr) {
  if (count != nullptr) *count = 0;
  if (builder == nullptr || count == nullptr) {
    Fail(errptr, "null builder handle or count");
    return nullptr;
  }
  const util::KeyRangeSharding* ranges =
      dynamic_cast<const util::KeyRangeSharding*>(builder->policy.policy.get());
  if (ranges == nullptr) {
    Fail(errptr, "the builder's policy is not KeyRangeSharding");
    return nullptr;
  }
  const std::vector<std::string>& points = builder->set != nullptr
                                               ? builder->set->SplitPoints()
                                               : ranges->split_points();
  *count = points.size();
  return file::sstable::cext::PackItems(points);
}

bool sst_builder_add(sst_builder_t* builder, const char* key, size_t key_length,
                     const char* value, size_t value_length, char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (!file::sstable::cext::BytesOk(key, key_length) ||
      !file::sstable::cext::BytesOk(value, value_length)) {
    return Fail(errptr, "null key or value with a length");
  }
  const file::Status status =
      AddOne(builder, Bytes(key, key_length), Bytes(value, value_length));
  return status.ok() || Fail(errptr, status);
}

bool sst_builder_add_batch(sst_builder_t* builder, const char* data,
                           const uint64_t* offsets, size_t count,
                           char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (count > 0 && (offsets == nullptr || data == nullptr)) {
    return Fail(errptr, "no data or offsets");
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t* o = offsets + 2 * i;
    if (o[0] > o[1] || o[1] > o[2]) {
      return Fail(errptr, "offsets out of order");
    }
    const file::Status status = AddOne(builder, Bytes(data + o[0], o[1] - o[0]),
                                       Bytes(data + o[1], o[2] - o[1]));
    if (!status.ok()) return Fail(errptr, status);
  }
  return true;
}

bool sst_builder_add_packed(sst_builder_t* builder, const char* data,
                            size_t data_length, const uint64_t* offsets,
                            size_t offset_count, char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  std::string reason =
      PackedOffsetsProblem(data, data_length, offsets, offset_count);
  if (!reason.empty()) return Fail(errptr, reason);
  return sst_builder_add_batch(builder, data, offsets, offset_count / 2,
                               errptr);
}

bool sst_builder_add_metadata(sst_builder_t* builder, const char* key,
                              size_t key_length, const char* value,
                              size_t value_length, char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (builder->finished) {
    return Fail(errptr, "the builder was already built");
  }
  if (!file::sstable::cext::BytesOk(key, key_length) ||
      !file::sstable::cext::BytesOk(value, value_length)) {
    return Fail(errptr, "null key or value with a length");
  }
  const base::StringPiece k = Bytes(key, key_length);
  const file::Status status =
      file::sstable::CheckMetaKey(k, builder->policy.policy != nullptr);
  if (!status.ok()) return Fail(errptr, status);
  const std::string v = Bytes(value, value_length).as_string();
  if (builder->set != nullptr) builder->set->AddMetaData(k.as_string(), v);
  for (auto& writer : builder->writers) writer->AddMetaData(k.as_string(), v);
  return true;
}

bool sst_builder_finish(sst_builder_t* builder, char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (builder->finished) {
    return Fail(errptr, "the builder was already built");
  }
  builder->finished = true;
  if (builder->set != nullptr) {
    const file::Status status = builder->set->Finish();
    builder->report.reset(new sst_set_report_t{builder->set->report()});
    return status.ok() || Fail(errptr, status);
  }
  OutputTable* writer = builder->writers[0].get();  // one table or shard
  if (builder->policy.policy != nullptr) {
    AddSetItems(*builder, builder->shard, writer);
  }
  const file::Status status = writer->Finish();
  return status.ok() || Fail(errptr, status);
}

int64_t sst_builder_count(const sst_builder_t* builder) {
  return builder == nullptr ? -1 : builder->count;
}

int64_t sst_new_set_id(const char* path) {
  return file::ShardingSSTableBuilder::NewSetID(path ? path : "");
}

const sst_set_report_t* sst_builder_set_report(const sst_builder_t* builder) {
  return builder == nullptr ? nullptr : builder->report.get();
}

size_t sst_shard_path(const char* path, int shard, int shards, char* out,
                      size_t capacity) {
  const std::string name = file::sstable::CheckShardIndex(shard, shards).ok()
                               ? file::ShardingSSTableBuilder::GetShardingPath(
                                     path ? path : "", shard, shards)
                               : std::string();
  if (capacity > 0 && out != nullptr) {
    const size_t n = std::min(name.size(), capacity - 1);
    memcpy(out, name.data(), n);
    out[n] = '\0';
  }
  return name.size();
}

int64_t sst_remove_other_shard_counts(const char* path, int shards,
                                      char** errptr) {
  if (path == nullptr || *path == '\0') {
    Fail(errptr, "empty output path");
    return -1;
  }
  const file::Status count = file::ShardSetFinisher::CheckShardCount(shards);
  if (!count.ok()) {
    Fail(errptr, count);
    return -1;
  }
  std::vector<std::string> removed;
  if (!file::ShardingSSTableBuilder::RemoveOtherShardCounts(path, shards,
                                                            &removed)) {
    Fail(errptr,
         std::string("cannot remove the files of an earlier set of ") + path,
         SST_IO_ERROR);
    return -1;
  }
  return static_cast<int64_t>(removed.size());
}

sst_policy_t* sst_policy_create(const char* policy, int shards, char** errptr) {
  std::unique_ptr<sst_policy_t> result(new sst_policy_t);
  std::string reason;
  if (!MakePolicy(PolicyName(policy), shards, result.get(), &reason)) {
    Fail(errptr, reason);
    return nullptr;
  }
  return result.release();
}

void sst_policy_destroy(sst_policy_t* policy) { delete policy; }

bool sst_policy_set_split_points(sst_policy_t* policy, const char* data,
                                 const uint64_t* offsets, size_t count,
                                 char** errptr) {
  if (policy == nullptr) return Fail(errptr, "null policy handle");
  util::KeyRangeSharding* ranges =
      dynamic_cast<util::KeyRangeSharding*>(policy->policy.get());
  if (ranges == nullptr) {
    return Fail(errptr, "split points need the policy KeyRangeSharding");
  }
  std::vector<std::string> points;
  std::string reason;
  if (!file::sstable::cext::UnpackItems(data, offsets, count, &points,
                                        &reason) ||
      !ranges->SetSplitPoints(points, &reason)) {
    return Fail(errptr, reason);
  }
  return true;
}

int sst_policy_shard(const sst_policy_t* policy, const char* key,
                     size_t key_length) {
  if (policy == nullptr || policy->policy == nullptr ||
      !file::sstable::cext::BytesOk(key, key_length)) {
    return -1;
  }
  return ShardOf(*policy, Bytes(key, key_length));
}

bool sst_policy_shard_batch(const sst_policy_t* policy, const char* data,
                            const uint64_t* offsets, size_t count,
                            int32_t* out) {
  if (policy == nullptr || policy->policy == nullptr) return false;
  if (count > 0 && (data == nullptr || offsets == nullptr || out == nullptr)) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t begin = offsets[i], end = offsets[i + 1];
    out[i] =
        begin > end ? -1 : ShardOf(*policy, Bytes(data + begin, end - begin));
  }
  return true;
}

bool sst_policy_reads_hexadecimal(const sst_policy_t* policy) {
  return policy != nullptr && policy->reads_hex;
}

int64_t sst_policy_count_non_hexadecimal(const sst_policy_t* policy,
                                         const char* data,
                                         const uint64_t* offsets, size_t count,
                                         size_t* first) {
  if (first != nullptr) *first = count;
  if (policy == nullptr || policy->policy == nullptr) return -1;
  if (count > 0 && (data == nullptr || offsets == nullptr)) return -1;
  if (!policy->reads_hex) return 0;
  int64_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t begin = offsets[i], end = offsets[i + 1];
    if (begin > end) return -1;
    if (util::IsHexadecimalKey(std::string(data + begin, end - begin))) {
      continue;
    }
    if (found++ == 0 && first != nullptr) *first = i;
  }
  return found;
}

int sst_shard_of(const char* key, size_t key_length, int shards,
                 const char* policy, char** errptr) {
  if (!file::sstable::cext::BytesOk(key, key_length)) {
    Fail(errptr, "null key with a length");
    return -1;
  }
  sst_policy_t* made = sst_policy_create(policy, shards, errptr);
  if (made == nullptr) return -1;
  const int shard = sst_policy_shard(made, key, key_length);
  sst_policy_destroy(made);
  return shard;
}

}  // extern "C"
