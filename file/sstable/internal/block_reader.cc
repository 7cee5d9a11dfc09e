#include "file/sstable/internal/block_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "file/file_base.h"

namespace file {
namespace sstable {

namespace {

// Bytes a read-ahead window reads: 16 blocks of 4 KiB at once, so that the
// read's fixed cost is spread thin, while a walk over many tables (a merge)
// holds little memory per table. Blocks of more than half of it are read
// alone, straight into their own buffer: a window would save few reads and
// cost a copy of each uncompressed block.
const int64 kReadAheadBytes = 64 << 10;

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

// The failure of a read from a mapping whose trailer changed.
Status MappedFileChanged() {
  return Status::Corruption(
      "the mapped file was truncated or overwritten since the table was "
      "opened (its trailer changed)");
}

}  // namespace

BlockReader::BlockReader(const std::string& path,
                         std::unique_ptr<TableFile> file, int64 file_size,
                         const FileTrailer* trailer, const DataIndex* index,
                         const BlockChecksums* checksums)
    : path_(path),
      file_(std::move(file)),
      file_size_(file_size),
      trailer_(trailer),
      data_end_(trailer->file_info_offset()),
      index_(index),
      checksums_(checksums),
      map_(nullptr),
      last_page_(nullptr),
      uncompressed_(trailer->compression_codec() ==
                    Compression_Codec::kUnCompress) {}

BlockReader::~BlockReader() {
  if (map_ != nullptr) {
    munmap(const_cast<char*>(map_), static_cast<size_t>(file_size_));
  }
}

file::Status BlockReader::Read(int block_id, BlockBytes* stored,
                               base::Mutex* file_mu,
                               ReadAheadWindow* window) const {
  int64 offset = 0;
  int64 length = 0;
  Status status = BlockRange(block_id, &offset, &length);
  if (status.ok() && map_ != nullptr) {
    stored->owned.reset();
    stored->data = map_ + offset;
    stored->size = static_cast<size_t>(length);
    // The block's own bytes are checked by its parse.
    if (stored->data + length > last_page_ && !TrailerIntact()) {
      status = MappedFileChanged();
    }
  } else if (status.ok() && (window == nullptr ||
                             !ReadFromWindow(offset, length, stored, window))) {
    status = ReadBytes(offset, length, stored, file_mu);
  }
  // Checked on every read: a block that fails is never parsed or cached.
  if (status.ok() && FLAGS_check_block_checksums &&
      !checksums_->Matches(block_id, stored->data, stored->size)) {
    status = Status::Corruption("checksum mismatch");
  }
  return status;
}

bool BlockReader::MappedBytes(int block_id, BlockBytes* stored) const {
  int64 offset = 0;
  int64 length = 0;
  CHECK(map_ != nullptr && BlockRange(block_id, &offset, &length).ok());
  stored->owned.reset();
  stored->data = map_ + offset;
  stored->size = static_cast<size_t>(length);
  return MappedIntact(stored->data, stored->size);
}

file::Status BlockReader::CheckMapped(const char* block, size_t size) const {
  if (MappedIntact(block, size)) return Status::OK();
  if (!TrailerIntact()) return MappedFileChanged();
  return Status::Corruption(
      "bad data block magic: the mapped file changed since the table was "
      "opened");
}

bool BlockReader::TrailerIntact() const {
  return memcmp(map_ + file_size_ - mapped_trailer_.size(),
                mapped_trailer_.data(), mapped_trailer_.size()) == 0;
}

bool BlockReader::Map() {
  if (GetFileType(path_) != kPosix || file_size_ <= 0) return false;
  // The table's own open file (a reopen is proved the validated one), so
  // mapping opens nothing.
  FileBase* file = nullptr;
  if (!file_->Acquire(&file).ok()) return false;
  const int fd = file->Descriptor();
  struct stat st;
  void* map = MAP_FAILED;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == file_size_) {
    map = mmap(nullptr, static_cast<size_t>(file_size_), PROT_READ, MAP_SHARED,
               fd, 0);
  }
  file_->Release();
  const std::string trailer = trailer_->ToString();
  if (map != MAP_FAILED &&
      memcmp(static_cast<const char*>(map) + file_size_ - trailer.size(),
             trailer.data(), trailer.size()) != 0) {
    munmap(map, static_cast<size_t>(file_size_));  // Not the file validated.
    map = MAP_FAILED;
  }
  if (map == MAP_FAILED) {
    VLOG(1) << "cannot map " << path_ << ", reading it instead";
    return false;
  }
  mapped_trailer_ = trailer;
  map_ = static_cast<const char*>(map);
  const int64 page = sysconf(_SC_PAGESIZE);
  last_page_ = map_ + (file_size_ - 1) / page * page;
  file_->Close();  // Every read comes from the mapping now.
  return true;
}

file::Status BlockReader::BlockRange(int block_id, int64* offset,
                                     int64* length) const {
  return index_->StoredRange(block_id, data_end_, file_size_, offset, length);
}

char* BlockReader::ReadBuffer(int64 length, BlockBytes* stored) const {
  // Uninitialised: every byte is overwritten by the read (at least one
  // byte, so that an empty block still has a buffer).
  const int64 size = std::max<int64>(length, 1);
  stored->owned.reset();
  if (uncompressed_ || size > kKeptReadBytes) {
    stored->owned.reset(new char[size]);
    return stored->owned.get();
  }
  // A compressed block's stored bytes are only the source of its decoding,
  // which the caller does on this thread before its next read: one kept
  // buffer spares an allocation and a free per block read.
  thread_local std::unique_ptr<char[]> kept;
  thread_local int64 kept_size = 0;
  if (kept_size < size) {
    kept.reset(new char[size]);
    kept_size = size;
  }
  return kept.get();
}

file::Status BlockReader::ReadBytes(int64 offset, int64 length,
                                    BlockBytes* stored,
                                    base::Mutex* file_mu) const {
  char* const buffer = ReadBuffer(length, stored);
  stored->data = buffer;
  stored->size = static_cast<size_t>(length);
  FileBase::size_type got = 0;
  FileBase* file = nullptr;
  Status status = file_->Acquire(&file);
  if (!status.ok()) return status;
  status = file->ReadAt(offset, length, buffer, &got);
  if (status.IsUnsupported()) {
    // No positional reads: the shared position needs the lock.
    MaybeLock lock(file_mu);
    std::string bytes;
    status = file->Seek(offset, FileBase::kSeekSet);
    if (status.ok()) status = file->Read(length, &bytes);
    got = static_cast<FileBase::size_type>(bytes.size());
    if (status.ok() && got == length) memcpy(buffer, bytes.data(), got);
  }
  file_->Release();
  if (status.ok() && got != length) {
    status =
        Status::IOError("short read: the file changed since it was opened");
  }
  return status;
}

bool BlockReader::FillWindow(int64 offset, int64 length,
                             ReadAheadWindow* window) const {
  // Data blocks lie before the file info.
  const int64 data_end =
      std::min<int64>(trailer_->file_info_offset(), file_size_);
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

bool BlockReader::ReadFromWindow(int64 offset, int64 length, BlockBytes* stored,
                                 ReadAheadWindow* window) const {
  if (2 * length > kReadAheadBytes) return false;
  if ((offset < window->offset ||
       offset + length > window->offset + window->size) &&
      !FillWindow(offset, length, window)) {
    return false;
  }
  const char* data = window->bytes.get() + (offset - window->offset);
  stored->owned.reset();
  if (trailer_->compression_codec() == Compression_Codec::kUnCompress) {
    stored->owned.reset(new char[std::max<int64>(length, 1)]);
    memcpy(stored->owned.get(), data, length);
    data = stored->owned.get();
  }
  stored->data = data;
  stored->size = static_cast<size_t>(length);
  return true;
}

}  // namespace sstable
}  // namespace file
