// Building functions of the extended C interface (sstable_c_ext.h): build
// options, builders of one table, of a whole shard set and of one shard of
// a set. The sharding policies that route keys to shards are in
// sstable_extern_shards.cc.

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
using file::sstable::cext::MakePolicy;
using file::sstable::cext::OutputSet;
using file::sstable::cext::OutputTable;
using file::sstable::cext::PolicyName;
using file::sstable::cext::ShardOf;

// One table (one writer, no policy), a shard set (`set`) or one shard of a
// set (one writer, `shard` >= 0).
struct sst_builder_t {
  // A plain builder or a single-shard builder holds its one writer at index 0. A builder with
  // `set` leaves this empty, because the set takes the entries itself.
  std::vector<std::unique_ptr<OutputTable>> writers;
  std::unique_ptr<OutputSet> set;
  // A null inner `policy` marks a plain table. Routing, the metadata key check and the set items
  // written at finish all branch on it.
  sst_policy_t policy;
  // Stays -1 except in a builder made for one shard of a set.
  int shard = -1;
  std::map<std::string, std::string> set_items;  // written into the shard
  // Set before the final write is attempted, so a failed finish also closes the builder to further
  // entries, metadata and finish calls.
  bool finished = false;
  // Entries accepted so far. A refused or failed add leaves it unchanged.
  int64 count = 0;
  std::unique_ptr<sst_set_report_t> report;  // of `set`, once finished
};

namespace {

// Adds one writer per path; the failure of the first that cannot be made.
file::Status AddWriters(const std::vector<std::string>& paths,
                        const BuildSpec& spec, sst_builder_t* builder) {
  for (const std::string& path : paths) {
    builder->writers.emplace_back(new OutputTable(path, spec));
    // The failed writer stays in the vector, so it is freed together with the builder that owns
    // it.
    if (!builder->writers.back()->status().ok()) {
      return builder->writers.back()->status();
    }
  }
  return file::Status::OK();
}

// Takes ownership of `builder`: it is returned on success and deleted on failure, so a caller must
// not touch its own pointer afterwards. Null `options` means a default-constructed set of options.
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
  // The handle is tested before the check result, so a null handle is reported as such even when
  // the value is bad too. A refused value leaves the old setting in place.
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
  // An empty path fills `reason`, and the || below then skips MakePolicy, so the path failure is
  // the one reported. Otherwise `reason` is left for MakePolicy to fill.
  if (path == nullptr || *path == '\0') reason = "empty output path";
  if (!reason.empty() ||
      !MakePolicy(PolicyName(policy), shards, &builder->policy, &reason)) {
    Fail(errptr, reason);
    return nullptr;
  }
  // These items are recorded now but reach a table only at finish, through AddSetItems.
  builder->set_items[file::sstable::kShardPolicy] = PolicyName(policy);
  builder->set_items[file::sstable::kShardTotalNum] = IntToString(shards);
  return builder;
}

// The four items that mark shard `shard` of the builder's set (and a
// key-range set's split points, one of the library's own items).
void AddSetItems(const sst_builder_t& builder, int shard, OutputTable* w) {
  for (const auto& item : builder.set_items) {
    // Keys the library reserves for itself go in through a separate call; the remaining items take
    // the same path as user metadata.
    if (file::SSTableBuilder::IsReservedMetaKey(item.first)) {
      w->AddLibraryMetaData(item.first, item.second);
    } else {
      w->AddMetaData(item.first, item.second);
    }
  }
  // The shard number is kept out of `set_items` and passed in by the caller, as it belongs to the
  // one table being written.
  w->AddMetaData(file::sstable::kShardID, IntToString(shard));
}

// The writer that takes `key`, or null with *reason.
OutputTable* Route(sst_builder_t* builder, const base::StringPiece& key,
                   std::string* reason) {
  // Without a policy there is nothing to route: each key goes to the single table.
  if (builder->policy.policy == nullptr) return builder->writers[0].get();
  const int shard = ShardOf(builder->policy, key);
  // A negative shard means the policy could not place the key. It must be caught before the number
  // is compared or used as an index.
  if (shard < 0) {
    *reason = "the sharding policy gives no shard for the key";
    return nullptr;
  }
  if (builder->shard < 0) return builder->writers[shard].get();
  // A single-shard builder has one writer whatever its shard number: for shard 3 of 8, a key
  // routed to 3 goes to writers[0], and a key routed to 5 is refused.
  if (shard == builder->shard) return builder->writers[0].get();
  *reason = StringPrintf("the key belongs to shard %d, not to shard %d", shard,
                         builder->shard);
  return nullptr;
}

// The shared path of single, batch and packed adds, so the finished check, the routing and the
// counting are the same for all three.
file::Status AddOne(sst_builder_t* builder, const base::StringPiece& key,
                    const base::StringPiece& value) {
  if (builder->finished) {
    return file::Status::InvalidArgument("the builder was already built");
  }
  // A set receives the entry directly; Route serves only builders that hold their own writers.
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
  // N entries need 2N + 1 offsets, so an even count cannot be right. Zero is even and is refused
  // here too, which is what allows offsets[0] to be read below.
  if (offset_count % 2 == 0 || offsets == nullptr) {
    return StringPrintf("packed entries need an odd offset count, not %zu",
                        offset_count);
  }
  if (data == nullptr && data_length > 0) return "null data with a length";
  if (offsets[0] != 0) return "the first offset is not 0";
  // Equal neighbours are accepted, since they describe an empty key or value.
  for (size_t i = 1; i < offset_count; ++i) {
    if (offsets[i] < offsets[i - 1]) {
      return StringPrintf("offset %zu is below the one before it", i);
    }
  }
  // With the first offset 0 and none descending, a last offset equal to the length proves that all
  // offsets lie inside the data. A lone offset 0 with length 0 passes and describes no entries.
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

// The caller owns the handle and releases it with sst_options_destroy.
sst_options_t* sst_options_create(void) { return new sst_options_t; }

void sst_options_destroy(sst_options_t* options) { delete options; }

bool sst_options_set_codec(sst_options_t* options, int codec, char** errptr) {
  return SetOption(options, &BuildSpec::codec, codec,
                   file::sstable::CheckLimit(file::sstable::kCodecLimit, codec),
                   errptr);
}

bool sst_options_set_codec_name(sst_options_t* options, const char* name,
                                char** errptr) {
  // The -1 is only a placeholder: when the name lookup fails, SetOption refuses on `status` and
  // never stores it.
  int codec = -1;
  const file::Status status =
      file::sstable::CodecFromName(name ? name : "(null)", &codec);
  return SetOption(options, &BuildSpec::codec, codec, status, errptr);
}

bool sst_options_set_block_size(sst_options_t* options, int64_t block_size,
                                char** errptr) {
  // The limit is checked on the full 64-bit argument, before the value is assigned to the field.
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
  // Checked even when `publish` is false. Both fields are written only after the checks, so a
  // refusal changes neither.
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
  // SetOption makes the same test, but the copy of `options->spec` below would already have
  // dereferenced the null handle.
  if (options == nullptr) return Fail(errptr, "null options handle");
  // CheckThreads judges a whole build description, so the new value is tried on a copy together
  // with the settings made so far. The real options change only if that combination is accepted.
  BuildSpec spec = options->spec;
  spec.threads = threads;
  file::Status status =
      file::sstable::CheckLimit(file::sstable::kThreadsLimit, threads);
  // The combination is looked at only when the number is within its own limit, so a limit failure
  // is the one reported.
  if (status.ok()) status = file::sstable::CheckThreads(spec);
  return SetOption(options, &BuildSpec::threads, threads, status, errptr);
}

bool sst_options_set_pipelined_compression(sst_options_t* options, bool on,
                                           char** errptr) {
  if (options == nullptr) return Fail(errptr, "null options handle");
  BuildSpec spec = options->spec;
  // Tried on a copy, as for the thread count, so a refused combination leaves the options as they
  // were.
  spec.pipelined = on;
  return SetOption(options, &BuildSpec::pipelined, on,
                   file::sstable::CheckThreads(spec), errptr);
}

sst_builder_t* sst_builder_create(const char* path,
                                  const sst_options_t* options, char** errptr) {
  // Tested before the builder is allocated, so there is nothing to free on this return.
  if (path == nullptr || *path == '\0') {
    Fail(errptr, "empty output path");
    return nullptr;
  }
  // NewBuilder owns the new object from here on and deletes it if the table cannot be opened. No
  // policy is set, which makes this a plain table.
  return NewBuilder({path}, options, new sst_builder_t, errptr);
}

sst_builder_t* sst_builder_create_sharded(const char* path, int shards,
                                          const char* policy,
                                          const sst_options_t* options,
                                          char** errptr) {
  std::unique_ptr<sst_builder_t> builder =
      NewSetBuilder(path, shards, policy, errptr);
  if (builder == nullptr) return nullptr;
  // The set also needs `publish` and `keep_versions`, which the single-table and single-shard
  // paths do not read.
  const sst_options_t chosen = options ? *options : sst_options_t();
  builder->set.reset(new OutputSet(path, shards, PolicyName(policy),
                                   chosen.spec, chosen.publish,
                                   chosen.keep_versions));
  // The unique_ptr still owns the builder here, so returning null frees it along with the set.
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
  // Shards count from 0: with 4 shards, 0 to 3 are accepted and 4 is refused.
  if (shard < 0 || shard >= shards) {
    Fail(errptr, StringPrintf("shard %d is not in [0, %d)", shard, shards));
    return nullptr;
  }
  builder->shard = shard;
  // The id is stored as the caller gave it; nothing here compares it with the id used for the
  // other shards.
  builder->set_items[file::sstable::kSSTableSetID] = Int64ToString(set_id);
  // The release hands the builder to NewBuilder, which deletes it on failure. The file name is
  // derived from the base path, the shard and the shard count.
  return NewBuilder(
      {file::ShardingSSTableBuilder::GetShardingPath(path, shard, shards)},
      options, builder.release(), errptr);
}

void sst_builder_destroy(sst_builder_t* builder) { delete builder; }

bool sst_builder_set_split_points(sst_builder_t* builder, const char* data,
                                  const uint64_t* offsets, size_t count,
                                  char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  // Split points decide which shard a key belongs to, so changing them after an entry was accepted
  // could leave that entry in the wrong shard. Entries that were refused do not count.
  if (builder->finished || builder->count > 0) {
    return Fail(errptr, "split points set after the first entry");
  }
  std::vector<std::string> points;
  // This call gets `errptr` itself, so its failure is returned without another Fail.
  if (!file::sstable::cext::SetSplitPoints(&builder->policy, data, offsets,
                                           count, &points, errptr)) {
    return false;
  }
  if (builder->set != nullptr) {
    const file::Status status = builder->set->SetSplitPoints(points);
    if (!status.ok()) return Fail(errptr, status);
  } else {
    // A single shard keeps the encoded points among its set items, to be written at finish.
    // Another call before the first entry replaces them.
    builder->set_items[util::KeyRangeSharding::kSplitPointsKey] =
        util::KeyRangeSharding::EncodeSplitPoints(points);
  }
  return true;
}

char* sst_builder_split_points(const sst_builder_t* builder, size_t* count,
                               char** errptr) {
  // Zeroed first, so that the failures below leave a count of 0 rather than an old value.
  if (count != nullptr) *count = 0;
  if (builder == nullptr || count == nullptr) {
    Fail(errptr, "null builder handle or count");
    return nullptr;
  }
  // The cast yields null for a different policy and also for a plain table without one, so both
  // get the same failure.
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
  // The result is one malloc block, released with sst_free: offsets from the start of the block,
  // then the bytes. For "ab" and "c" the header takes 3 * 8 = 24 bytes, the offsets are 24, 26 and
  // 27, and the block is 27 bytes long. With no points the result is null with a count of 0, and
  // no failure is stored.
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

// Adds `count` entries described by 2 * count + 1 offsets. Entries are added one by one, so a
// failure part way leaves the earlier ones in the builder; sst_builder_count tells how many were
// taken. No data length is passed, so keeping the offsets within the data is up to the caller.
bool sst_builder_add_batch(sst_builder_t* builder, const char* data,
                           const uint64_t* offsets, size_t count,
                           char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (count > 0 && (offsets == nullptr || data == nullptr)) {
    return Fail(errptr, "no data or offsets");
  }
  for (size_t i = 0; i < count; ++i) {
    // Neighbouring entries share an offset. With offsets 0, 2, 5, 7, 9, entry 1 reads 5, 7 and 9:
    // its key is bytes 5 and 6, its value bytes 7 and 8.
    const uint64_t* o = offsets + 2 * i;
    // Must come before the subtractions below: the offsets are unsigned, so a descending pair
    // would wrap to a huge length.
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
  // All offsets are checked before the first add, so badly formed offsets add nothing, unlike in
  // sst_builder_add_batch. An entry refused later still leaves the ones before it in place.
  std::string reason =
      PackedOffsetsProblem(data, data_length, offsets, offset_count);
  if (!reason.empty()) return Fail(errptr, reason);
  // Halving the odd count drops the closing offset: 5 offsets give 2 entries, and 1 offset gives
  // none.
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
  // The key rule is told whether the builder has a policy, so what is allowed can differ between a
  // plain table and a part of a set.
  const file::Status status =
      file::sstable::CheckMetaKey(k, builder->policy.policy != nullptr);
  if (!status.ok()) return Fail(errptr, status);
  const std::string v = Bytes(value, value_length).as_string();
  // Only one of these two lines has an effect: a builder with a set has no writers of its own, and
  // the others have no set.
  if (builder->set != nullptr) builder->set->AddMetaData(k.as_string(), v);
  for (auto& writer : builder->writers) writer->AddMetaData(k.as_string(), v);
  return true;
}

bool sst_builder_finish(sst_builder_t* builder, char** errptr) {
  if (builder == nullptr) return Fail(errptr, "null builder handle");
  if (builder->finished) {
    return Fail(errptr, "the builder was already built");
  }
  // Set ahead of the work, so a finish that fails cannot be repeated on this builder.
  builder->finished = true;
  if (builder->set != nullptr) {
    const file::Status status = builder->set->Finish();
    // Copied before the status is examined, so the report is available after a failed finish as
    // well.
    builder->report.reset(new sst_set_report_t{builder->set->report()});
    return status.ok() || Fail(errptr, status);
  }
  OutputTable* writer = builder->writers[0].get();  // one table or shard
  // Written at the last moment, so split points set after creation are included. A plain table has
  // no policy and gets none of these items.
  if (builder->policy.policy != nullptr) {
    AddSetItems(*builder, builder->shard, writer);
  }
  const file::Status status = writer->Finish();
  return status.ok() || Fail(errptr, status);
}

// Returns -1 for a null handle, which keeps it apart from a builder with no entries. The count
// stays readable after finish.
int64_t sst_builder_count(const sst_builder_t* builder) {
  return builder == nullptr ? -1 : builder->count;
}

// Null until a shard set has been finished, and always null for a plain table or a single shard.
// The builder owns the report, so the pointer is valid only until sst_builder_destroy.
const sst_set_report_t* sst_builder_set_report(const sst_builder_t* builder) {
  return builder == nullptr ? nullptr : builder->report.get();
}

}  // extern "C"
