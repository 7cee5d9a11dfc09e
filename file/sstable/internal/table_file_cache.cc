// The budget of open table files: one registry of the open, unpinned table
// files in recency order, closing the least recently used ones when more
// are open than the budget allows.

#include "file/sstable/internal/table_file_cache.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/logging.h"
#include "base/mutex.h"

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

// True when `text` (a FileBase::LastErrorText) says that the process or
// the system has no descriptor left.
bool OutOfDescriptors(const std::string& text) {
  return text == strerror(EMFILE) || text == strerror(ENFILE);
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
      device_(0),
      inode_(0),
      size_(-1),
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
    if (out_of_descriptors) *cause = error;
    return nullptr;
  }
  FileBase::size_type size = 0;
  table_file->counted_ =
      file->GetIdentity(&table_file->device_, &table_file->inode_, &size);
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
    file->reset(FileBase::Open(path_, FileBase::kRead));
    if (*file != nullptr) return true;
    const std::string cause = FileBase::LastErrorText();
    *out_of_descriptors = OutOfDescriptors(cause);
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
  uint64 device = 0, inode = 0;
  FileBase::size_type size = 0;
  if (!reopened->GetIdentity(&device, &inode, &size) || device != device_ ||
      inode != inode_ || (size_ >= 0 && size != size_)) {
    return file::Status::IOError(
        path_ +
        ": the file was replaced or changed since the table was "
        "opened (device, inode or size differ)");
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
