// file::sstable::TableFile: the open file of one single-file table, counted
// against a process-wide budget of open table files (the flag
// sstable_max_open_files; 0, the default, means a quarter of the soft limit
// of open files, RLIMIT_NOFILE). A table pins its file for each read
// (Acquire / Release); when more table files are open than the budget
// allows, the least recently used unpinned ones are closed, and the next
// Acquire opens the path again. A reopened file must be the file the table
// was opened with (same device, inode and size): otherwise Acquire fails
// with a message saying so and never reads another file's data.
//
// Files whose kind has no identity (FileBase::GetIdentity false) stay open
// for the table's life and are not counted. When the system refuses a
// descriptor (EMFILE, ENFILE), the idle table files are closed and the open
// is tried once more; a failure then names the cause.
//
// Ownership: the table owns its TableFile; a TableFile owns its FileBase
// while open. Thread-safety: Acquire, Release and Close may run in many
// threads at once (one process-wide mutex guards the open/closed state and
// the recency order; files are opened and closed outside it).
#ifndef FILE_SSTABLE_INTERNAL_TABLE_FILE_CACHE_H_
#define FILE_SSTABLE_INTERNAL_TABLE_FILE_CACHE_H_

#include <gflags/gflags.h>

#include <list>
#include <memory>
#include <string>

#include "base/basictypes.h"
#include "file/file_base.h"

DECLARE_int32(sstable_max_open_files);

namespace file {
namespace sstable {

class TableFile {
 public:
  // Opens `path` for reading (the most recently used table file, not
  // pinned). Null when the file cannot be opened; *cause then tells why when
  // the system refused a descriptor, and is empty otherwise (the file layer
  // has the reason, FileBase::LastErrorText).
  static std::unique_ptr<TableFile> Open(const std::string& path,
                                         std::string* cause);
  // Precondition: not pinned.
  ~TableFile();

  // Pins the file and sets *file to it, reopening the path when it was
  // closed. IOError, naming the path and the cause, when it cannot be
  // reopened or is no longer the same file. Release once after success.
  file::Status Acquire(FileBase** file);
  // Unpins a file pinned by Acquire.
  void Release();
  // Closes the file now, if it is open and not pinned (a mapped table reads
  // no more from it); a later Acquire opens it again.
  void Close();

  // True when the table's file has this device and inode (false for files
  // without identity).
  bool IsFile(uint64 device, uint64 inode) const {
    return counted_ && device == device_ && inode == inode_;
  }
  // Records `size`, the size the table was validated with, as part of the
  // identity a reopened file must match.
  void set_size(int64 size) { size_ = size; }

  // The process-wide budget of open table files now in force.
  static int Budget();
  // Table files open now (counted ones only).
  static int OpenCount();

 private:
  class Registry;
  friend class Registry;

  explicit TableFile(const std::string& path);
  // Opens the path into *file (retrying once after closing idle files when
  // the system has no descriptor left); false with *error set (to the
  // file layer's reason, or to the descriptor shortage).
  bool OpenPath(std::unique_ptr<FileBase>* file, std::string* error,
                bool* out_of_descriptors) const;

  const std::string path_;
  // Identity of the file the table was opened with.
  bool counted_;
  uint64 device_;
  uint64 inode_;
  int64 size_;

  // Guarded by the registry's mutex.
  std::unique_ptr<FileBase> file_;
  int pins_;
  bool listed_;  // Open and counted: in one of the registry's lists.
  bool idle_;    // Listed as unpinned.
  std::list<TableFile*>::iterator pos_;

  DISALLOW_COPY_AND_ASSIGN(TableFile);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TABLE_FILE_CACHE_H_
