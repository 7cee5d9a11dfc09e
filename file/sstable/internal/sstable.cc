// The shared part of every single-file table: opening and validating the
// file, loading data blocks, metadata queries, Lookup and the iterator base.

#include "file/sstable/public/sstable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "file/file_base.h"
#include "file/sstable/internal/in_memory_sstable.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/sstable_impl.h"
#include "file/sstable/internal/sstable_internal.h"

namespace file {

using sstable::DataBlock;
using sstable::DataIndex;
using sstable::FileInfo;
using sstable::FileTrailer;

// ---------------------------------------------------------------- Iterator

SSTable::Iterator::Iterator() : done_(true), borrowed_(false) {}

SSTable::Iterator::~Iterator() {}

void SSTable::Iterator::OwnCurrent() {
  if (!borrowed_) return;
  key_.assign(key_ref_.data(), key_ref_.size());
  value_.assign(value_ref_.data(), value_ref_.size());
  borrowed_ = false;
}

// ---------------------------------------------------------------- SSTable

SSTable::SSTable() : impl_(new Impl) {}

SSTable::~SSTable() {}

void SSTable::Init() {}

const std::string SSTable::GetMetaData(const std::string& key) const {
  return impl_->GetMetaData(key);
}

void SSTable::IterMetaData(MetaDataCallback* callback) const {
  impl_->IterMetaData(callback);
}

int SSTable::EntryCount() const { return impl_->EntryCount(); }

SSTable::Iterator* SSTable::NewIterator() const { return Seek(""); }

SSTable::Iterator* SSTable::NewReverseIterator() const {
  LOG(FATAL) << "NewReverseIterator not supported!";
  return nullptr;
}

SSTable::Iterator* SSTable::ReverseSeek(const std::string& key,
                                        ReverseBound bound) const {
  Iterator* it = NewReverseIterator();
  const std::string limit = ReverseLimit(key, bound);
  while (!it->done() && !(it->key_piece() < base::StringPiece(limit))) {
    it->Next();
  }
  return it;
}

bool SSTable::Lookup(const std::string& key, std::string* value) const {
  scoped_ptr<Iterator> it(Seek(key));
  if (it->done() || it->key_piece() != base::StringPiece(key)) return false;
  base::StringPiece v = it->value_piece();
  value->assign(v.data(), v.size());
  return true;
}

file::Status SSTable::Get(const std::string& key, std::string* value) const {
  scoped_ptr<Iterator> it(Seek(key));
  if (it->done() || it->key_piece() != base::StringPiece(key)) {
    return it->status().ok() ? file::Status::NotFound("key not found")
                             : it->status();
  }
  base::StringPiece v = it->value_piece();
  value->assign(v.data(), v.size());
  return file::Status::OK();
}

file::Status SSTable::Open(const std::string& path, Type type,
                           std::unique_ptr<SSTable>* table) {
  std::unique_ptr<SSTable> opened;
  switch (type) {
    case ON_DISK:
      opened.reset(new sstable::OnDiskSSTable);
      break;
    case ON_DISK_MAPPED:
      opened.reset(new sstable::OnDiskSSTable(/*always_map=*/true));
      break;
    case IN_MEMORY:
      opened.reset(new sstable::InMemorySSTable);
      break;
    default:
      CHECK(false) << "invalid sstable type: " << static_cast<int>(type);
  }
  table->reset();
  const Status status = opened->impl_->OpenFile(path);
  if (!status.ok()) return status;
  opened->Init();
  *table = std::move(opened);
  return Status::OK();
}

SSTable* SSTable::Open(const std::string& path, Type type) {
  std::unique_ptr<SSTable> table;
  Open(path, type, &table);
  return table.release();
}

bool SSTable::GetMetaData(const std::string& path, const std::string& key,
                          std::string* value) {
  scoped_ptr<FileBase> file(FileBase::Open(path, FileBase::kRead));
  if (file.get() == nullptr) {
    LOG(ERROR) << "open sstable failed: " << path;
    return false;
  }
  FileInfo info;
  FileTrailer trailer;
  if (!Impl::LoadFileInfo(file.get(), nullptr, &info, &trailer)) return false;
  *value = Impl::FindValue(key, info.meta_items);
  return !value->empty();
}

bool SSTable::GetEntryCount(const std::string& path, int* count) {
  scoped_ptr<FileBase> file(FileBase::Open(path, FileBase::kRead));
  if (file.get() == nullptr) {
    LOG(ERROR) << "open sstable failed: " << path;
    return false;
  }
  FileTrailer trailer;
  if (!Impl::LoadFileInfo(file.get(), nullptr, nullptr, &trailer)) {
    return false;
  }
  *count = trailer.entry_count();
  return true;
}

std::string SSTable::GetPath() const { return impl_->path(); }

file::Status SSTable::GetStatus() const { return impl_->GetStatus(); }

// ---------------------------------------------------------------- Impl

SSTable::Impl::Impl()
    : file_trailer_(new FileTrailer),
      data_index_(new DataIndex),
      file_info_(new FileInfo),
      file_size_(0),
      map_(nullptr),
      map_size_(0) {}

SSTable::Impl::~Impl() {
  if (map_ != nullptr) munmap(const_cast<char*>(map_), map_size_);
}

namespace {

// `status` with `path` and ": " before its message.
Status AtPath(const std::string& path, const Status& status) {
  return Status(static_cast<Status::Code>(status.code()),
                path + ": " + status.message());
}

// Why `path` could not be opened: NotFound when it does not exist.
Status OpenFailure(const std::string& path, const std::string& cause) {
  if (!FileBase::Exists(path)) {
    return Status::NotFound(path + ": No such file or directory");
  }
  return Status::IOError(path + ": " +
                         (cause.empty() ? "cannot open the file" : cause));
}

}  // namespace

Status SSTable::Impl::OpenFile(const std::string& path) {
  CHECK(file_ == nullptr) << "the sstable is already opened.";
  path_ = path;
  std::string cause;
  file_ = sstable::TableFile::Open(path, &cause);
  if (file_ == nullptr) {
    LOG(ERROR) << "open sstable failed: " << path
               << (cause.empty() ? "" : ": " + cause);
    return OpenFailure(path, cause.empty() ? FileBase::LastErrorText() : cause);
  }
  FileBase* file = nullptr;
  const Status acquired = file_->Acquire(&file);
  if (!acquired.ok()) {
    LOG(ERROR) << "open sstable failed: " << acquired.ToString();
    return acquired;
  }
  const Status loaded = ReadFileInfo(file, data_index_.get(), file_info_.get(),
                                     file_trailer_.get(), &file_size_);
  file_->Release();
  if (!loaded.ok()) return AtPath(path, loaded);
  file_->set_size(file_size_);
  // The codec number comes from the file: refuse a table whose blocks no
  // codec can read instead of failing when the first block is built.
  Status status = file_trailer_->CheckCodec();
  if (!status.ok()) {
    LOG(ERROR) << "unsupported compression codec: "
               << file_trailer_->compression_codec();
    return AtPath(path, status);
  }
  status = LoadBlockChecksums();
  if (status.ok()) status = LoadBloomFilter();
  return status.ok() ? status : AtPath(path, status);
}

Status SSTable::Impl::LoadBlockChecksums() {
  if (!FLAGS_check_block_checksums) return Status::OK();
  const std::string* value =
      sstable::FindBlockChecksums(file_info_->meta_items);
  if (value == nullptr) return Status::OK();
  const size_t blocks = static_cast<size_t>(data_index_->GetBlockSize());
  const Status status = checksums_.Parse(*value, blocks);
  if (!status.ok()) {
    LOG(ERROR) << "block checksums do not fit the data index: " << path_;
  }
  return status;
}

Status SSTable::Impl::LoadBloomFilter() {
  if (!FLAGS_use_bloom_filters) return Status::OK();
  const std::string* value = sstable::FindBloomFilter(file_info_->meta_items);
  if (value == nullptr) return Status::OK();
  const Status status = bloom_.Parse(*value);
  if (!status.ok()) LOG(ERROR) << "bloom filter is damaged: " << path_;
  return status;
}

namespace {

// Reads exactly `length` bytes at `offset` (a range checked against the
// file's size) into *bytes; `part` names the range in a short read.
Status ReadRange(FileBase* file, const char* part, int64 offset, int64 length,
                 std::string* bytes) {
  Status status = file->Seek(offset, FileBase::kSeekSet);
  if (status.ok()) status = file->Read(length, bytes);
  if (status.ok() && static_cast<int64>(bytes->size()) != length) {
    status = Status::IOError(std::string(part) +
                             ": short read: the file changed while opened");
  }
  return status;
}

// The size of `file`, or -1 when it cannot be found.
int64 FileSize(FileBase* file) {
  return file->Seek(0, FileBase::kSeekEnd).ok() ? file->Position() : -1;
}

// Reads and parses the trailer; *file_size receives the file's size.
Status LoadTrailer(FileBase* file, FileTrailer* trailer, int64* file_size) {
  const int size = FileTrailer::TrailerSize();
  Status s = file->Seek(-size, FileBase::kSeekEnd);
  if (!s.ok()) {
    LOG(ERROR) << s.ToString();
    return s;
  }
  std::string bytes;
  s = file->Read(size, &bytes);
  if (!s.ok() || static_cast<int>(bytes.size()) != size) {
    LOG(ERROR) << "Read file trailer failed.";
    return s.ok() ? FileTrailer::CheckFileSize(FileSize(file)) : s;
  }
  if (!trailer->FromString(bytes)) {
    LOG(ERROR) << "parse file trailer failed, invalid format!";
    return trailer->Parse(bytes);  // The reason.
  }
  *file_size = file->Position();
  return Status::OK();
}

// Reads and parses the file info between the two trailer offsets.
Status LoadInfo(FileBase* file, const FileTrailer& trailer, int64 file_size,
                FileInfo* info) {
  int64 offset, length;
  Status s = trailer.FileInfoRange(file_size, &offset, &length);
  if (length < 0) {
    LOG(ERROR) << "get invalid file info length: " << length;
    return s;
  }
  std::string bytes;
  if (s.ok()) s = ReadRange(file, "file info", offset, length, &bytes);
  if (!s.ok()) {
    LOG(ERROR) << "read file info failed";
    return s;
  }
  s = info->Parse(bytes);
  if (!s.ok()) LOG(ERROR) << "parse file info failed, invalid format!";
  return s;
}

// Reads and parses the data index, which ends at a positive meta-index
// offset or else at the trailer.
Status LoadIndex(FileBase* file, const FileTrailer& trailer, int64 file_size,
                 DataIndex* index) {
  int64 offset, length;
  Status s = trailer.DataIndexRange(file_size, &offset, &length);
  VLOG(2) << "index_length: " << length;
  if (length < 0) {
    LOG(ERROR) << "get invalid data index length: " << length;
    return s;
  }
  std::string bytes;
  if (s.ok()) s = ReadRange(file, "data index", offset, length, &bytes);
  if (!s.ok()) {
    LOG(ERROR) << "fread failed.";
    return s;
  }
  if (!index->FromString(bytes)) {
    LOG(ERROR) << "parse data index failed, invalid format.";
    return index->Parse(bytes);  // The reason.
  }
  return Status::OK();
}

}  // namespace

Status SSTable::Impl::ReadFileInfo(FileBase* file, DataIndex* index,
                                   FileInfo* info, FileTrailer* trailer,
                                   int64* file_size) {
  int64 size = 0;
  Status s = LoadTrailer(file, trailer, &size);
  if (!s.ok()) return s;
  if (file_size != nullptr) *file_size = size;
  if (info == nullptr) return s;
  s = LoadInfo(file, *trailer, size, info);
  if (!s.ok() || index == nullptr) return s;
  return LoadIndex(file, *trailer, size, index);
}

file::Status SSTable::Impl::BlockRange(int block_id, int64* offset,
                                       int64* length) const {
  return data_index_->StoredRange(block_id, file_trailer_->file_info_offset(),
                                  file_size_, offset, length);
}

namespace {

// Holds `mu` for the scope, when there is one.
class MaybeLock {
 public:
  explicit MaybeLock(base::Mutex* mu) : mu_(mu) {
    if (mu_ != nullptr) mu_->Lock();
  }
  ~MaybeLock() {
    if (mu_ != nullptr) mu_->Unlock();
  }

 private:
  base::Mutex* const mu_;
};

}  // namespace

file::Status SSTable::Impl::ReadBytes(int64 offset, int64 length,
                                      sstable::BlockBytes* stored,
                                      base::Mutex* file_mu) const {
  // Uninitialised: every byte is overwritten by the read (at least one
  // byte, so that an empty block still has a buffer).
  stored->owned.reset(new char[std::max<int64>(length, 1)]);
  stored->data = stored->owned.get();
  stored->size = static_cast<size_t>(length);
  FileBase::size_type got = 0;
  FileBase* file = nullptr;
  Status status = file_->Acquire(&file);
  if (!status.ok()) return status;
  status = file->ReadAt(offset, length, stored->owned.get(), &got);
  if (status.IsUnsupported()) {
    // No positional reads: the shared position needs the lock.
    MaybeLock lock(file_mu);
    std::string bytes;
    status = file->Seek(offset, FileBase::kSeekSet);
    if (status.ok()) status = file->Read(length, &bytes);
    got = static_cast<FileBase::size_type>(bytes.size());
    if (status.ok() && got == length) {
      memcpy(stored->owned.get(), bytes.data(), got);
    }
  }
  file_->Release();
  if (status.ok() && got != length) {
    status =
        Status::IOError("short read: the file changed since it was opened");
  }
  return status;
}

namespace {

// Bytes a read-ahead window reads: 16 blocks of 4 KiB at once, so that the
// read's fixed cost is spread thin, while a walk over many tables (a merge)
// holds little memory per table. Blocks of more than half of it are read
// alone, straight into their own buffer: a window would save few reads and
// cost a copy of each uncompressed block.
const int64 kReadAheadBytes = 64 << 10;

}  // namespace

bool SSTable::Impl::FillWindow(int64 offset, int64 length,
                               sstable::ReadAheadWindow* window) const {
  // Data blocks lie before the file info.
  const int64 data_end =
      std::min<int64>(file_trailer_->file_info_offset(), file_size_);
  int64 start = offset;
  int64 end =
      std::max(offset + length, std::min(offset + kReadAheadBytes, data_end));
  if (window->backward) {
    start = std::max<int64>(0, offset + length - kReadAheadBytes);
    end = offset + length;
  }
  const int64 want = end - start;
  if (want > window->capacity) {
    window->bytes.reset(new char[want]);
    window->capacity = want;
  }
  window->size = 0;
  FileBase::size_type got = 0;
  FileBase* file = nullptr;
  if (!file_->Acquire(&file).ok()) return false;
  const bool read =
      file->ReadAt(start, want, window->bytes.get(), &got).ok() && got == want;
  file_->Release();
  if (!read) return false;
  window->offset = start;
  window->size = want;
  return true;
}

bool SSTable::Impl::ReadFromWindow(int64 offset, int64 length,
                                   sstable::BlockBytes* stored,
                                   sstable::ReadAheadWindow* window) const {
  if (2 * length > kReadAheadBytes) return false;
  if ((offset < window->offset ||
       offset + length > window->offset + window->size) &&
      !FillWindow(offset, length, window)) {
    return false;
  }
  const char* data = window->bytes.get() + (offset - window->offset);
  stored->owned.reset();
  if (trailer().compression_codec() == Compression_Codec::kUnCompress) {
    stored->owned.reset(new char[std::max<int64>(length, 1)]);
    memcpy(stored->owned.get(), data, length);
    data = stored->owned.get();
  }
  stored->data = data;
  stored->size = static_cast<size_t>(length);
  return true;
}

file::Status SSTable::Impl::ReadBlock(int block_id, sstable::BlockBytes* stored,
                                      base::Mutex* file_mu,
                                      sstable::ReadAheadWindow* window) {
  int64 offset = 0;
  int64 length = 0;
  Status status = BlockRange(block_id, &offset, &length);
  if (status.ok() && map_ != nullptr) {
    stored->owned.reset();
    stored->data = map_ + offset;
    stored->size = static_cast<size_t>(length);
  } else if (status.ok() && (window == nullptr ||
                             !ReadFromWindow(offset, length, stored, window))) {
    status = ReadBytes(offset, length, stored, file_mu);
  }
  // Checked on every read: a block that fails is never parsed or cached.
  if (status.ok() && FLAGS_check_block_checksums &&
      !checksums_.Matches(block_id, stored->data, stored->size)) {
    status = Status::Corruption("checksum mismatch");
  }
  RecordStatus(status, file_mu);
  return status;
}

void SSTable::Impl::MappedBytes(int block_id,
                                sstable::BlockBytes* stored) const {
  int64 offset = 0;
  int64 length = 0;
  CHECK(map_ != nullptr && BlockRange(block_id, &offset, &length).ok());
  stored->owned.reset();
  stored->data = map_ + offset;
  stored->size = static_cast<size_t>(length);
}

void SSTable::Impl::RecordStatus(const file::Status& status,
                                 base::Mutex* file_mu) {
  MaybeLock lock(file_mu);
  status_ = status;
}

bool SSTable::Impl::LoadDataBlock(int block_id, DataBlock* block) {
  sstable::BlockBytes stored;
  if (!ReadBlock(block_id, &stored, nullptr).ok()) return false;
  return block->Load(std::move(stored));
}

bool SSTable::Impl::MapFile() {
  if (GetFileType(path_) != kPosix || file_size_ <= 0) return false;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void* map = MAP_FAILED;
  // The path must still name the file that was opened and validated.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file_size_ &&
      file_->IsFile(st.st_dev, st.st_ino)) {
    map = mmap(nullptr, static_cast<size_t>(file_size_), PROT_READ, MAP_SHARED,
               fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) {
    VLOG(1) << "cannot map " << path_ << ", reading it instead";
    return false;
  }
  map_ = static_cast<const char*>(map);
  map_size_ = static_cast<size_t>(file_size_);
  file_->Close();  // Every read comes from the mapping now.
  return true;
}

const std::string SSTable::Impl::GetMetaData(const std::string& key) const {
  return FindValue(key, file_info_->meta_items);
}

void SSTable::Impl::IterMetaData(SSTable::MetaDataCallback* callback) const {
  for (const auto& item : file_info_->meta_items) {
    if (!callback->Call(item.first, item.second)) break;
  }
}

std::string SSTable::Impl::FindValue(const std::string& key,
                                     const Items& items) {
  for (const auto& item : items) {
    if (item.first == key) return item.second;
  }
  return std::string();
}

}  // namespace file
