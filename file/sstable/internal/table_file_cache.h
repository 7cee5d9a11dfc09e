// file::sstable::TableFile: the open file of one single-file table, counted
// against a process-wide budget of open table files (the flag
// sstable_max_open_files; 0, the default, means a quarter of the soft limit
// of open files, RLIMIT_NOFILE). A table pins its file for each read
// (Acquire / Release); when more table files are open than the budget
// allows, the least recently used unpinned ones are closed, and the next
// Acquire opens the path again. A reopened file must be proved the file the
// table was validated with: the same device and inode, the same size and
// modification and status change times to the nanosecond, and the same
// trailer and file info bytes (read again and hashed; of a file info
// larger than 64 KiB, its first and last 32 KiB, so that a reopen reads a
// bounded amount). Otherwise Acquire fails with a message naming what
// differs and never reads another file's data.
//
// Files whose kind has no identity (FileBase::Identify false) stay open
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
  // pinned). Null when the file cannot be opened; *cause then tells why
  // (the system's text, and when the system refused a descriptor, what
  // bounds the table files open at once).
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
    return counted_ && device == identity_.device && inode == identity_.inode;
  }
  // Records what a reopened file must match: the identity of `file` (this
  // table file, pinned), which was validated as a table of `size` bytes
  // whose file info lies at [info_offset, info_offset + info_length), and
  // the hash of its trailer and file info bytes. The read's failure when
  // they cannot be read.
  file::Status Validated(FileBase* file, int64 size, int64 info_offset,
                         int64 info_length);

  // Why `file` is not the file that was validated ("inode differs", ...),
  // or empty when it is proved the same. Exposed for tests.
  std::string Differs(FileBase* file) const;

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

  // The hash of the trailer and of the file info (or its first and last
  // 32 KiB) of `file`, of `size` bytes, into *hash.
  file::Status HashParts(FileBase* file, int64 size, uint64* hash) const;

  const std::string path_;
  // Whether the file has an identity (and counts against the budget); the
  // identity and parts' hash of the file the table was validated with,
  // where its file info lies, and whether Validated recorded them.
  bool counted_;
  FileBase::Identity identity_;
  uint64 parts_hash_;
  int64 info_offset_;
  int64 info_length_;
  bool validated_;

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
