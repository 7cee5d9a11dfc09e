// Sharding functions of the extended C interface (sstable_c_ext.h): the
// sharding policies that route keys to shards (sst_policy_*, sst_shard_of),
// shard file names, set ids and the removal of an earlier set's files; and
// the policy helpers that the builders share (sstable_extern_internal.h).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/sstable/internal/build_options.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable_builder.h"
#include "util/sharding/key_range_sharding.h"
#include "util/sharding/sharding_policy.h"

using file::sstable::cext::Bytes;
using file::sstable::cext::Fail;
using file::sstable::cext::MakePolicy;
using file::sstable::cext::PolicyName;
using file::sstable::cext::ShardOf;

namespace file {
namespace sstable {
namespace cext {

// Turns a policy name and a shard count into a handle that routes keys. PolicyName replaces a null
// or empty name by the default, MakePolicy checks the count and fills the handle, and ShardOf asks
// the policy and bounds its answer. The single, batch and one-shot calls all route through
// ShardOf, so they agree under the same policy. Split points change the handle itself and so
// belong before the first routing. The functions for set ids, shard file names and the removal of
// earlier files work without a handle.
const char* PolicyName(const char* policy) {
  return policy == nullptr || *policy == '\0'
             ? file::sstable::kDefaultShardingPolicy
             : policy;
}

// `name` must not be null, which is why sst_policy_create passes it through PolicyName first. A
// refused count leaves `out` unchanged, while an unknown name leaves it with a null policy.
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
  // The count is kept twice: the policy routes by it and ShardOf bounds the answer by it, so the
  // two must stay equal.
  out->policy->SetShardingNumber(shards);
  out->shards = shards;
  out->reads_hex = util::ReadsHexadecimalKeys(name);
  return true;
}

// Shard of `key`, -1 when the policy answers outside [0, shards).
int ShardOf(const sst_policy_t& policy, const base::StringPiece& key) {
  // The answer is compared as a 64-bit unsigned number before it is narrowed. With 4 shards, 3
  // passes and 4 gives -1; 4294967296 gives -1 too, where narrowing first would have made it shard
  // 0.
  const uint64 shard = policy.policy->Shard(key.as_string());
  return shard < static_cast<uint64>(policy.shards) ? static_cast<int>(shard)
                                                    : -1;
}

// The points arrive as one byte array with offsets and are unpacked into `points`. Use that list
// only after true, since it may be filled although the policy refused the points.
bool SetSplitPoints(sst_policy_t* policy, const char* data,
                    const uint64_t* offsets, size_t count,
                    std::vector<std::string>* points, char** errptr) {
  // The policy's real type decides, not its name; a null policy also casts to null and is refused
  // below.
  util::KeyRangeSharding* ranges =
      dynamic_cast<util::KeyRangeSharding*>(policy->policy.get());
  if (ranges == nullptr) {
    return Fail(errptr, "split points need the policy KeyRangeSharding");
  }
  std::string reason;
  // Unpacking comes first, and `||` keeps the policy from seeing a list that did not unpack. Both
  // steps leave their cause in the same `reason`.
  if (!UnpackItems(data, offsets, count, points, &reason) ||
      !ranges->SetSplitPoints(*points, &reason)) {
    return Fail(errptr, reason);
  }
  return true;
}

}  // namespace cext
}  // namespace sstable
}  // namespace file

extern "C" {

int64_t sst_new_set_id(const char* path) {
  return file::ShardingSSTableBuilder::NewSetID(path ? path : "");
}

// An index that CheckShardIndex refuses gives an empty name and the result 0. Otherwise the result
// is the full length without the NUL, even when the buffer was too small.
size_t sst_shard_path(const char* path, int shard, int shards, char* out,
                      size_t capacity) {
  const std::string name = file::sstable::CheckShardIndex(shard, shards).ok()
                               ? file::ShardingSSTableBuilder::GetShardingPath(
                                     path ? path : "", shard, shards)
                               : std::string();
  // Capacity 0 must not get in here: capacity - 1 would wrap to the largest size_t and the copy
  // would overrun the buffer.
  if (capacity > 0 && out != nullptr) {
    const size_t n = std::min(name.size(), capacity - 1);
    memcpy(out, name.data(), n);
    out[n] = '\0';
  }
  return name.size();
}

// Returns the number of files removed, so 0 is a success that found nothing to remove.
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
    // RemoveOtherShardCounts answers only true or false, so the text and the I/O error code are
    // supplied here.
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
  std::vector<std::string> points;
  return file::sstable::cext::SetSplitPoints(policy, data, offsets, count,
                                             &points, errptr);
}

// The result -1 stands for an unusable handle or key as well as for a policy answer outside the
// set; no error text tells them apart.
int sst_policy_shard(const sst_policy_t* policy, const char* key,
                     size_t key_length) {
  if (policy == nullptr || policy->policy == nullptr ||
      !file::sstable::cext::BytesOk(key, key_length)) {
    return -1;
  }
  return ShardOf(*policy, Bytes(key, key_length));
}

// `offsets` holds count + 1 values, and key i runs from offsets[i] up to offsets[i + 1]: 0, 3, 3,
// 5 describes three keys, the second one empty. False means refused arguments and an untouched
// `out`; a key that cannot be routed gets -1 in its own slot and the call still returns true.
bool sst_policy_shard_batch(const sst_policy_t* policy, const char* data,
                            const uint64_t* offsets, size_t count,
                            int32_t* out) {
  if (policy == nullptr || policy->policy == nullptr) return false;
  if (count > 0 && (data == nullptr || offsets == nullptr || out == nullptr)) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t begin = offsets[i], end = offsets[i + 1];
    // With begin above end the unsigned difference would wrap to a huge length, so such a pair is
    // answered without forming the key.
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
  // Set before any return, so `*first` equals count whenever no offending key was met.
  if (first != nullptr) *first = count;
  if (policy == nullptr || policy->policy == nullptr) return -1;
  if (count > 0 && (data == nullptr || offsets == nullptr)) return -1;
  // For a policy that does not read hexadecimal keys the question does not arise, so the data is
  // not scanned.
  if (!policy->reads_hex) return 0;
  int64_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t begin = offsets[i], end = offsets[i + 1];
    // Unlike sst_policy_shard_batch, which marks one key and goes on, a descending pair gives up
    // the whole count.
    if (begin > end) return -1;
    if (util::IsHexadecimalKey(std::string(data + begin, end - begin))) {
      continue;
    }
    // The old value of `found` is 0 only at the first hit, so later ones do not move `*first`. If
    // keys 1 and 3 of 5 fail the test, `*first` is 1 and the result 2.
    if (found++ == 0 && first != nullptr) *first = i;
  }
  return found;
}

// Makes and destroys a policy for this one key, so a handle is cheaper for many keys.
int sst_shard_of(const char* key, size_t key_length, int shards,
                 const char* policy, char** errptr) {
  // Tested here although sst_policy_shard tests it again, because that call returns a bare -1 and
  // this one also gives a reason.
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
