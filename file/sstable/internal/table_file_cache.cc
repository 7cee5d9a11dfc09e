// The budget of open table files: one registry of the open, unpinned table
// files in recency order, closing the least recently used ones when more
// are open than the budget allows.

#include "file/sstable/internal/table_file_cache.h"

#include <sys/resource.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/logging.h"
#include "base/mutex.h"
#include "file/sstable/internal/sstable_internal.h"

DEFINE_int32(sstable_max_open_files, 0,
             "most sstable files open at once in the process (the least "
             "recently used are closed and reopened when needed); 0: a "
             "quarter of the soft limit of open files");
DEFINE_validator(sstable_max_open_files, &base::NonNegativeInt32Flag);

namespace file {
namespace sstable {

namespace {

// A quarter of the soft limit of open files, at least 1; 256 when the
// limit cannot be learned.
int DefaultBudget() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::max<rlim_t>(1, limit.rlim_cur / 4));
}

// True when the failed open `status` says that the process or the system
// has no descriptor left.
bool OutOfDescriptors(const Status& status) {
  return status.error_number() == EMFILE || status.error_number() == ENFILE;
}

}  // namespace

// The open table files: the unpinned ones most recently used first, and
// the pinned ones; and the count of open ones. Every TableFile's open state
// is guarded by mu_. A file moves between the two lists by splicing, so a
// read allocates nothing here.
class TableFile::Registry {
 public:
  static Registry* Get() {
    static Registry* const registry = new Registry;  // Never destroyed.
    return registry;
  }

  base::Mutex mu_;
  std::list<TableFile*> idle_;
  std::list<TableFile*> in_use_;
  int open_ = 0;

  // Lists the newly opened `file` as pinned (`pinned`) or as the most
  // recently used idle file. Caller holds mu_.
  void List(TableFile* file, bool pinned) {
    std::list<TableFile*>& to = pinned ? in_use_ : idle_;
    file->pos_ = to.insert(to.begin(), file);
    file->listed_ = true;
    file->idle_ = !pinned;
  }
  // Moves a listed `file` to the pinned list or to the front of the idle
  // one. Caller holds mu_.
  void Move(TableFile* file, bool pinned) {
    if (!file->listed_ || file->idle_ == !pinned) return;  // Already there.
    std::list<TableFile*>& from = pinned ? idle_ : in_use_;
    std::list<TableFile*>& to = pinned ? in_use_ : idle_;
    to.splice(to.begin(), from, file->pos_);
    file->idle_ = !pinned;
  }
  // Takes `file` off its list. Caller holds mu_.
  void Unlist(TableFile* file) {
    if (!file->listed_) return;
    (file->idle_ ? idle_ : in_use_).erase(file->pos_);
    file->listed_ = false;
    file->idle_ = false;
  }

  // Moves the least recently used idle files into *closed until no more
  // than `budget` are open. Caller holds mu_; the caller closes them
  // after releasing it.
  void Trim(int budget, std::vector<std::unique_ptr<FileBase>>* closed) {
    while (open_ > budget && !idle_.empty()) {
      TableFile* victim = idle_.back();
      Unlist(victim);
      closed->push_back(std::move(victim->file_));
      --open_;
    }
  }
};

int TableFile::Budget() {
  static const int default_budget = DefaultBudget();
  return FLAGS_sstable_max_open_files > 0 ? FLAGS_sstable_max_open_files
                                          : default_budget;
}

int TableFile::OpenCount() {
  Registry* r = Registry::Get();
  base::MutexLock l(&r->mu_);
  return r->open_;
}

TableFile::TableFile(const std::string& path)
    : path_(path),
      counted_(false),
      parts_hash_(0),
      info_offset_(0),
      info_length_(0),
      validated_(false),
      pins_(0),
      listed_(false),
      idle_(false) {}

std::unique_ptr<TableFile> TableFile::Open(const std::string& path,
                                           std::string* cause) {
  std::unique_ptr<TableFile> table_file(new TableFile(path));
  std::unique_ptr<FileBase> file;
  std::string error;
  bool out_of_descriptors = false;
  cause->clear();
  if (!table_file->OpenPath(&file, &error, &out_of_descriptors)) {
    *cause = error;
    return nullptr;
  }
  table_file->counted_ = file->Identify(&table_file->identity_);
  Registry* r = Registry::Get();
  std::vector<std::unique_ptr<FileBase>> closed;
  base::MutexLock l(&r->mu_);
  TableFile* t = table_file.get();
  t->file_ = std::move(file);
  if (t->counted_) {
    ++r->open_;
    r->List(t, false);
    r->Trim(Budget(), &closed);
  }
  return table_file;
}

TableFile::~TableFile() {
  Registry* r = Registry::Get();
  std::unique_ptr<FileBase> file;
  base::MutexLock l(&r->mu_);
  CHECK_EQ(0, pins_) << "table file destroyed while in use: " << path_;
  r->Unlist(this);
  if (file_ != nullptr && counted_) --r->open_;
  file = std::move(file_);
}

bool TableFile::OpenPath(std::unique_ptr<FileBase>* file, std::string* error,
                         bool* out_of_descriptors) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileBase* opened = nullptr;
    const Status status = FileBase::Open(path_, FileBase::kRead, &opened);
    file->reset(opened);
    if (status.ok()) return true;
    file->reset();
    const std::string cause = status.Cause();
    *out_of_descriptors = OutOfDescriptors(status);
    if (!*out_of_descriptors) {
      *error = cause;
      return false;
    }
    *error = cause +
             " (the process or the system has no file descriptor "
             "left; sstable_max_open_files bounds the table files open at "
             "once)";
    // Make room: close every idle table file, then try once more.
    Registry* r = Registry::Get();
    std::vector<std::unique_ptr<FileBase>> closed;
    base::MutexLock l(&r->mu_);
    r->Trim(0, &closed);
  }
  return false;
}

file::Status TableFile::Acquire(FileBase** file) {
  Registry* r = Registry::Get();
  {
    base::MutexLock l(&r->mu_);
    if (file_ != nullptr) {
      r->Move(this, true);
      ++pins_;
      *file = file_.get();
      return file::Status::OK();
    }
  }
  std::unique_ptr<FileBase> reopened;
  std::string error;
  bool out_of_descriptors = false;
  if (!OpenPath(&reopened, &error, &out_of_descriptors)) {
    return file::Status::IOError(path_ + ": cannot reopen: " + error);
  }
  const std::string differs = Differs(reopened.get());
  if (!differs.empty()) {
    return file::Status::IOError(path_ +
                                 ": the file was replaced or changed since "
                                 "the table was opened (" +
                                 differs + ")");
  }
  std::vector<std::unique_ptr<FileBase>> closed;
  base::MutexLock l(&r->mu_);
  if (file_ == nullptr) {
    file_ = std::move(reopened);
    ++r->open_;
    r->List(this, true);
  } else {
    closed.push_back(std::move(reopened));  // Another thread was first.
    r->Move(this, true);
  }
  ++pins_;
  *file = file_.get();
  r->Trim(Budget(), &closed);
  return file::Status::OK();
}

file::Status TableFile::Validated(FileBase* file, int64 size, int64 info_offset,
                                  int64 info_length) {
  if (!counted_) return file::Status::OK();  // Never closed, never reopened.
  FileBase::Identity identity;
  if (!file->Identify(&identity)) {
    return file::Status::IOError(path_ + ": cannot learn the file's identity");
  }
  identity.size = size;  // The size the table was validated with.
  info_offset_ = info_offset;
  info_length_ = info_length;
  uint64 hash = 0;
  const file::Status hashed = HashParts(file, size, &hash);
  if (!hashed.ok()) return hashed;
  identity_ = identity;
  parts_hash_ = hash;
  validated_ = true;
  return file::Status::OK();
}

std::string TableFile::Differs(FileBase* file) const {
  FileBase::Identity now;
  if (!file->Identify(&now)) return "its identity cannot be learned";
  if (now.device != identity_.device) return "device differs";
  if (now.inode != identity_.inode) return "inode differs";
  if (!validated_) return "";
  if (now.size != identity_.size) return "size differs";
  if (now.modified_ns != identity_.modified_ns) {
    return "modification time differs";
  }
  if (now.changed_ns != identity_.changed_ns) return "change time differs";
  uint64 hash = 0;
  const file::Status hashed = HashParts(file, now.size, &hash);
  if (!hashed.ok()) {
    return "trailer and file info cannot be read again: " + hashed.ToString();
  }
  if (hash != parts_hash_) return "trailer or file info bytes differ";
  return "";
}

namespace {

// Reads exactly `length` bytes at `offset` of `file` into *bytes.
file::Status ReadExactly(FileBase* file, int64 offset, int64 length,
                         std::string* bytes) {
  bytes->resize(static_cast<size_t>(length));
  FileBase::size_type got = 0;
  file::Status s = file->ReadAt(offset, length, &(*bytes)[0], &got);
  if (s.IsUnsupported()) {
    s = file->Seek(offset, FileBase::kSeekSet);
    if (s.ok()) s = file->Read(length, bytes);
    got = static_cast<FileBase::size_type>(bytes->size());
  }
  if (s.ok() && got != length) s = file::Status::IOError("short read");
  return s;
}

}  // namespace

file::Status TableFile::HashParts(FileBase* file, int64 size,
                                  uint64* hash) const {
  // Hashed parts: [offset, offset + length) pairs.
  const int64 kWhole = 64 << 10;
  const int64 kEnd = 32 << 10;
  const int64 trailer = FileTrailer::TrailerSize();
  std::vector<std::pair<int64, int64>> parts = {{size - trailer, trailer}};
  if (info_length_ <= kWhole) {
    parts.emplace_back(info_offset_, info_length_);
  } else {
    parts.emplace_back(info_offset_, kEnd);
    parts.emplace_back(info_offset_ + info_length_ - kEnd, kEnd);
  }
  std::string bytes, all;
  file::Status s;
  for (const auto& part : parts) {
    if (part.first < 0 || part.second < 0) continue;  // Checked at open.
    s = ReadExactly(file, part.first, part.second, &bytes);
    if (!s.ok()) return s;
    all += bytes;
  }
  *hash = XXH3_64bits(all.data(), all.size());
  return s;
}

void TableFile::Release() {
  Registry* r = Registry::Get();
  std::vector<std::unique_ptr<FileBase>> closed;
  base::MutexLock l(&r->mu_);
  CHECK_GT(pins_, 0) << "table file released more often than acquired";
  if (--pins_ > 0 || !counted_) return;
  r->Move(this, false);
  r->Trim(Budget(), &closed);
}

void TableFile::Close() {
  Registry* r = Registry::Get();
  std::unique_ptr<FileBase> file;
  base::MutexLock l(&r->mu_);
  if (pins_ > 0 || file_ == nullptr || !counted_) return;
  r->Unlist(this);
  --r->open_;
  file = std::move(file_);
}

}  // namespace sstable
}  // namespace file
