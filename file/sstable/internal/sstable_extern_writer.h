// TableWriter: one table file written for the extended C interface. It
// builds under a hidden name of its own ("." + the final base name +
// ".part." + a random number, in the same directory) and renames that file onto
// the final path only once the table is complete, so an unfinished table is
// never visible under its final name and two writers of one path (a task run
// twice) never share a temporary file; the last complete one wins. An
// unfinished writer removes its files when destroyed.
//
// The builder behind it follows the options: sorted input streams through
// file::UnsortedSSTableBuilder (keys out of order are refused here), a
// memory limit spills through file::CompositedSingleSSTableBuilder, and
// otherwise file::SingleSSTableBuilder holds everything in memory.
//
// Thread-safety: one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/public/sstable_builder.h"

// Build options of the extended C interface.
struct sst_options_t {
  int codec = 2;            // kUnCompress
  int64 block_size = 4096;  // the block size of CreateSSTableBuilder
  bool sorted_input = false;
  int64 memory_limit = 0;  // 0: everything in memory
  bool block_checksums = false;
  bool pipelined_compression = false;
};

namespace file {
namespace sstable {
namespace cext {

class TableWriter {
 public:
  // Prepares the builder; check ok() before use.
  TableWriter(const std::string& final_path, const sst_options_t& options);
  ~TableWriter();

  // False with *reason when the builder could not be made.
  bool ok(std::string* reason) const;
  // Adds one entry; false with *reason and its SST_* *code when refused.
  bool Add(const base::StringPiece& key, const base::StringPiece& value,
           std::string* reason, int* code);
  void AddMetaData(const std::string& key, const std::string& value);
  // Writes the table and renames it onto the final path.
  bool Finish(std::string* reason);

  const std::string& final_path() const { return final_path_; }
  int64 count() const { return count_; }

 private:
  // Removes the files of an unfinished build.
  void RemoveBuildFiles() const;

  const std::string final_path_;
  const std::string build_path_;
  const bool sorted_input_;
  std::unique_ptr<SSTableBuilder> builder_;
  std::string make_error_;
  std::string last_key_;
  int64 count_;
  bool finished_;

  DISALLOW_COPY_AND_ASSIGN(TableWriter);
};

}  // namespace cext
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_EXTERN_WRITER_H_
