// file::FilePosix: the FileBase implementation for local paths, a thin layer
// over a buffered stdio stream. A stream opened for writing buffers
// kWriteBufferBytes, so that a table reaches the file in large writes; the
// buffers of closed files are kept (a few, process-wide) for the next.
//
// Objects are created unopened (by the registry under "FileBase" /
// "FilePosix") and opened once through FileBase::Open. The stream is owned
// and closed by the destructor, which also writes out buffered data; there is
// no explicit close. The static members implement FileBase's file-system
// functions for local paths.
//
// Thread-safety: one thread at a time per object, except that ReadAt may run
// in several threads at once (also alongside the other reads, which it does
// not disturb); a Seek followed by a Read is not atomic, so callers sharing
// an object serialise such pairs.
#ifndef FILE_FILE_POSIX_H_
#define FILE_FILE_POSIX_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/file_base.h"

namespace file {

class FilePosix : public FileBase {
 public:
  // The stream buffer of files opened for writing (kWrite, kAppend and
  // temporary files). The page cache keeps what one write() brings in as
  // large folios, and a later pread() costs less the fewer folios it spans,
  // so large writes make later reads of the file cheaper (write_size_bench).
  static const size_t kWriteBufferBytes = 256 << 10;

  FilePosix();
  ~FilePosix() override;

  Status Write(const void* data, size_type length) override;
  // Pieces of kWriteBufferBytes or more in all skip the stream's buffer:
  // what it holds is flushed, then the pieces go to the descriptor in
  // writev() calls (IOV_MAX pieces each, short writes continued), and the
  // stream is moved to the end of what was written. Fewer bytes are
  // buffered as Write buffers them. On ext4 (kWrite and temporary files)
  // the range is first allocated with fallocate(), which spares the write
  // the file system's per-page bookkeeping of blocks it allocates late; a
  // write that then fails leaves the rest allocated past the end of the
  // file until it is removed or truncated.
  Status WriteGathered(const base::StringPiece* pieces, size_t count) override;
  // Never allocates more than the bytes the file still holds, so a huge
  // `length` on a small file costs nothing beyond the short result.
  Status Read(size_type length, std::string* result) override;
  Status Seek(size_type offset, SeekPos whence) override;
  // One pread() on the stream's descriptor (retried only when interrupted
  // or short before end of file); the stream's position and buffer are
  // untouched. A failure is IOError "read faile".
  Status ReadAt(size_type offset, size_type length, char* buffer,
                size_type* bytes_read) const override;
  // fstat() of the stream's descriptor.
  bool Identify(Identity* identity) const override;
  int Descriptor() const override {
    return file_ == nullptr ? -1 : fileno(file_);
  }
  Status Flush() override;
  size_type Position() const override;
  bool Eof() const override;

  static bool Exists(const std::string& path);
  static bool IsDir(const std::string& path);
  static Status MoveFile(const std::string& old_path,
                         const std::string& new_path);
  static Status Move(const std::string& old_path, const std::string& new_path);
  static Status CreateDir(const std::string& path);
  static Status GetDirsInDir(const std::string& dir,
                             std::vector<std::string>* dirs);
  static Status GetFilesInDir(const std::string& dir,
                              std::vector<std::string>* files);
  static Status DeleteRecursively(const std::string& path);
  // FileBase::MoveTemporary for local paths.
  static Status MoveTemporary(const std::string& temp, const std::string& path);

 protected:
  // Opens the stream; opening twice or an invalid mode is a fatal check.
  Status OpenInternal(const std::string& path, Mode mode) override;
  bool IsSeekable() const override { return true; }
  // Opens the stream as FileBase::OpenTemporary describes (mode "w+").
  Status OpenTemporaryInternal(const std::string& path) override;

  // `basename` if absolute, else dirname + "/" (unless present) + basename.
  static std::string JoinPath(const std::string& dirname,
                              const std::string& basename);

 private:
  // Bytes between the position and the end of a regular file; -1 when the
  // stream is not a regular file or its size cannot be learned.
  size_type RemainingBytes() const;
  // Lists `dir`, keeping full paths whose IsDir() equals `want_dirs`.
  static Status ListDir(const std::string& dir, bool want_dirs,
                        std::vector<std::string>* out);

  // `status` (an IOError) with the errno `err` of the call that failed.
  static Status Failed(int err, const Status& status);

  // Gives a stream opened for writing its kWriteBufferBytes buffer.
  void UseWriteBuffer();
  // Whether the file system of `fd` allocates the blocks of buffered
  // writes only as they are written back (ext4's delayed allocation).
  static bool AllocatesLate(int fd);

  FILE* file_;  // Null until OpenInternal succeeds; owned.
  // The buffer of a stream opened for writing; outlives the stream, and
  // goes to the next file opened for writing once this one is closed.
  std::unique_ptr<char[]> write_buffer_;
  // Whether large gathered writes allocate their range first.
  bool preallocates_ = false;

  DISALLOW_COPY_AND_ASSIGN(FilePosix);
};

}  // namespace file

#endif  // FILE_FILE_POSIX_H_
