#include "file/file_base.h"

#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "file/file_posix.h"
#include "util/registerer/registerer.h"

namespace file {

namespace {

const char kSchemeSeparator[] = "://";

}  // namespace

Status FileBase::OpenTemporaryInternal(const std::string& /*path*/) {
  return Status::Unsupported("");
}

// This relies on the strerror_r that returns a char pointer. That form may return a string of its
// own and leave buf unfilled, so the returned pointer is used, and it is copied into the result
// before buf goes away.
std::string Status::Cause() const {
  if (error_number_ == 0) return msg_;
  char buf[256];
  return strerror_r(error_number_, buf, sizeof(buf));
}

// The cause is written into the new message and the error number is kept as well. Cause() on the
// result therefore still gives the bare system text when there is a number, and a further
// WithContext starts from that text, not from this message.
Status Status::WithContext(const std::string& context) const {
  Status status(static_cast<Code>(code_), context + ": " + Cause());
  status.error_number_ = error_number_;
  return status;
}

// Uses the stored message, not Cause(), so the system's text for an error number appears only if
// it was put into the message. NotFound("x") gives "Not Found : x".
std::string Status::ToString() const {
  if (code_ == kOk) return "OK";
  std::string result;
  switch (code_) {
    case kIOError:
      result = "IO error";
      break;
    case kNotFound:
      result = "Not Found";
      break;
    case kCorruption:
      result = "Corruption";
      break;
    case kUnsupported:
      result = "Not supported";
      break;
    case kInvalidArgument:
      result = "Invalid argument";
      break;
    default:
      result = "Unknown code(" + std::to_string(code_) + ")";
      break;
  }
  if (!msg_.empty()) {
    result.append(" : ");
    result.append(msg_);
  }
  return result;
}

FSType GetFileType(const std::string& path) {
  const size_t pos = path.find(kSchemeSeparator);
  if (pos == std::string::npos) return kPosix;
  const std::string scheme = path.substr(0, pos);
  if (scheme == "file") return kPosix;
  if (scheme == "socket") return kSocket;
  return kUnknown;
}

// Stops at the first failure, with the earlier pieces already passed to Write. A count of 0 is OK.
Status FileBase::WriteGathered(const base::StringPiece* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Status status = Write(pieces[i].data(), pieces[i].size());
    if (!status.ok()) return status;
  }
  return Status::OK();
}

// The count is set even though the read is refused, so a caller never sees it uninitialized.
Status FileBase::ReadAt(size_type /*offset*/, size_type /*length*/,
                        char* /*buffer*/, size_type* bytes_read) const {
  *bytes_read = 0;
  return Status::Unsupported("");
}

namespace {

// Implementation name for the kind of `path`, or null for unknown kinds.
const char* ImplementationName(const std::string& path) {
  // These strings are registry keys and must equal the names under which the implementations are
  // registered.
  switch (GetFileType(path)) {
    case kPosix:
      return "FilePosix";
    case kSocket:
      return "FileSocket";
    default:
      return nullptr;
  }
}

// The first half of opening: classify, then ask the registry.
Status NewFileFor(const std::string& path, FileBase** file) {
  const char* impl_name = ImplementationName(path);
  // Returns before *file is assigned, which is why the pointer-returning overloads start from a
  // null pointer.
  if (impl_name == nullptr) return Status::Unsupported(path);
  *file = FileBaseRegisterer::GetInstanceByName(impl_name);
  // The kind is known, but the registry has no implementation under that name.
  if (*file == nullptr) {
    return Status::Unsupported("not found implement for path: " + path);
  }
  return Status::OK();
}

}  // namespace

Status FileBase::Open(const std::string& path, Mode mode, FileBase** file) {
  const Status status = NewFileFor(path, file);
  if (!status.ok()) return status;
  // A failure here leaves the new object in *file, and the caller has to delete it.
  return (*file)->OpenInternal(path, mode);
}

Status FileBase::OpenTemporary(const std::string& path, FileBase** file) {
  const Status status = NewFileFor(path, file);
  if (!status.ok()) return status;
  return (*file)->OpenTemporaryInternal(path);
}

FileBase* FileBase::OpenTemporary(const std::string& path) {
  FileBase* file = nullptr;
  const Status status = OpenTemporary(path, &file);
  if (!status.ok()) {
    // The object may exist although opening it failed. It is null when none was created, and
    // deleting null does nothing.
    delete file;
    return nullptr;
  }
  return file;
}

FileBase* FileBase::Open(const std::string& path, Mode mode) {
  FileBase* file = nullptr;
  const Status status = Open(path, mode, &file);
  if (!status.ok()) {
    delete file;
    return nullptr;
  }
  return file;
}

FileBase* FileBase::OpenOrDie(const std::string& path, Mode mode) {
  FileBase* file_obj = Open(path, mode);
  CHECK(file_obj);
  return file_obj;
}

// False also results for every path that is not POSIX, so it does not prove that nothing is there.
bool FileBase::Exists(const std::string& path) {
  return GetFileType(path) == kPosix && FilePosix::Exists(path);
}

bool FileBase::IsDir(const std::string& path) {
  return GetFileType(path) == kPosix && FilePosix::IsDir(path);
}

namespace {

// Shared rule of MoveFile and Move: both paths must be of the same kind.
// Only POSIX paths are supported.
Status CheckMovable(const std::string& old_path, const std::string& new_path) {
  const FSType kind = GetFileType(old_path);
  if (kind != GetFileType(new_path)) {
    return Status::Unsupported(
        "the type old path and new path should be the same");
  }
  return kind == kPosix ? Status::OK() : Status::Unsupported("");
}

}  // namespace

Status FileBase::MoveFile(const std::string& old_path,
                          const std::string& new_path) {
  const Status status = CheckMovable(old_path, new_path);
  if (!status.ok()) return status;
  return FilePosix::MoveFile(old_path, new_path);
}

Status FileBase::MoveTemporary(const std::string& temp,
                               const std::string& path) {
  const Status status = CheckMovable(temp, path);
  if (!status.ok()) return status;
  return FilePosix::MoveTemporary(temp, path);
}

Status FileBase::Move(const std::string& old_path,
                      const std::string& new_path) {
  const Status status = CheckMovable(old_path, new_path);
  if (!status.ok()) return status;
  return FilePosix::Move(old_path, new_path);
}

Status FileBase::CreateDir(const std::string& path) {
  if (GetFileType(path) != kPosix) return Status::Unsupported("");
  return FilePosix::CreateDir(path);
}

Status FileBase::GetDirsInDir(const std::string& dir,
                              std::vector<std::string>* dirs) {
  if (GetFileType(dir) != kPosix) return Status::Unsupported("");
  return FilePosix::GetDirsInDir(dir, dirs);
}

Status FileBase::GetFilesInDir(const std::string& dir,
                               std::vector<std::string>* files) {
  if (GetFileType(dir) != kPosix) return Status::Unsupported("");
  return FilePosix::GetFilesInDir(dir, files);
}

Status FileBase::DeleteRecursively(const std::string& path) {
  if (GetFileType(path) != kPosix) return Status::Unsupported("");
  return FilePosix::DeleteRecursively(path);
}

}  // namespace file
