// The shared part of every single-file table: opening and validating the
// file, metadata queries, Lookup and the iterator base. Data blocks are read
// by BlockReader.

#include "file/sstable/public/sstable.h"

#include <utility>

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

// ---------------------------------------------------------------- SSTable

SSTable::SSTable() : impl_(new Impl) {}

SSTable::~SSTable() {}

// Does nothing here. Open runs it only after OpenFile has succeeded, so the trailer, the data
// index and the block reader are in place by then.
void SSTable::Init() {}

const std::string SSTable::GetMetaData(const std::string& key) const {
  return impl_->GetMetaData(key);
}

void SSTable::IterMetaData(MetaDataCallback* callback) const {
  impl_->IterMetaData(callback);
}

int SSTable::EntryCount() const { return impl_->EntryCount(); }

// The empty string sorts before every other key, so seeking to it starts at the first entry. The
// caller owns the iterator.
SSTable::Iterator* SSTable::NewIterator() const { return Seek(""); }

// LOG(FATAL) ends the process, so no caller receives the null below it.
SSTable::Iterator* SSTable::NewReverseIterator() const {
  LOG(FATAL) << "NewReverseIterator not supported!";
  return nullptr;
}

// Walks backwards one entry at a time until a key is strictly below the limit, so the cost grows
// with the entries skipped. With keys a, c, e and the limit "d", it passes e and stops at c. When
// no key is below the limit, the iterator comes back done. The caller owns it.
SSTable::Iterator* SSTable::ReverseSeek(const std::string& key,
                                        ReverseBound bound) const {
  Iterator* it = NewReverseIterator();
  const std::string limit = ReverseLimit(key, bound);
  while (!it->done() && !(it->key_piece() < base::StringPiece(limit))) {
    it->Next();
  }
  return it;
}

// False covers both an absent key and an iterator that stopped on an error; Get tells the two
// apart. *value is written only on a match.
bool SSTable::Lookup(const std::string& key, std::string* value) const {
  scoped_ptr<Iterator> it(Seek(key));
  // Seek may land on a different key when the wanted one is absent, so the key has to be compared
  // as well.
  if (it->done() || it->key_piece() != base::StringPiece(key)) return false;
  // A StringPiece does not own its bytes, so they are copied out before the iterator is destroyed
  // on return.
  base::StringPiece v = it->value_piece();
  value->assign(v.data(), v.size());
  return true;
}

file::Status SSTable::Get(const std::string& key, std::string* value) const {
  scoped_ptr<Iterator> it(Seek(key));
  if (it->done() || it->key_piece() != base::StringPiece(key)) {
    // An iterator with a good status simply did not find the key; otherwise its own error is
    // passed on, so a failed read is not taken for a missing key.
    return it->status().ok() ? file::Status::NotFound("key not found")
                             : it->status();
  }
  base::StringPiece v = it->value_piece();
  value->assign(v.data(), v.size());
  return file::Status::OK();
}

// Builds the object in a local pointer and hands it over only once everything has loaded, so a
// caller never gets a half-opened table.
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
  // Cleared before the file is touched: after a failure *table is null and any table it held
  // before is gone.
  table->reset();
  const Status status = opened->impl_->OpenFile(path);
  if (!status.ok()) return status;
  opened->Init();
  *table = std::move(opened);
  return Status::OK();
}

// Drops the status and returns null on failure; the caller owns the result. Use the overload above
// when the reason matters.
SSTable* SSTable::Open(const std::string& path, Type type) {
  std::unique_ptr<SSTable> table;
  Open(path, type, &table);
  return table.release();
}

// Reads the trailer and the file info but not the data index, which makes it cheaper than opening
// the table. An item stored with an empty value returns false, just like a missing key, because
// FindValue gives an empty string for both.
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
  // With null for both index and info, loading stops after the trailer, which already holds the
  // count.
  if (!Impl::LoadFileInfo(file.get(), nullptr, nullptr, &trailer)) {
    return false;
  }
  *count = trailer.entry_count();
  return true;
}

std::string SSTable::GetPath() const { return impl_->path(); }

file::Status SSTable::GetStatus() const { return impl_->GetStatus(); }

bool sstable::FilterMayContain(const SSTable& table, uint64 key_hash) {
  return FilterOf(table).MayContainHash(key_hash);
}

const sstable::BloomFilter& sstable::FilterOf(const SSTable& table) {
  // Created once, on first use, and never deleted, so the returned reference stays valid even
  // during program exit.
  static const BloomFilter* const kNone = new BloomFilter;
  return table.impl_ == nullptr ? *kNone : table.impl_->filter();
}

// Returns at most parts - 1 strictly ascending keys that split the table into runs of about
// equally many blocks. For 10 blocks and 4 parts the cuts are at blocks 2, 5 and 7.
std::vector<std::string> sstable::BlockCutKeys(const SSTable& table,
                                               int parts) {
  std::vector<std::string> keys;
  if (table.impl_ == nullptr || parts < 2) return keys;
  const sstable::DataIndex& index = table.impl_->data_index();
  const int64 blocks = index.GetBlockSize();
  for (int i = 1; i < parts; ++i) {
    const int64 block = blocks * i / parts;
    // With fewer blocks than parts the first cuts round down to block 0 and are dropped. An empty
    // index gives 0 each time, so GetKey is never called on it.
    if (block == 0) continue;
    const std::string& key = index.GetKey(static_cast<size_t>(block));
    // Several cuts can fall on one block, and neighbouring blocks may share a key. For 2 blocks
    // and 4 parts, cuts 2 and 3 both give block 1, and its key is kept once.
    if (keys.empty() || keys.back() < key) keys.push_back(key);
  }
  return keys;
}

// ---------------------------------------------------------------- Impl

SSTable::Impl::Impl()
    : file_trailer_(new FileTrailer),
      data_index_(new DataIndex),
      file_info_(new FileInfo),
      file_size_(0),
      parts_loaded_(0) {}

SSTable::Impl::~Impl() {}

namespace {

// `status` with `path` and ": " before its message.
Status AtPath(const std::string& path, const Status& status) {
  // The code is kept, so callers can still tell the kinds of failure apart after the message has
  // grown.
  return Status(static_cast<Status::Code>(status.code()),
                path + ": " + status.message());
}

// Why `path` could not be opened: NotFound when it does not exist.
Status OpenFailure(const std::string& path, const std::string& cause) {
  // Checked only after the open has failed, to choose the status code.
  if (!FileBase::Exists(path)) {
    return Status::NotFound(path + ": No such file or directory");
  }
  return Status::IOError(path + ": " +
                         (cause.empty() ? "cannot open the file" : cause));
}

}  // namespace

Status SSTable::Impl::OpenFile(const std::string& path) {
  const Status status = OpenParts(path);
  return status.ok() ? CheckParts() : status;
}

Status SSTable::Impl::OpenParts(const std::string& path) {
  // An Impl opens one file in its life. path_ is set before the attempt, so a failed open uses the
  // object up as well.
  CHECK(path_.empty() && reader_ == nullptr)
      << "the sstable is already opened.";
  path_ = path;
  std::string cause;
  std::unique_ptr<sstable::TableFile> table_file =
      sstable::TableFile::Open(path, &cause);
  if (table_file == nullptr) {
    LOG(ERROR) << "open sstable failed: " << path
               << (cause.empty() ? "" : ": " + cause);
    return OpenFailure(path, cause);
  }
  FileBase* file = nullptr;
  const Status acquired = table_file->Acquire(&file);
  if (!acquired.ok()) {
    LOG(ERROR) << "open sstable failed: " << acquired.ToString();
    return acquired;
  }
  Status loaded =
      ReadFileInfo(file, data_index_.get(), file_info_.get(),
                   file_trailer_.get(), &file_size_, &parts_loaded_);
  if (loaded.ok()) {
    // What a reopen must find again (see TableFile).
    int64 info_offset = 0, info_length = 0;
    file_trailer_->FileInfoRange(file_size_, &info_offset, &info_length);
    loaded = table_file->Validated(file, file_size_, info_offset, info_length);
  }
  // Pairs with Acquire and runs whether or not loading worked. It must come before table_file is
  // moved into the reader below.
  table_file->Release();
  if (!loaded.ok()) return AtPath(path, loaded);
  // The reader gets pointers to this object's trailer, index and checksums, so these must stay
  // where they are while it is in use. checksums_ is still unfilled here; CheckParts fills it in
  // place afterwards.
  reader_.reset(new sstable::BlockReader(path, std::move(table_file),
                                         file_size_, file_trailer_.get(),
                                         data_index_.get(), &checksums_));
  return Status::OK();
}

// Needs the parts that OpenParts loaded: the codec comes from the trailer, the checksums are
// matched to the index's block count, and both they and the filter come from the meta items. The
// first failure ends the open.
Status SSTable::Impl::CheckParts() {
  // The codec number comes from the file: refuse a table whose blocks no
  // codec can read instead of failing when the first block is built.
  Status status = file_trailer_->CheckCodec();
  if (!status.ok()) {
    LOG(ERROR) << "unsupported compression codec: "
               << file_trailer_->compression_codec();
    return AtPath(path_, status);
  }
  status = LoadBlockChecksums();
  if (status.ok()) status = LoadBloomFilter();
  return status.ok() ? status : AtPath(path_, status);
}

Status SSTable::Impl::LoadBlockChecksums() {
  if (!FLAGS_check_block_checksums) return Status::OK();
  const std::string* value =
      sstable::FindBlockChecksums(file_info_->meta_items);
  // A table written without checksums still opens; the same holds for one without a Bloom filter
  // below.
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
  // A damaged filter fails the open instead of being ignored, since wrong bits could report a
  // stored key as absent.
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
  // A read can succeed and still return fewer bytes at the end of the file, so the length is
  // checked separately.
  if (status.ok() && static_cast<int64>(bytes->size()) != length) {
    status = Status::IOError(std::string(part) +
                             ": short read: the file changed while opened");
  }
  return status;
}

// The size of `file`, or -1 when it cannot be found.
int64 FileSize(FileBase* file) {
  // Leaves the file positioned at its end; callers must seek before reading again.
  return file->Seek(0, FileBase::kSeekEnd).ok() ? file->Position() : -1;
}

// Reads and parses the trailer; *file_size receives the file's size.
Status LoadTrailer(FileBase* file, FileTrailer* trailer, int64* file_size) {
  const int size = FileTrailer::TrailerSize();
  // Seeking back from the end needs no known size. After the full read the position is the end of
  // the file, which is how *file_size is found.
  Status s = file->Seek(-size, FileBase::kSeekEnd);
  if (!s.ok()) {
    LOG(ERROR) << s.ToString();
    return s;
  }
  std::string bytes;
  s = file->Read(size, &bytes);
  if (!s.ok() || static_cast<int>(bytes.size()) != size) {
    LOG(ERROR) << "Read file trailer failed.";
    // A short read without an error has no status of its own, so one is derived from the file's
    // size.
    return s.ok() ? FileTrailer::CheckFileSize(FileSize(file)) : s;
  }
  s = trailer->Parse(bytes);
  if (!s.ok()) {
    LOG(ERROR) << "parse file trailer failed, invalid format!";
    return s;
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
  s = index->Parse(bytes);
  if (!s.ok()) LOG(ERROR) << "parse data index failed, invalid format.";
  return s;
}

}  // namespace

// Loads in the order trailer, file info, data index, since the trailer gives the other two ranges.
// A null info ends the work after the trailer, even if index is given; a null index ends it after
// the info. *parts_loaded counts the finished stages, 0 to 3, so after a failure it tells how far
// loading came.
Status SSTable::Impl::ReadFileInfo(FileBase* file, DataIndex* index,
                                   FileInfo* info, FileTrailer* trailer,
                                   int64* file_size, int* parts_loaded) {
  int loaded = 0;
  // Lets the code below write the count without testing for null each time.
  if (parts_loaded == nullptr) parts_loaded = &loaded;
  *parts_loaded = 0;
  int64 size = 0;
  Status s = LoadTrailer(file, trailer, &size);
  if (!s.ok()) return s;
  *parts_loaded = 1;
  if (file_size != nullptr) *file_size = size;
  if (info == nullptr) return s;
  s = LoadInfo(file, *trailer, size, info);
  if (!s.ok()) return s;
  *parts_loaded = 2;
  if (index == nullptr) return s;
  s = LoadIndex(file, *trailer, size, index);
  if (s.ok()) *parts_loaded = 3;
  return s;
}

bool SSTable::Impl::LoadDataBlock(int block_id, DataBlock* block) {
  sstable::BlockBytes stored;
  const Status status = reader_->Read(block_id, &stored, nullptr);
  // The caller sees only a bool, so the reason for a failed read is passed on here.
  RecordStatus(status, nullptr);
  if (!status.ok()) return false;
  return block->Load(std::move(stored));
}

const std::string SSTable::Impl::GetMetaData(const std::string& key) const {
  return FindValue(key, file_info_->meta_items);
}

void SSTable::Impl::IterMetaData(SSTable::MetaDataCallback* callback) const {
  for (const auto& item : file_info_->meta_items) {
    // The callback ends the walk early by returning false.
    if (!callback->Call(item.first, item.second)) break;
  }
}

// Linear search in stored order: the first of several equal keys wins, and a missing key gives an
// empty string.
std::string SSTable::Impl::FindValue(const std::string& key,
                                     const Items& items) {
  for (const auto& item : items) {
    if (item.first == key) return item.second;
  }
  return std::string();
}

}  // namespace file
