// The manifest of a published shard set: one small table, in the library's
// own layout, that names every shard file of one version of the set.
//
// Layout (a table, so `sstable scan NAME.v00001` prints it): the file-info
// item "sstable.MANIFEST" holds the layout version ("1") and
// "sstable.MANIFEST_XXH3" the XXH3-64 (16 lower-case hexadecimal digits) of
// every entry, each as its key length, key, value length and value (4-byte
// lengths, most significant byte first); data blocks carry block
// checksums. Its entries, in key order:
//   "param.<item>"   a policy parameter: the shards' metadata item <item>
//                    (for a key-range set, "sstable.SPLIT_POINTS")
//   "set.id"         the set id (decimal, signed 64-bit)
//   "set.policy"     the sharding policy's registered name
//   "set.shards"     the shard count N
//   "set.time"       milliseconds since the epoch of the publication
//   "set.version"    the version number (1, 2, ...)
//   "shard.NNNNN"    shard NNNNN (five digits): "empty" for a shard that
//                    received no entry, else tab-separated fields
//                    "file=NAME", "size=BYTES", "entries=COUNT",
//                    "xxh3=16 HEX DIGITS" (of the whole file),
//                    "first=HEX", "last=HEX" (its first and last keys as
//                    lower-case hexadecimal); NAME is relative to the
//                    manifest's directory.
// The manifest is written only after every shard is complete.
//
// Thread-safety: the functions share no state.
#ifndef FILE_SSTABLE_PUBLIC_SET_MANIFEST_H_
#define FILE_SSTABLE_PUBLIC_SET_MANIFEST_H_

#include <map>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"

namespace file {

class SSTable;

// One version of a published set. Plain copyable value.
struct SetManifest {
  struct Shard {
    bool empty = true;
    std::string file;  // relative to the manifest's directory
    int64 size = 0;
    int64 entries = 0;
    uint64 xxh3 = 0;
    std::string first_key;
    std::string last_key;
  };
  int64 set_id = 0;
  std::string policy;
  int64 version = 0;
  int64 time_ms = 0;
  // Policy parameters by metadata item key (a key-range set's split
  // points under "sstable.SPLIT_POINTS").
  std::map<std::string, std::string> params;
  std::vector<Shard> shards;  // N, in shard order

  int64 entries() const;
  int64 bytes() const;
};

// The metadata item that marks a table as a manifest.
extern const char kManifestItem[];

// Writes `manifest` as a table at `path` (through its temporary file,
// renamed once complete). IOError naming the path on failure.
Status WriteSetManifest(const SetManifest& manifest, const std::string& path);

// Reads the manifest at `path`. NotFound when there is no file, Corruption
// naming the path when it is no manifest, its checksum does not match or
// an entry cannot be read.
Status ReadSetManifest(const std::string& path, SetManifest* manifest);
// As ReadSetManifest, from the manifest table `table` its caller opened
// already (opens no file).
Status ReadSetManifest(const SSTable& table, SetManifest* manifest);

// Whether the table file at `path` is a manifest (reads its file info
// only; false for anything that is not a regular file holding a table).
bool IsSetManifest(const std::string& path);

// The XXH3-64 of the whole file at `path` into *hash; IOError on failure.
Status HashFile(const std::string& path, uint64* hash);

// The shard items that are policy parameters and travel in the manifest.
const std::vector<std::string>& PolicyParameterItems();

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_SET_MANIFEST_H_
