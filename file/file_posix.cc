#include "file/file_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/file_util.h"
#include "base/logging.h"
#include "file/file.h"
#include "util/registerer/registerer.h"

namespace file {

namespace {

// First allocation of a read whose remaining length cannot be learned
// (pipes, special files); it doubles while data keeps coming.
const FileBase::size_type kUnknownSizeChunk = 64 << 10;

// Write buffers of closed files, lent to the next files opened for writing.
// Each is FilePosix::kWriteBufferBytes, above glibc's mmap threshold once a
// host fixes its trim threshold (as Dask's nanny does): a buffer allocated
// per file would then be mapped, faulted in and unmapped for every file.
// Keeps at most kKeptWriteBuffers (1 MiB). Thread-safe.
const size_t kKeptWriteBuffers = 4;
struct KeptWriteBuffers {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]> > buffers;
};
// Never destroyed, so that files closed during exit may still use it.
KeptWriteBuffers* Kept() {
  static KeptWriteBuffers* const kept = new KeptWriteBuffers;
  return kept;
}

std::unique_ptr<char[]> TakeWriteBuffer() {
  KeptWriteBuffers* kept = Kept();
  {
    std::lock_guard<std::mutex> l(kept->mu);
    if (!kept->buffers.empty()) {
      std::unique_ptr<char[]> buffer = std::move(kept->buffers.back());
      kept->buffers.pop_back();
      return buffer;
    }
  }
  return std::unique_ptr<char[]>(new char[FilePosix::kWriteBufferBytes]);
}

void KeepWriteBuffer(std::unique_ptr<char[]> buffer) {
  KeptWriteBuffers* kept = Kept();
  std::lock_guard<std::mutex> l(kept->mu);
  if (kept->buffers.size() < kKeptWriteBuffers) {
    kept->buffers.push_back(std::move(buffer));
  }
}

// The system's text for an error number.
std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

// Why a temporary file that was already there must not be reused: it
// belongs to another user, or other users may write it (group or other
// write bits), so what it holds or becomes is not the writer's alone.
// Empty when it may be reused. The mode is checked only when `check_mode`:
// a file this writer created keeps whatever mode the umask gave it.
std::string ForeignFileReason(const std::string& path, const struct stat& st,
                              bool check_mode) {
  if (st.st_uid != geteuid()) {
    return path + ": belongs to another user (uid " +
           std::to_string(st.st_uid) + ")";
  }
  if (check_mode && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
    return path + ": may be written by other users (mode " + mode + ")";
  }
  return std::string();
}

// Why the open file `fd` at `path` must not serve as a temporary file (not
// a regular file with one link, or foreign: see ForeignFileReason, whose
// mode check applies to a `reused` file); empty when it may.
std::string RefusalReason(const std::string& path, int fd, bool reused) {
  struct stat st;
  if (fstat(fd, &st) != 0) return path + ": " + ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return path + ": is not a regular file";
  if (st.st_nlink > 1) return path + ": has other hard links";
  return ForeignFileReason(path, st, reused);
}

// Opens `path` as a temporary file (see
// FileBase::OpenTemporary): never through a final symbolic link, never
// blocking on a special file, only a regular file with one link that the
// writer owns (and, when it was left by an earlier writer, that nobody else
// may write), under an exclusive advisory lock taken without waiting. Opens
// for reading and writing and creates a missing file when `create`, else
// opens for reading only. Returns the descriptor, or -1 with the reason in
// *reason and the errno of the failed call in *error (0 for a refusal of
// the file's kind, owner or lock, which the reason explains).
int OpenLockedRegularFile(const std::string& path, bool create,
                          std::string* reason, int* error) {
  *error = 0;
  const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A file this call creates is new; one that exists was left by someone.
  int fd = create ? open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | common, 0666)
                  : -1;
  const bool created = fd >= 0;
  // Without `create` the file is only locked (and renamed), so reading
  // access is enough, whatever the umask left of its mode.
  if (fd < 0 && (!create || errno == EEXIST)) {
    fd = open(path.c_str(), (create ? O_RDWR : O_RDONLY) | common);
  }
  if (fd < 0) {
    if (errno != ELOOP) *error = errno;
    *reason = path + (errno == ELOOP ? ": is a symbolic link"
                                     : ": " + ErrnoText(errno));
    return -1;
  }
  *reason = RefusalReason(path, fd, create && !created);
  if (reason->empty()) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) *error = errno;
    *reason =
        path + (errno == EWOULDBLOCK ? ": is being written by another writer"
                                     : ": " + ErrnoText(errno));
  }
  close(fd);
  return -1;
}

Status RenameOrError(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Status::OK();
  return Status::IOError(ErrnoText(errno), errno);
}

}  // namespace

bool FilePosix::AllocatesLate(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

Status FilePosix::Failed(int err, const Status& status) {
  return Status::IOError(status.message(), err);
}

FilePosix::FilePosix() : file_(nullptr) {}

FilePosix::~FilePosix() {
  if (file_ != nullptr) fclose(file_);
  if (write_buffer_) KeepWriteBuffer(std::move(write_buffer_));
}

Status FilePosix::OpenInternal(const std::string& path, Mode mode) {
  CHECK(file_ == NULL) << "the file is already opened.";
  const char* fmode = nullptr;
  switch (mode) {
    case kAppend:
      fmode = "a+";
      break;
    case kWrite:
      fmode = "w+";
      break;
    case kRead:
      fmode = "r";
      break;
    default:
      CHECK(false) << "invalid mode type: " << static_cast<int>(mode);
  }
  file_ = fopen(path.c_str(), fmode);
  if (file_ != nullptr) {
    if (mode != kRead) UseWriteBuffer();
    if (mode == kWrite) preallocates_ = AllocatesLate(fileno(file_));
    return Status::OK();
  }
  return Failed(errno, Status::IOError("path " + path + " with mode " + fmode));
}

Status FilePosix::OpenTemporaryInternal(const std::string& path) {
  CHECK(file_ == NULL) << "the file is already opened.";
  std::string reason;
  int error;
  const int fd = OpenLockedRegularFile(path, true, &reason, &error);
  if (fd < 0) {
    return error != 0 ? Status::IOError(reason, error)
                      : Status::IOError(reason);
  }
  // Truncated only under the lock, so a live writer's file is never cut;
  // and only when it holds bytes: a truncation marks a file as replaced,
  // and ext4 then starts the writeback of all its data when it is closed,
  // in the closing thread.
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size != 0 && ftruncate(fd, 0) != 0) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      (file_ = fdopen(fd, "w+")) == nullptr) {
    const int err = errno;
    close(fd);
    return Failed(err, Status::IOError("path " + path + " with mode w+"));
  }
  UseWriteBuffer();
  preallocates_ = AllocatesLate(fd);
  return Status::OK();
}

void FilePosix::UseWriteBuffer() {
  // Before any I/O on the stream, as setvbuf requires.
  write_buffer_ = TakeWriteBuffer();
  setvbuf(file_, write_buffer_.get(), _IOFBF, kWriteBufferBytes);
}

Status FilePosix::Write(const void* data, size_type length) {
  CHECK(file_ != NULL) << "write on a file that is not open.";
  CHECK_GE(length, 0);
  const size_t n = fwrite(data, 1, static_cast<size_t>(length), file_);
  if (n == static_cast<size_t>(length)) return Status::OK();
  return Failed(errno, Status::IOError("write fail"));
}

Status FilePosix::WriteGathered(const base::StringPiece* pieces, size_t count) {
  CHECK(file_ != NULL) << "write on a file that is not open.";
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].size();
  if (total < kWriteBufferBytes) return FileBase::WriteGathered(pieces, count);
  if (fflush(file_) != 0) return Failed(errno, Status::IOError("write fail"));
  const int fd = fileno(file_);
  if (preallocates_) {
    // Best effort: where it fails, the write allocates as it goes.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) fallocate(fd, FALLOC_FL_KEEP_SIZE, at, total);
  }
  std::vector<struct iovec> iov(std::min<size_t>(count, IOV_MAX));
  Status status;
  size_t next = 0;  // The first piece not yet written completely.
  size_t done = 0;  // Bytes of pieces[next] already written.
  while (next < count && status.ok()) {
    size_t n = 0;
    size_t asked = 0;
    for (size_t i = next; i < count && n < iov.size(); ++i) {
      const size_t skip = i == next ? done : 0;
      iov[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[n].iov_len = pieces[i].size() - skip;
      asked += iov[n].iov_len;
      ++n;
    }
    const ssize_t written = writev(fd, iov.data(), static_cast<int>(n));
    if (written < 0) {
      if (errno != EINTR) status = Failed(errno, Status::IOError("write fail"));
      continue;
    }
    if (written == 0 && asked > 0) {
      status = Failed(EIO, Status::IOError("write fail"));
      continue;
    }
    // Steps over the pieces the call wrote, and into the one it cut short.
    size_t left = static_cast<size_t>(written);
    while (next < count && left >= pieces[next].size() - done) {
      left -= pieces[next].size() - done;
      done = 0;
      ++next;
    }
    done += left;
  }
  // The stream's idea of its position is the one before the pieces.
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || fseeko(file_, end, SEEK_SET) != 0) {
    if (status.ok()) status = Failed(errno, Status::IOError("write fail"));
  }
  return status;
}

bool FilePosix::Identify(Identity* identity) const {
  struct stat st;
  if (file_ == nullptr || fstat(fileno(file_), &st) != 0) return false;
  identity->device = static_cast<uint64>(st.st_dev);
  identity->inode = static_cast<uint64>(st.st_ino);
  identity->size = static_cast<size_type>(st.st_size);
  identity->modified_ns =
      static_cast<int64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity->changed_ns =
      static_cast<int64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

FileBase::size_type FilePosix::RemainingBytes() const {
  struct stat st;
  if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t pos = ftello(file_);
  if (pos < 0) return -1;
  return std::max<size_type>(0, st.st_size - pos);
}

Status FilePosix::Read(size_type length, std::string* result) {
  CHECK(file_ != NULL) << "read on a file that is not open.";
  CHECK_GE(length, 0);
  result->clear();
  // Size the buffer by what the file still holds (one byte more, so that a
  // short read reaches end of file); grow only while data keeps coming.
  size_type cap = length;
  const size_type remaining = RemainingBytes();
  if (remaining >= 0 && remaining < length) {
    cap = remaining + 1;
  } else if (remaining < 0) {
    cap = std::min(length, kUnknownSizeChunk);
  }
  size_t got = 0;
  for (;;) {
    result->resize(static_cast<size_t>(cap));
    const size_t want = static_cast<size_t>(cap) - got;
    const size_t n = fread(&(*result)[got], 1, want, file_);
    got += n;
    if (n < want || static_cast<size_type>(got) == length) break;
    cap = std::min(length, cap * 2);  // The file grew since it was sized.
  }
  result->resize(got);
  if (static_cast<size_type>(got) == length || feof(file_)) {
    return Status::OK();
  }
  return Failed(errno, Status::IOError("read faile"));
}

Status FilePosix::ReadAt(size_type offset, size_type length, char* buffer,
                         size_type* bytes_read) const {
  CHECK(file_ != NULL) << "read on a file that is not open.";
  CHECK_GE(length, 0);
  *bytes_read = 0;
  if (offset < 0) return Status::IOError("read faile");
  const int fd = fileno(file_);
  while (*bytes_read < length) {
    const ssize_t n = pread(fd, buffer + *bytes_read,
                            static_cast<size_t>(length - *bytes_read),
                            static_cast<off_t>(offset + *bytes_read));
    if (n == 0) break;  // End of file.
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno, Status::IOError("read faile"));
    }
    *bytes_read += n;
  }
  return Status::OK();
}

Status FilePosix::Seek(size_type offset, SeekPos whence) {
  CHECK(file_ != NULL) << "seek on a file that is not open.";
  if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) {
    LOG(ERROR) << "file seek error!";
  }
  return Status::OK();
}

Status FilePosix::Flush() {
  CHECK(file_ != NULL) << "flush on a file that is not open.";
  if (fflush(file_) == 0) return Status::OK();
  return Failed(errno, Status::IOError("flush fail"));
}

FileBase::size_type FilePosix::Position() const {
  CHECK(file_ != NULL) << "position of a file that is not open.";
  return ftello(file_);
}

bool FilePosix::Eof() const {
  CHECK(file_ != NULL) << "eof of a file that is not open.";
  return feof(file_) != 0;
}

bool FilePosix::Exists(const std::string& path) {
  return base::file::Exists(path);
}

bool FilePosix::IsDir(const std::string& path) {
  return base::file::IsDir(path);
}

Status FilePosix::MoveFile(const std::string& old_path,
                           const std::string& new_path) {
  return RenameOrError(old_path, new_path);
}

Status FilePosix::MoveTemporary(const std::string& temp,
                                const std::string& path) {
  std::string reason;
  int error;
  const int fd = OpenLockedRegularFile(temp, false, &reason, &error);
  if (fd < 0) {
    return error != 0 ? Status::IOError(reason, error)
                      : Status::IOError(reason);
  }
  const Status status = MoveFile(temp, path);
  close(fd);  // Releases the lock once the name has moved.
  return status;
}

Status FilePosix::Move(const std::string& old_path,
                       const std::string& new_path) {
  if (!Exists(new_path)) return RenameOrError(old_path, new_path);
  if (!IsDir(new_path)) return Status::IOError("new path exists as a file");
  const size_t slash = old_path.rfind('/');
  const std::string last =
      slash == std::string::npos ? old_path : old_path.substr(slash + 1);
  return RenameOrError(old_path, new_path + "/" + last);
}

Status FilePosix::CreateDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return Status::OK();
  return Status::IOError(path);
}

Status FilePosix::ListDir(const std::string& dir, bool want_dirs,
                          std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Status::IOError("cannot open directory: " + dir);
  std::vector<std::string> found;
  while (const struct dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string path = JoinPath(dir, name);
    if (IsDir(path) == want_dirs) found.push_back(std::move(path));
  }
  closedir(d);
  out->swap(found);
  return Status::OK();
}

Status FilePosix::GetDirsInDir(const std::string& dir,
                               std::vector<std::string>* dirs) {
  return ListDir(dir, true, dirs);
}

Status FilePosix::GetFilesInDir(const std::string& dir,
                                std::vector<std::string>* files) {
  return ListDir(dir, false, files);
}

Status FilePosix::DeleteRecursively(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Status::IOError(path);
  if (S_ISREG(st.st_mode)) {
    unlink(path.c_str());
    return Status::OK();
  }
  if (!S_ISDIR(st.st_mode)) return Status::OK();  // Links etc. stay.
  // Names are collected first so that removing entries cannot disturb the
  // directory stream.
  std::vector<std::string> children;
  if (DIR* d = opendir(path.c_str())) {
    while (const struct dirent* entry = readdir(d)) {
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      children.push_back(path + "/" + name);
    }
    closedir(d);
  }
  Status last_failure;
  for (const std::string& child : children) {
    const Status status = DeleteRecursively(child);
    if (!status.ok()) last_failure = status;
  }
  rmdir(path.c_str());
  return last_failure;
}

std::string FilePosix::JoinPath(const std::string& dirname,
                                const std::string& basename) {
  return File::JoinPath(dirname, basename);
}

// Registered fifth at load, after the four sharding policies (101..104).
REGISTER_CLASS_WITH_PRIORITY(FileBase, FilePosix, 105);

}  // namespace file
