/*
 * Carries a build's output from a locked temporary name to its final path. Open stores the locked
 * file in file_ and the caller writes through it; then the member Publish renames it while still
 * held, or Close followed by the static Publish works from the name alone. With file_ null, Close
 * and Abandon do nothing, while the member Publish aborts the process.
 */
#include "file/temporary_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"

namespace file {

const char TemporaryFile::kSuffix[] = ".sstmp";

std::string TemporaryFile::NameBeside(const std::string& path) {
  return File::ShortenLastComponent(path, strlen(kSuffix)) + kSuffix;
}

std::string TemporaryFile::NameIn(const std::string& dir,
                                  const std::string& path) {
  const std::string name = base::FingerprintToString(base::Fingerprint(path));
  return File::JoinPath(dir, name) + kSuffix;
}

bool TemporaryFile::IsTemporaryName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Only the last component counts: "/d.sstmp/t" gives "t", which does not match.
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return EndsWith(name, kSuffix, true);
}

bool TemporaryFile::RemoveLeftover(const std::string& name) {
  std::unique_ptr<FileBase> held(FileBase::OpenTemporary(name));
  // A failed open does not tell a held file from an absent one, so existence decides the result.
  if (held == nullptr) return !FileBase::Exists(name);
  return remove(name.c_str()) == 0;  // Still under the lock.
}

Status TemporaryFile::Publish(const std::string& name,
                              const std::string& path) {
  return FileBase::MoveTemporary(name, path);
}

TemporaryFile::TemporaryFile(const std::string& name) : name_(name) {}

TemporaryFile::~TemporaryFile() {}

Status TemporaryFile::Open() {
  FileBase* file = nullptr;
  const Status status = FileBase::OpenTemporary(name_, &file);
  file_.reset(file);
  if (!status.ok()) file_.reset();
  return status;
}

Status TemporaryFile::Close() {
  if (file_ == nullptr) return Status::OK();
  // The status is taken before the reset destroys the file; a failed flush still closes it.
  const Status status = file_->Flush();
  file_.reset();
  return status;
}

Status TemporaryFile::Publish(const std::string& path) {
  CHECK(file_ != nullptr) << "publish of a file that is not open: " << name_;
  struct stat held, named;
  const int fd = file_->Descriptor();
  // Device and inode together identify a file; lstat makes a symbolic link at the name compare as
  // itself, not as its target.
  if (fd >= 0 && fstat(fd, &held) == 0 &&
      (lstat(name_.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
       named.st_ino != held.st_ino)) {
    file_.reset();
    return Status::IOError(name_ + ": no longer names the file written");
  }
  const Status status = FileBase::MoveFile(name_, path);
  file_.reset();  // Releases the lock once the name has moved.
  return status;
}

void TemporaryFile::Abandon() {
  // Removed while the lock is still held, so another writer that takes
  // the file over after us never loses it.
  if (file_ != nullptr) remove(name_.c_str());
  file_.reset();
}

}  // namespace file
