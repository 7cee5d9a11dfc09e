// file::Status is the result of every file-layer operation; file::FileBase is
// the abstract file through which the table code reads and writes storage.
//
// A path is classified by its scheme prefix (GetFileType) and the matching
// implementation is created by name through the object registry, so callers
// only ever see FileBase. FileBase::Open hands out objects that the caller
// owns; destroying a file object closes it (and flushes written data).
// The static file-system functions dispatch on the path kind in the same way.
//
// Thread-safety: a file object is used by one thread at a time, except for
// ReadAt; the static functions and Status values share no state.
#ifndef FILE_FILE_BASE_H_
#define FILE_FILE_BASE_H_

#include <cstdio>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "util/registerer/registerer.h"

namespace file {

// Outcome of a file operation: a code, a free-text message and, for a
// failed system call, its error number (errno), carried from where the
// call failed so that nobody has to guess it later. Plain value.
class Status {
 public:
  enum Code {
    kOk = 0,
    kIOError = 1,
    kNotFound = 2,
    kCorruption = 3,
    kUnsupported = 4,
    kInvalidArgument = 5,  // misuse: an argument the operation refuses
  };

  // An OK status with an empty message.
  Status() : code_(kOk) {}
  // Any code, including values outside Code (printed as "Unknown code(n)").
  Status(Code code, const std::string& msg) : code_(code), msg_(msg) {}

  static Status OK() { return Status(); }
  static Status IOError(const std::string& msg) {
    return Status(kIOError, msg);
  }
  // An IOError of a system call that failed with `error_number` (errno).
  static Status IOError(const std::string& msg, int error_number) {
    Status status(kIOError, msg);
    status.error_number_ = error_number;
    return status;
  }
  static Status NotFound(const std::string& msg) {
    return Status(kNotFound, msg);
  }
  static Status Corruption(const std::string& msg) {
    return Status(kCorruption, msg);
  }
  static Status Unsupported(const std::string& msg) {
    return Status(kUnsupported, msg);
  }
  static Status InvalidArgument(const std::string& msg) {
    return Status(kInvalidArgument, msg);
  }

  bool ok() const { return code_ == kOk; }
  bool IsNotFound() const { return code_ == kNotFound; }
  bool IsIOError() const { return code_ == kIOError; }
  bool IsCorruption() const { return code_ == kCorruption; }
  bool IsUnsupported() const { return code_ == kUnsupported; }
  bool IsInvalidArgument() const { return code_ == kInvalidArgument; }

  int code() const { return code_; }
  const std::string& message() const { return msg_; }
  // The errno of the failed system call behind this status; 0 when there
  // was none (or it is not known).
  int error_number() const { return error_number_; }
  // What caused the failure, for a message that names its own context:
  // the system's text for error_number() ("File too large") when there is
  // one, else message().
  std::string Cause() const;
  // A status of the same code and error number whose message is
  // `context` + ": " + Cause(), for the layer that knows what was being
  // done ("cannot write t.sst: No space left on device").
  Status WithContext(const std::string& context) const;

  // "OK", or the kind name, followed by " : " and the message if non-empty.
  std::string ToString() const;

 private:
  int code_;
  std::string msg_;
  int error_number_ = 0;
};

// Kind of a path, decided by the text before its first "://".
enum FSType {
  kPosix = 0,
  kHdfs = 1,  // Never produced by GetFileType.
  kSocket = 2,
  kUnknown = 3,
};

// No "://" or "file://" -> kPosix; "socket://" -> kSocket; else kUnknown.
// The path itself is never rewritten.
FSType GetFileType(const std::string& path);

// Abstract file. Implementations are created unopened by the registry and
// opened exactly once through FileBase::Open.
class FileBase {
 public:
  enum Mode {
    kAppend = 0,  // Read and append, created if missing.
    kWrite = 1,   // Read and write, truncated or created.
    kRead = 2,    // Read only.
  };
  enum SeekPos {
    kSeekSet = SEEK_SET,
    kSeekCur = SEEK_CUR,
    kSeekEnd = SEEK_END,
  };
  typedef int64 size_type;

  virtual ~FileBase() {}

  // Writes `length` bytes from `data`.
  virtual Status Write(const void* data, size_type length) = 0;
  // Writes the `count` pieces one after another, as a Write of each in turn
  // would (the default does just that); an implementation may hand many
  // bytes to the system at once, past its buffer.
  virtual Status WriteGathered(const base::StringPiece* pieces, size_t count);
  // Replaces *result with up to `length` bytes (length >= 0). A short result
  // at end of file is OK; callers needing an exact length check the size.
  virtual Status Read(size_type length, std::string* result) = 0;
  // Moves the position; a failure shows up in the next read or write.
  virtual Status Seek(size_type offset, SeekPos whence) = 0;
  // Hands buffered written data to the operating system.
  virtual Status Flush() = 0;
  // Current position, or -1 on failure.
  virtual size_type Position() const = 0;
  // True once a read has hit the end of the file.
  virtual bool Eof() const = 0;

  // Creates the implementation for the kind of `path` and opens it. For
  // POSIX and socket paths the created object (or null) is stored in *file
  // and belongs to the caller even when the status is a failure; for other
  // kinds *file is left unchanged.
  static Status Open(const std::string& path, Mode mode, FileBase** file);
  // The opened object, owned by the caller, or null on any failure.
  static FileBase* Open(const std::string& path, Mode mode);
  // As Open(path, mode), but a failure ends the process.
  static FileBase* OpenOrDie(const std::string& path, Mode mode);

  // Opens `path` for writing as a builder's temporary file, read and write
  // as kWrite: creates it when missing; never opens it through a symbolic
  // link and refuses anything but a regular file with one link (a FIFO, a
  // device, a link to another file), so nothing else is ever written
  // through it; takes an exclusive advisory lock, held until the object is
  // destroyed, and only then truncates the file (when it holds bytes: an
  // empty one is left as it is). A lock held by another live writer
  // (another process or object) makes it fail at once; a file
  // left by a writer that died is unlocked and reused when the calling
  // user owns it and nobody else may write it (no group or other write
  // bits), and refused otherwise. *file as for Open.
  static Status OpenTemporary(const std::string& path, FileBase** file);
  // The opened object, owned by the caller, or null on any failure.
  static FileBase* OpenTemporary(const std::string& path);
  // Renames the temporary file `temp` onto `path` (replacing a file there)
  // while holding its lock, so that no other writer can open it in the
  // meantime; fails at once when another writer holds the lock, and when
  // `temp` is a symbolic link, not a regular file or another user's.
  static Status MoveTemporary(const std::string& temp, const std::string& path);

  // File-system functions. Non-POSIX paths give Unsupported with an empty
  // message (Exists and IsDir: false).
  static bool Exists(const std::string& path);
  // A symbolic link is never a directory here.
  static bool IsDir(const std::string& path);
  // rename(); replaces an existing file at new_path.
  static Status MoveFile(const std::string& old_path,
                         const std::string& new_path);
  // As MoveFile, but moves into new_path when it is a directory and refuses
  // to replace an existing non-directory.
  static Status Move(const std::string& old_path, const std::string& new_path);
  // One mkdir with mode 0755; no parents are created.
  static Status CreateDir(const std::string& path);
  // Full paths of the subdirectories of `dir`, in directory order.
  static Status GetDirsInDir(const std::string& dir,
                             std::vector<std::string>* dirs);
  // Full paths of the non-directory entries of `dir`, in directory order.
  static Status GetFilesInDir(const std::string& dir,
                              std::vector<std::string>* files);
  // Removes regular files and directories below and at `path`; symbolic
  // links and special files are left in place.
  static Status DeleteRecursively(const std::string& path);

 protected:
  FileBase() {}

  // Opens the object on `path`; called only by FileBase::Open.
  virtual Status OpenInternal(const std::string& path, Mode mode) = 0;
  virtual bool IsSeekable() const = 0;

 public:
  // Reads up to `length` bytes (length >= 0) at absolute `offset` into
  // `buffer` without using or moving the position; *bytes_read receives the
  // count, which is short only at end of file. Written data is seen once it
  // was handed to the operating system (Flush). Unlike the other operations
  // it may be called from several threads at once. Unsupported (the
  // default) where the implementation has no positional reads.
  virtual Status ReadAt(size_type offset, size_type length, char* buffer,
                        size_type* bytes_read) const;
  // What tells the open file apart from any other (its device and inode
  // numbers) and what shows that it changed (its size, and its
  // modification and status change times to the nanosecond).
  struct Identity {
    uint64 device = 0;
    uint64 inode = 0;
    size_type size = 0;
    int64 modified_ns = 0;
    int64 changed_ns = 0;
  };
  // The identity of the open file into *identity. False (the default) where
  // the implementation has no such identity or it cannot be learned.
  virtual bool Identify(Identity* /*identity*/) const { return false; }
  // The descriptor of the open file, which stays the object's (for a
  // read-only mapping of it); -1 (the default) where the implementation
  // has none.
  virtual int Descriptor() const { return -1; }
  // The device, inode and size of Identify.
  bool GetIdentity(uint64* device, uint64* inode, size_type* size) const {
    Identity identity;
    if (!Identify(&identity)) return false;
    *device = identity.device;
    *inode = identity.inode;
    *size = identity.size;
    return true;
  }

 protected:
  // Opens the object as OpenTemporary describes; called only by
  // FileBase::OpenTemporary. Unsupported (the default) where the
  // implementation has no locked temporary files.
  virtual Status OpenTemporaryInternal(const std::string& path);

 private:
  DISALLOW_COPY_AND_ASSIGN(FileBase);
};

// file::FileBaseRegisterer::GetInstanceByName(name): a new, unopened file
// object of the implementation registered under "FileBase", or null.
REGISTER_REGISTERER(FileBase);
// Pulls the POSIX implementation's registration into programs linked with
// the static archive, so that FileBase::Open finds it there too.
REGISTERER_LINK(FilePosix);

}  // namespace file

#endif  // FILE_FILE_BASE_H_
