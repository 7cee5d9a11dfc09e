// Shard sets finished as one unit.
//
// A shard set NAME of N shards is the files NAME-00000-of-0000N ... (the
// names of ShardingSSTableBuilder::GetShardingPath), each a table carrying
// the set items "SSTableSetID", "ShardingPolicy", "NumShard" and "ShardID".
// ShardSetFinisher is the one place that decides when such a set is
// finished. The set's builders write every shard under a staged name of its
// own (StagedPath: hidden, so that no pattern of the set's names matches
// it); Finish checks every staged shard, and only when every one is
// complete renames them onto the set's names, removes what earlier sets
// left that would join the new one, and describes all of it in one
// ShardSetReport. A failure changes nothing under the set's names and
// removes the build's staged shards, so the earlier set stays exactly as it
// was.
//
// While a finisher lives it holds the set's lock: the exclusive lock of the
// temporary file of NAME (SSTableBuilder::TemporaryPath, the lock a build of
// one table NAME takes), so that a second live build of the same set fails
// at once. The lock is released (and its file removed) by Finish, Abandon
// or the destructor.
//
// Thread-safety: a finisher is used by one thread at a time; the static
// functions share no state.
#ifndef FILE_SSTABLE_PUBLIC_SHARD_SET_H_
#define FILE_SSTABLE_PUBLIC_SHARD_SET_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"

namespace file {

// What finishing a set did. Plain copyable value.
struct ShardSetReport {
  struct Shard {
    std::string path;      // the shard's name in the set
    bool written = false;  // false: the shard received no entry, no file
    int64 entries = 0;
    int64 bytes = 0;
    // Its first and last keys (when publishing).
    std::string first_key;
    std::string last_key;
  };
  Status status;  // OK when the set was finished
  int64 set_id = 0;
  std::string policy;
  // One per shard, in shard order (empty when the build failed before it
  // knew its shards).
  std::vector<Shard> shards;
  // Files of earlier sets that the finished set replaced and removed:
  // tables of a set at the names of its empty shards, and of sets of
  // another shard count under the same name.
  std::vector<std::string> removed;
  // Files named like shards of the set's name that are not tables of a set
  // (text files, symbolic links, tables without set items), left in place.
  std::vector<std::string> kept;
  // With publication: the version published (0 without) and the path of
  // its manifest (NAME.vNNNNN).
  int64 version = 0;
  std::string manifest;

  int64 entries() const;
  int written() const;
};

// What the names and set items of table files opened by pattern tell
// about one set name among them (a set without a manifest cannot say more).
struct PatternSetFinding {
  std::string prefix;  // the files' name before "-NNNNN-of-NNNNN"
  int count = 0;       // the shard count their names give
  // The set ids their items carry: more than one is a half-replaced set.
  std::vector<std::string> set_ids;
  // Shard numbers in [0, count) with no file: empty or lost.
  std::vector<int> missing;
};

// The findings of every set name among `paths` whose file names are shard
// names (reads each such file's set items), in name order.
std::vector<PatternSetFinding> ExaminePatternSets(
    const std::vector<std::string>& paths);
// The same from each path's set id, read already by the caller (a table it
// holds open), in pairs (path, set id); reads no file.
std::vector<PatternSetFinding> ExaminePatternSets(
    const std::vector<std::pair<std::string, std::string> >& set_ids);

class ShardSetFinisher {
 public:
  // The largest shard count: the five digits of the shard names.
  static const int kMaxShards = 99999;

  // OK when a set may have `count` shards (1 to kMaxShards), else
  // InvalidArgument "shard count must lie between 1 and 99999: COUNT".
  static Status CheckShardCount(int64 count);

  // Takes the lock of the set `path` of `shards` shards (a valid count,
  // CheckShardCount) into *finisher. IOError "another build of PATH is
  // running (...)" when a live build holds it. The shards are staged under
  // `staging_base` when it is not empty (the StagingBase of an earlier
  // finisher of the set, whose shards were written while no lock was
  // held), else under a new name. Under the lock, the staged files that
  // killed builds of the set left are removed (those of `staging_base`
  // stay).
  static Status Begin(const std::string& path, int shards,
                      std::unique_ptr<ShardSetFinisher>* finisher,
                      const std::string& staging_base = std::string());
  // Abandon unless Finish ran.
  ~ShardSetFinisher();

  const std::string& path() const { return path_; }
  int shards() const { return shards_; }
  // The name the build's shards are written under before Finish:
  // StagedPath(i) is GetShardingPath(StagingBase(), i, shards()), in the
  // set's directory, hidden.
  const std::string& StagingBase() const { return staging_base_; }
  std::string StagedPath(int shard) const;

  // What Finish does besides installing the shards.
  struct Options {
    // Removes the files of earlier sets that would join the finished set
    // (tables of a set at the names of its empty shards and of sets of
    // another shard count); otherwise they are left alone. Not used when
    // publishing.
    bool replace_earlier_sets = true;
    // Publishes the set under the name instead (published_set.h): the
    // shards go to the new version's names NAME.vNNNNN-00000-of-0000N...,
    // its manifest to NAME.vNNNNN, and NAME switches to it in one rename;
    // then versions beyond the newest `keep_versions` are removed (never
    // the one NAME names).
    bool publish = false;
    int keep_versions = 2;
    // The XXH3-64 of staged shard files computed as they were written
    // (UnsortedSSTableBuilder::FileHash), by shard; publication reads
    // the others once to hash them.
    std::map<int, uint64> file_hashes;
  };
  // Finishes the set of id `set_id` routed by `policy`. `entries[i]` is
  // the number of entries shard i received (0: none, so no staged file;
  // -1: not known, the staged file decides). Checks every shard first:
  // a staged file must exist for every shard that received entries, be a
  // regular file and a table that carries the set id, the policy, the
  // count and its shard number, and hold the entries it received; no name
  // of a written shard may be a directory. Then renames every staged
  // shard onto its name and (with the option) removes the earlier sets'
  // files. The report (also on failure) goes to *report; the result is its
  // status. On failure nothing under the set's names has changed and the
  // staged shards are removed. Once only.
  Status Finish(int64 set_id, const std::string& policy,
                const std::vector<int64>& entries, const Options& options,
                ShardSetReport* report);
  // Removes the build's staged shards (the build failed) and releases the
  // lock; after Finish it only releases the lock. Finish is then refused.
  void Abandon();

  // Removes, under `path`, the files of sets of another count than
  // `shard_num` (a valid count, else fatal): every regular file of path's
  // directory named GetShardingPath(path, i, n) with n != shard_num that
  // is a table whose set items say it is shard i of n of a set, one
  // WARNING line each; its path is appended to *removed (may be null).
  // Anything else of that name (text files, symbolic links, tables
  // without set items) is named in a WARNING line and appended to *kept
  // (may be null). False (ERROR line) when the directory cannot be read or
  // such a table cannot be removed; the others are removed anyway.
  static bool RemoveOtherShardCounts(const std::string& path, int shard_num,
                                     std::vector<std::string>* removed,
                                     std::vector<std::string>* kept);

 private:
  ShardSetFinisher(const std::string& path, int shards,
                   const std::string& staging_base);

  // Removes the staged files that killed builds of the set left.
  void RemoveAbandonedStages() const;
  // Checks staged shard `shard` into *shard_report (with its key bounds
  // when `key_bounds`); the failure otherwise.
  Status CheckStaged(int shard, int64 set_id, const std::string& policy,
                     int64 entries, bool key_bounds,
                     ShardSetReport::Shard* shard_report) const;
  // Removes the files of earlier sets that would join the finished set.
  bool ReplaceEarlierSets(ShardSetReport* report) const;
  // Removes every staged shard of the build.
  void RemoveStaged() const;
  // Finish's publication of the checked shards (set_publication.cc).
  Status Publish(const Options& options, ShardSetReport* report);
  // Removes the lock file and releases the lock.
  void ReleaseLock();

  const std::string path_;
  const int shards_;
  const std::string staging_base_;
  std::unique_ptr<FileBase> lock_;
  std::string lock_path_;
  bool done_ = false;

  ShardSetFinisher(const ShardSetFinisher&) = delete;
  void operator=(const ShardSetFinisher&) = delete;
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_SHARD_SET_H_
