// The set items of one shard file, as the set finisher and the publication
// of shard sets check them. Internal to the library.
//
// Thread-safety: no shared state.
#ifndef FILE_SSTABLE_INTERNAL_SHARD_ITEMS_H_
#define FILE_SSTABLE_INTERNAL_SHARD_ITEMS_H_

#include <string>

#include "base/basictypes.h"
#include "file/file_base.h"

namespace file {
namespace sstable {

// The set items of one table file and its size and entry count.
struct ShardFile {
  std::string set_id;
  std::string policy;
  std::string count;
  std::string index;
  int64 entries = 0;
  int64 bytes = 0;
  std::string first_key;  // with key bounds only
  std::string last_key;
};

// Reads the set items of the regular file `path` (never through a
// symbolic link) into *shard, with its first and last keys when
// `key_bounds`; the reason when it is no table (NotFound when it is
// missing) or cannot be read.
Status ReadShardFile(const std::string& path, ShardFile* shard,
                     bool key_bounds = false);

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SHARD_ITEMS_H_
