// Shared pieces of the extended C interface (sstable_c_ext.h): the handle
// records behind the opaque C types, the failure reporting through errptr
// and the making of sharding policies. A failure's reason and code come from
// the library's file::Status values and the front end's checks, never from its
// log lines.
//
// Thread-safety: the failure code is kept per thread; the functions share
// no other state.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_INTERNAL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_INTERNAL_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_c_ext.h"
#include "util/sharding/sharding_policy.h"

namespace file {
namespace sstable {
namespace cext {

// Replaces *errptr (releasing what was there) with a malloc'ed copy of
// `reason`; `code` (SST_*) becomes the thread's last error code.
void SetErrorText(char** errptr, const std::string& reason,
                  int code = SST_INVALID_ARGUMENT);

// The SST_* code of a failed status of the library.
int CodeOf(const Status& status);

// Stores `reason` in *errptr with its SST_* `code`; always false, for
// `return Fail(...)`.
bool Fail(char** errptr, const std::string& reason,
          int code = SST_INVALID_ARGUMENT);
// Stores the failed `status`'s message in *errptr with its code; false.
bool Fail(char** errptr, const Status& status);

// A new malloc'ed array holding `length` bytes (never null; 1 byte for an
// empty copy). Ends the process when memory is exhausted.
char* MallocCopy(const char* data, size_t length);

// A new malloc'ed batch of `items` in the layout of sst_iter_next_batch
// with one item per entry (count + 1 little-endian offsets from the array
// start, then the bytes); null when `items` is empty.
char* PackItems(const std::vector<std::string>& items);
// The `count` keys packed as count + 1 ascending offsets into `data`
// into *items; false with *reason when the offsets are out of order.
bool UnpackItems(const char* data, const uint64_t* offsets, size_t count,
                 std::vector<std::string>* items, std::string* reason);

// View of caller bytes; a null pointer is accepted only with length 0.
inline base::StringPiece Bytes(const char* data, size_t length) {
  return base::StringPiece(length == 0 ? "" : data, length);
}

// False for bytes the library cannot read: a null pointer with a length.
// Defined beside the lookup (sstable_extern_read.cc), its most frequent
// caller, so that a lookup reads in one file from the C call to the table.
bool BytesOk(const char* data, size_t length);

// `policy`, or the library's default policy when it is null or empty.
const char* PolicyName(const char* policy);
// Makes the sharding policy `name` of `shards` shards into *out; false with
// *reason when the count is refused or no policy has that name.
bool MakePolicy(const char* name, int shards, sst_policy_t* out,
                std::string* reason);
// Shard of `key`, -1 when the policy answers outside [0, shards).
int ShardOf(const sst_policy_t& policy, const base::StringPiece& key);
// Gives `policy` the split points packed in `data` at `offsets` (count + 1
// ascending offsets) and stores them in *points; false with *errptr when
// the policy is not KeyRangeSharding, the offsets are out of order or the
// points are not ascending.
bool SetSplitPoints(sst_policy_t* policy, const char* data,
                    const uint64_t* offsets, size_t count,
                    std::vector<std::string>* points, char** errptr);

}  // namespace cext
}  // namespace sstable
}  // namespace file

// The records behind the opaque handles.
struct sst_table_t {
  std::shared_ptr<file::SSTable> table;
};

struct sst_iterator_t {
  std::shared_ptr<file::SSTable> table;  // destroyed after `it`
  std::unique_ptr<file::SSTable::Iterator> it;
  bool reverse = false;
  std::string lower;
  std::string upper;
  bool has_upper = false;
  bool finished = false;    // a bound was passed
  std::string error;        // sticky reason once the walk failed
  int error_code = SST_OK;  // and its SST_* code
};

struct sst_set_report_t {
  file::ShardSetReport report;
};

// A sharding policy handle; also the policy inside a builder of a set.
struct sst_policy_t {
  std::unique_ptr<util::ShardingPolicy> policy;
  int shards = 0;
  bool reads_hex = false;  // the policy reads keys as hexadecimal text
};

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_INTERNAL_H_
