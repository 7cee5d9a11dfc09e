// Shard sets published under a name, with versions and rollback.
//
// A published set NAME is a manifest (set_manifest.h) at NAME that lists
// the shard files of one version. Publishing version V (ShardSetFinisher
// with Options::publish, or PublishShardFiles) renames the checked shards
// to NAME.vVVVVV-00000-of-0000N ..., names no earlier version uses
// (versions only grow), writes the version's manifest NAME.vVVVVV, and
// switches NAME to it in one rename (NAME and NAME.vVVVVV are then two
// names of one file): a reader of NAME sees the earlier version or the new
// one, never a mix, and no file it reads is ever replaced. Afterwards the
// versions beyond the newest K are removed, never the one NAME names.
// RollbackSet switches NAME back to a kept version in one rename.
//
// OpenPublishedSet opens NAME as one table that reads the manifest once and
// opens a shard file only when a lookup routes to it or a walk needs it,
// checking its size and set items first; a reader keeps reading the
// version it opened while newer ones are published, and fails, saying
// so, when its version was removed meanwhile.
//
// Every change of NAME (publication, rollback) holds the set's lock
// (ShardSetFinisher). Thread-safety: the functions share no state; a table
// from OpenPublishedSet may be read from many threads at once.
#ifndef FILE_SSTABLE_PUBLIC_PUBLISHED_SET_H_
#define FILE_SSTABLE_PUBLIC_PUBLISHED_SET_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"
#include "file/sstable/public/set_manifest.h"
#include "file/sstable/public/shard_set.h"
#include "file/sstable/public/sstable.h"

namespace file {

// One kept version of a published set.
struct SetVersion {
  int64 version = 0;
  bool current = false;  // the one NAME names
  std::string manifest;  // NAME.vVVVVV
  SetManifest contents;
};

// The version manifest path of version `version` of `name`.
std::string VersionManifestPath(const std::string& name, int64 version);

// The kept versions of the set published under `name`, oldest first.
// NotFound when nothing was published under it.
Status ListSetVersions(const std::string& name,
                       std::vector<SetVersion>* versions);

// Switches `name` to the kept version `version` (0: the newest version
// older than the current one) in one rename, under the set's lock, once
// every shard file of that version passes VerifyPublishedSet.
// The version now published goes to *now (may be null).
Status RollbackSet(const std::string& name, int64 version, int64* now);

// Publishes existing shard files `files` of one complete set (every shard
// 0 to N-1 once, all of one set id, policy and count; an empty shard
// cannot be told from a lost one) under `name`, keeping `keep_versions`
// versions. The files themselves stay; the version's shards are hard
// links to them. The report goes to *report (may be null).
Status PublishShardFiles(const std::string& name,
                         const std::vector<std::string>& files,
                         int keep_versions, ShardSetReport* report);

// Opens the set published under `name` as one table (owned by the
// caller) of kind `type` for its shards. With `ignore_bad_files`, a shard
// whose file is missing, truncated or foreign reads as empty and is
// reported by DroppedShardFiles instead of failing the lookup or walk that
// reaches it. Fails when `name` is no manifest or its manifest cannot be
// read.
Status OpenPublishedSet(const std::string& name, SSTable::Type type,
                        bool ignore_bad_files, std::unique_ptr<SSTable>* table);
// As OpenPublishedSet for the manifest its caller opened already as a
// table (`manifest`, taken; its path is the set's name), so that NAME is
// opened once.
Status OpenPublishedSet(std::unique_ptr<SSTable> manifest, SSTable::Type type,
                        bool ignore_bad_files, std::unique_ptr<SSTable>* table);

// The shard files a table from OpenPublishedSet dropped so far (with
// ignore_bad_files), each with the reason; empty for other tables.
std::vector<std::string> DroppedShardFiles(const SSTable& table);

// Checks every shard file of the set published under `name` (or of the
// manifest of version `version` when it is not 0): present, of its size,
// carrying the set items, and of its XXH3 hash. The first fault, naming
// the file, or OK.
Status VerifyPublishedSet(const std::string& name, int64 version);

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_PUBLISHED_SET_H_
