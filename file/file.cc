/*
 * Wraps the file layer in static helpers that move whole files, create and list directories, split
 * path names and make temporary files. Reads and writes open a FileBase through OpenLogged, which
 * owns the object and logs a failed open; destroying the object closes the file. The OrDie forms
 * wrap their bool counterparts in CHECK. Both temporary-file functions take names from
 * TempFileName, which shortens the last component first so that the suffix still fits. Existence,
 * listing and deletion go through FileBase, while the recursive mkdir, stat and the exclusive open
 * call the system directly.
 */
#include "file/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_util.h"
#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "file/file_base.h"

namespace file {

namespace {

// Chunk size of whole-file reads.
const FileBase::size_type kReadChunk = 4096;
// Attempts of MakeTempFile before it gives up.
const int kTempFileAttempts = 9;

// Opens `name` in `mode`; on failure logs the ERROR line naming the call
// (mode_text is the mode's source name) and returns null.
std::unique_ptr<FileBase> OpenLogged(const std::string& name,
                                     FileBase::Mode mode,
                                     const char* mode_text) {
  // Must start as null: for a path of unknown kind, FileBase::Open leaves the pointer unchanged.
  // The unique_ptr adopts the object before the status is looked at, because even a failed open
  // can hand over an object that has to be deleted.
  FileBase* raw = nullptr;
  const Status status = FileBase::Open(name, mode, &raw);
  std::unique_ptr<FileBase> file(raw);
  if (file == nullptr || !status.ok()) {
    LOG(ERROR) << "FileBase::Open(\"" << name << "\", \"" << mode_text
               << "\"): " << status.ToString();
    file.reset();
  }
  return file;
}

// Opens `name` in `mode` and writes `contents` in one Write.
bool WriteWhole(const std::string& contents, const std::string& name,
                FileBase::Mode mode, const char* mode_text) {
  // Opening comes before writing, so with kWrite the old contents are already gone if the Write
  // then fails.
  std::unique_ptr<FileBase> file = OpenLogged(name, mode, mode_text);
  if (file == nullptr) return false;
  const Status status = file->Write(contents.data(), contents.size());
  if (!status.ok()) {
    LOG(ERROR) << "FileBase::Write(\"" << name << "\"): " << status.ToString();
  }
  return status.ok();  // Destroying the file closes and flushes it.
}

// Bytes a temporary name may add to its base name: "_", 17 time digits,
// the process id (up to 10 digits) and "_" with a counter (up to 20).
const size_t kTempSuffixReserve = 1 + 17 + 10 + 1 + 20;
// Attempts of CreateTempFile: every attempt after a collision takes a
// fresh counter value, so only a directory full of our names exhausts it.
const int kCreateTempAttempts = 100;
// Counter that CreateTempFile appends after a collision.
std::atomic<uint64> temp_counter{0};

// "<basename>_YYYYMMDDhhmmssmmmPPPPP" for the current UTC time, the base
// name's last component shortened to leave room for the suffix.
std::string TempFileName(const std::string& basename) {
  base::Time::Exploded utc;
  base::Time::Now().UTCExplode(&utc);
  // The 17 digits are 8 of date, 6 of time and 3 of milliseconds. On 2031-02-03 at 04:05:06.007,
  // process 42 gets "_20310203040506007" followed by "00042". The process id is padded to five
  // digits but may be wider, which the reserve allows for.
  return File::ShortenLastComponent(basename, kTempSuffixReserve) +
         StringPrintf("_%04d%02d%02d%02d%02d%02d%03d%05d", utc.year, utc.month,
                      utc.day_of_month, utc.hour, utc.minute, utc.second,
                      utc.millisecond, static_cast<int>(getpid()));
}

}  // namespace

bool File::Exists(const std::string& path) { return FileBase::Exists(path); }

bool File::IsDir(const std::string& path) { return FileBase::IsDir(path); }

bool File::ReadFileToString(const std::string& name, std::string* output) {
  std::unique_ptr<FileBase> file =
      OpenLogged(name, FileBase::kRead, "FileBase::kRead");
  if (file == nullptr) return false;
  Status status;
  std::string chunk;
  // Eof turns true only after a read has hit the end, so even an empty file takes one Read. A file
  // of 10000 bytes arrives as 4096, 4096 and 1808. If a later Read fails, *output keeps the chunks
  // appended before it.
  while (status.ok() && !file->Eof()) {
    status = file->Read(kReadChunk, &chunk);
    output->append(chunk);
  }
  return status.ok();
}

void File::ReadFileToStringOrDie(const std::string& name, std::string* output) {
  CHECK(ReadFileToString(name, output)) << "Could not read: " << name;
}

bool File::WriteStringToFile(const std::string& contents,
                             const std::string& name) {
  return WriteWhole(contents, name, FileBase::kWrite, "FileBase::kWrite");
}

void File::WriteStringToFileOrDie(const std::string& contents,
                                  const std::string& name) {
  // The write happens inside the CHECK condition, so replacing it with a check that some builds
  // leave out would drop the write as well.
  CHECK(WriteStringToFile(contents, name));
}

bool File::AppendStringToFile(const std::string& contents,
                              const std::string& name) {
  return WriteWhole(contents, name, FileBase::kAppend, "FileBase::kAppend");
}

void File::AppendStringToFileOrDie(const std::string& contents,
                                   const std::string& name) {
  CHECK(AppendStringToFile(contents, name));
}

bool File::CreateDir(const std::string& path, int mode) {
  return base::file::CreateDir(path, mode);
}

bool File::RecursivelyCreateDir(const std::string& path, int mode) {
  // Tries the full path first, so an existing parent costs a single mkdir. With none of "a/b/c"
  // present, the calls fail for "a/b/c" and "a/b", succeed for "a", then create "a/b" and "a/b/c"
  // as the recursion returns.
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (Exists(path)) return false;
  const size_t slash = path.rfind('/');
  // Ends the recursion: a single component has no parent left to create. The parent of "/x" is the
  // empty string, which mkdir refuses, so that case stops here too.
  if (slash == std::string::npos) return false;
  return RecursivelyCreateDir(path.substr(0, slash), mode) &&
         mkdir(path.c_str(), mode) == 0;
}

void File::DeleteRecursively(const std::string& path) {
  FileBase::DeleteRecursively(path);
}

std::string File::JoinPath(const std::string& dirname,
                           const std::string& basename) {
  if (!basename.empty() && basename[0] == '/') return basename;
  std::string result;
  result.reserve(dirname.size() + 1 + basename.size());
  result.append(dirname);
  // An empty dirname also gets the slash, so joining "" and "x" gives the absolute path "/x", not
  // "x".
  if (result.empty() || result.back() != '/') result.push_back('/');
  result.append(basename);
  return result;
}

bool File::GetFilesInDir(const std::string& dir,
                         std::vector<std::string>* files) {
  return FileBase::GetFilesInDir(dir, files).ok();
}

void File::GetFilesInDirOrDie(const std::string& dir,
                              std::vector<std::string>* files) {
  CHECK(GetFilesInDir(dir, files));
}

bool File::GetDirsInDir(const std::string& dir,
                        std::vector<std::string>* dirs) {
  return FileBase::GetDirsInDir(dir, dirs).ok();
}

void File::GetFilesInDirRecursively(const std::string& dir,
                                    std::vector<std::string>* paths) {
  CHECK(File::Exists(dir));
  std::vector<std::string> entries;
  // A failed file listing is passed over and the subdirectories are still tried. The listing
  // replaces its output vector, hence the local one, whose entries are then appended to *paths.
  if (GetFilesInDir(dir, &entries)) {
    paths->insert(paths->end(), entries.begin(), entries.end());
  }
  entries.clear();
  if (!GetDirsInDir(dir, &entries)) return;
  for (const std::string& sub : entries) {
    // A subdirectory may vanish after it was listed; skipping it here keeps the CHECK at the top
    // of the recursive call from ending the process.
    if (Exists(sub)) GetFilesInDirRecursively(sub, paths);
  }
}

std::string File::MakeTempFile(const std::string& basename) {
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    const std::string name = TempFileName(basename);
    struct stat st;
    // Any failure of stat counts as a free name, so a name is also returned when its directory
    // does not exist.
    if (stat(name.c_str(), &st) != 0) return name;
    // The name holds the time to the millisecond: let the clock move on.
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  LOG(ERROR) << "cannot find a free temporary name for " << basename
             << " after " << kTempFileAttempts << " attempts";
  return std::string();
}

int File::CreateTempFile(const std::string& basename, std::string* path) {
  std::string name = TempFileName(basename);
  for (int attempt = 0; attempt < kCreateTempAttempts; ++attempt) {
    // The first attempt uses the plain name. After a collision the time is taken afresh and a
    // counter value added; fetch_add returns the old value, so the first suffix in a process is
    // "_1".
    if (attempt > 0) {
      name = TempFileName(basename) +
             StringPrintf("_%llu", static_cast<unsigned long long>(
                                       temp_counter.fetch_add(1) + 1));
    }
    // O_EXCL makes the existence test and the creation one step, so of several callers trying one
    // name a single one succeeds. Without it an existing file would be opened and shared.
    const int fd = open(
        name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = name;
      return fd;
    }
    // Only a taken name is worth another attempt; an error such as a missing directory would come
    // back with any other name.
    if (errno != EEXIST) break;
  }
  LOG(ERROR) << "cannot create a temporary file " << name << ": "
             << strerror(errno);
  return -1;
}

std::string File::ShortenLastComponent(const std::string& name,
                                       size_t reserve) {
  const size_t slash = name.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t kHashPart = 1 + 16;  // "_" and the fingerprint.
  // With NAME_MAX at 255 and the temporary suffix reserve of 49, a component of up to 206 bytes
  // stays whole. A longer one keeps 255 - 49 - 17 = 189 bytes, and 189 + 17 + 49 fills the limit
  // exactly.
  if (name.size() - start + reserve <= NAME_MAX) return name;
  // Must precede the subtraction below, which is unsigned and would wrap to a huge length if the
  // reserve left no room for the hash part.
  CHECK_LE(reserve + kHashPart, static_cast<size_t>(NAME_MAX));
  const size_t keep = NAME_MAX - reserve - kHashPart;
  return name.substr(0, start + keep) + "_" +
         base::FingerprintToString(base::Fingerprint(name));
}

std::string File::BaseName(const std::string& path) {
  std::string result = path;
  // "//" is exempt from stripping and comes back unchanged, while "///" shrinks to "/".
  if (result != "//") {
    while (result.size() > 1 && result.back() == '/') result.pop_back();
  }
  const size_t slash = result.rfind('/');
  // The size test keeps "/" and "//" from being erased to an empty string.
  if (slash != std::string::npos && slash + 1 < result.size()) {
    result.erase(0, slash + 1);
  }
  return result;
}

std::string File::DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a" and "a" both give "". A trailing slash is not stripped first, so "a/b/" gives "a/b",
  // although BaseName gives "b" for it.
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

std::string File::GetExtension(const std::string& path) {
  const std::string base = BaseName(path);
  if (base == "." || base == "..") return std::string();
  const size_t last = base.rfind('.');
  if (last == std::string::npos) return std::string();
  // A name whose only dot comes first, such as ".profile", is returned whole. This also keeps last
  // - 1 below from wrapping.
  if (last == 0) return base;
  size_t start = last;
  const std::string ending = base.substr(last + 1);
  if (LowerCaseEqualsASCII(ending, "gz") || LowerCaseEqualsASCII(ending, "z") ||
      LowerCaseEqualsASCII(ending, "bz2")) {
    const size_t prev = base.rfind('.', last - 1);
    // The middle part must have 1 to 4 characters. In "a.tar.gz" the dots are at 1 and 5, so the
    // length is 3 and the result ".tar.gz"; "a.backup.gz" has 6 there and gives ".gz".
    if (prev != std::string::npos && last - prev - 1 >= 1 &&
        last - prev - 1 <= 4 &&
        base.find('/', prev) > last) {  // No "/" between the two dots.
      start = prev;
    }
  }
  return base.substr(start);
}

bool File::FileSize(const std::string& name, size_t* size) {
  if (!Exists(name) || IsDir(name)) return false;
  struct stat st;
  // stat follows a symbolic link, so the size is that of the link's target. *size is left
  // untouched whenever false is returned.
  if (stat(name.c_str(), &st) != 0) {
    LOG(ERROR) << "cannot stat file: " << name;
    return false;
  }
  *size = static_cast<size_t>(st.st_size);
  return true;
}

}  // namespace file
