// OutputTable: one table file written for the extended C interface, by the
// library's one temporary-file scheme (file::TemporaryFile): the builder
// writes PATH.sstmp under its lock and renames it once onto PATH when the
// table is complete. So an unfinished table is never visible under its
// final name, a pattern never matches it, and a second live writer of one
// path fails at once. An unfinished writer removes its temporary file when
// destroyed, and a new writer of a path removes the one that a killed
// writer left (under its lock, so a live build is never touched).
//
// The builder follows the options through file::sstable::NewBuilder, and
// every entry passes file::sstable::EntryCheck.
//
// Thread-safety: one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/internal/build_options.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/public/sstable_builder.h"

// Build options of the extended C interface: the library's one
// description of a build, with its defaults.
struct sst_options_t {
  file::sstable::BuildSpec spec;
  // Shard sets: published under the path, the newest `keep_versions`
  // versions kept (ShardingSSTableBuilder::Settings).
  bool publish = false;
  int keep_versions = 2;
};

namespace file {
namespace sstable {
namespace cext {

class OutputTable {
 public:
  // Prepares the builder; check status() before use.
  OutputTable(const std::string& final_path, const BuildSpec& spec);
  ~OutputTable();

  // OK, or why the builder could not be made.
  const Status& status() const { return status_; }
  // Adds one entry; InvalidArgument for an entry EntryCheck refuses or
  // after Finish, IOError when the builder fails.
  Status Add(const base::StringPiece& key, const base::StringPiece& value);
  void AddMetaData(const std::string& key, const std::string& value);
  // One of the library's own items (SSTableBuilder::AddLibraryMetaData).
  void AddLibraryMetaData(const std::string& key, const std::string& value);
  // Writes the table and renames it onto the final path; once only.
  Status Finish();

  const std::string& final_path() const { return final_path_; }
  int64 count() const { return count_; }

 private:
  const std::string final_path_;
  const std::string temp_path_;
  EntryCheck check_;
  std::unique_ptr<SSTableBuilder> builder_;
  Status status_;
  int64 count_;
  bool finished_;

  DISALLOW_COPY_AND_ASSIGN(OutputTable);
};

// OutputSet: a shard set written for the extended C interface through
// ShardingSSTableBuilder (its routing, memory rule and descriptor budget):
// shard i of N at ShardingSSTableBuilder::GetShardingPath(path, i, N),
// each written under a hidden temporary name of its own as OutputTable's
// and renamed once. A shard that received no entry gets no file. Every
// entry passes file::sstable::EntryCheck.
class OutputSet {
 public:
  // Prepares the builder of `shards` shards routed by the registered
  // policy `policy`, published under `path` with `keep_versions` versions
  // when `publish`; check status() before use.
  OutputSet(const std::string& path, int shards, const std::string& policy,
            const BuildSpec& spec, bool publish, int keep_versions);
  ~OutputSet();

  // OK, or why the builder could not be made.
  const Status& status() const { return status_; }
  // As OutputTable::Add.
  Status Add(const base::StringPiece& key, const base::StringPiece& value);
  // Stored for every shard.
  void AddMetaData(const std::string& key, const std::string& value);
  // A key-range set's split points (ShardingSSTableBuilder::SetSplitPoints);
  // InvalidArgument naming the fault when they are refused.
  Status SetSplitPoints(const std::vector<std::string>& points);
  // The split points routed by, or chosen by the build.
  const std::vector<std::string>& SplitPoints() const {
    return builder_->SplitPoints();
  }
  // Writes the shards that received entries and has the library's set
  // finisher install them together, replacing the earlier sets under the
  // path (ShardSetFinisher). On any failure every file under the set's
  // names stays as it was. Once only.
  Status Finish();

  int64 count() const { return count_; }
  // What Finish did.
  const ShardSetReport& report() const { return builder_->Report(); }

 private:
  const std::string path_;
  const int shards_;
  EntryCheck check_;
  std::unique_ptr<ShardingSSTableBuilder> builder_;
  Status status_;
  int64 count_;
  bool finished_;

  DISALLOW_COPY_AND_ASSIGN(OutputSet);
};

}  // namespace cext
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_
