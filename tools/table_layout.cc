#include "tools/table_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/compression_codec.h"
#include "util/compression/compression.h"

namespace sstable_tool {

namespace {

using file::sstable::Block;
using file::sstable::BlockInfo;

const int kTrailerSize = 60;

// Bounded reader over a byte string on the table's own decoders; every read
// fails (and stays failed) instead of passing the end.
class Cursor {
 public:
  explicit Cursor(const std::string& bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ >= end_; }

  int32 Int32() { return Get(&Block::GetInt32); }
  int64 Int64() { return Get(&Block::GetInt64); }
  int32 Vint() { return Get(&Block::GetVint); }

  // A byte string with a vint length.
  std::string VintString() {
    const int32 length = Vint();
    if (length < 0 || !Need(length)) {
      ok_ = false;
      return std::string();
    }
    std::string s(p_, length);
    p_ += length;
    return s;
  }

  void Skip(size_t n) {
    if (Need(n)) p_ += n;
  }

 private:
  template <typename T>
  T Get(bool (*decode)(const char**, const char*, T*)) {
    T value = 0;
    if (ok_ && !decode(&p_, end_, &value)) ok_ = false;
    return ok_ ? value : 0;
  }
  bool Need(size_t n) {
    if (ok_ && static_cast<size_t>(end_ - p_) >= n) return true;
    ok_ = false;
    return false;
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

}  // namespace

std::string CodecName(int codec) {
  if (codec == file::Compression_Codec::kUnCompress) return "none";
  const char* name = file::Compression_Codec::CodecName(codec);
  if (name != nullptr) return name;
  return "unknown(" + std::to_string(codec) + ")";
}

TableLayout::~TableLayout() {
  if (fd_ >= 0) close(fd_);
}

bool TableLayout::ReadAt(int64 offset, int64 length, std::string* out) const {
  if (offset < 0 || length < 0 || offset > file_size_ ||
      length > file_size_ - offset) {
    return false;
  }
  out->resize(length);
  int64 done = 0;
  while (done < length) {
    const ssize_t n = pread(fd_, &(*out)[done], length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool TableLayout::Open(const std::string& path, std::string* error) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  file_size_ = st.st_size;
  std::string bytes;
  if (file_size_ < kTrailerSize) {
    *error = "file of " + std::to_string(file_size_) +
             " bytes is too short for a table (trailer is 60 bytes)";
    return false;
  }
  if (!ReadAt(file_size_ - kTrailerSize, kTrailerSize, &bytes) ||
      !ParseTrailer(bytes, error)) {
    if (error->empty()) *error = "cannot read the trailer";
    return false;
  }
  const TrailerFields& t = trailer_;
  const int64 index_end =
      t.meta_index_offset > 0 ? t.meta_index_offset : file_size_ - kTrailerSize;
  if (t.file_info_offset < 0 || t.data_index_offset < t.file_info_offset ||
      index_end < t.data_index_offset ||
      index_end > file_size_ - kTrailerSize) {
    *error = "trailer offsets are inconsistent with the file size";
    return false;
  }
  if (!ReadAt(t.file_info_offset, t.data_index_offset - t.file_info_offset,
              &bytes) ||
      !ParseFileInfo(bytes, error)) {
    return false;
  }
  return ReadAt(t.data_index_offset, index_end - t.data_index_offset, &bytes) &&
         ParseIndex(bytes, error);
}

bool TableLayout::ParseTrailer(const std::string& bytes, std::string* error) {
  if (bytes.compare(0, BlockInfo::kMagicSize, BlockInfo::kTrailerBlockMagic) !=
      0) {
    *error = "not a table: trailer magic missing";
    return false;
  }
  Cursor c(bytes);
  c.Skip(8);
  trailer_.file_info_offset = c.Int64();
  trailer_.data_index_offset = c.Int64();
  trailer_.data_index_count = c.Int32();
  trailer_.meta_index_offset = c.Int64();
  trailer_.meta_index_count = c.Int32();
  trailer_.total_uncompressed_bytes = c.Int64();
  trailer_.entry_count = c.Int32();
  trailer_.codec = c.Int32();
  trailer_.version = c.Int32();
  return true;
}

bool TableLayout::ParseFileInfo(const std::string& bytes, std::string* error) {
  Cursor c(bytes);
  file_info_.item_count = c.Int32();
  while (c.ok() && !c.at_end()) {
    const std::string key = c.VintString();
    c.Skip(1);  // marker byte
    const std::string value = c.VintString();
    if (!c.ok()) break;
    if (key == "hfile.AVG_KEY_LEN" || key == "hfile.AVG_VALUE_LEN") {
      if (value.size() < 4) {
        *error = "file info: short " + key;
        return false;
      }
      (key == "hfile.AVG_KEY_LEN" ? file_info_.avg_key_len
                                  : file_info_.avg_value_len) =
          static_cast<int32>(Block::DecodeFixed32(value.data()));
    } else if (key == "hfile.COMPARATOR") {
      file_info_.comparator = value;
    } else if (key == "hfile.LASTKEY") {
      file_info_.last_key = value;
    } else {
      file_info_.user_items.emplace_back(key, value);
    }
  }
  if (!c.ok()) *error = "file info block is damaged (item runs past its end)";
  return c.ok();
}

bool TableLayout::ParseIndex(const std::string& bytes, std::string* error) {
  if (bytes.empty()) return true;  // a table without data blocks
  if (bytes.compare(0, BlockInfo::kMagicSize, BlockInfo::kIndexBlockMagic) !=
      0) {
    *error = "data index magic missing";
    return false;
  }
  Cursor c(bytes);
  c.Skip(8);
  while (c.ok() && !c.at_end()) {
    IndexEntry entry;
    entry.offset = c.Int64();
    entry.uncompressed_size = c.Int32();
    entry.first_key = c.VintString();
    if (c.ok()) index_.push_back(std::move(entry));
  }
  if (!c.ok()) *error = "data index is damaged (entry runs past its end)";
  return c.ok();
}

int64 TableLayout::StoredSize(int block) const {
  const int64 end = block + 1 < static_cast<int>(index_.size())
                        ? index_[block + 1].offset
                        : trailer_.file_info_offset;
  return end - index_[block].offset;
}

bool TableLayout::CheckReadable(std::string* error) const {
  const int codec = trailer_.codec;
  if (codec < 0 || codec >= file::Compression_Codec::kUnknown) {
    *error = "unsupported codec number " + std::to_string(codec);
    return false;
  }
  for (size_t i = 0; i < index_.size(); ++i) {
    if (index_[i].offset < 0 || StoredSize(static_cast<int>(i)) < 0) {
      *error = "damaged data index: block " + std::to_string(i) +
               " has an impossible offset " + std::to_string(index_[i].offset);
      return false;
    }
  }
  // The library refuses a table whose filter it cannot trust.
  const std::string* bloom =
      file::sstable::FindBloomFilter(file_info_.user_items);
  file::sstable::BloomFilter filter;
  if (FLAGS_use_bloom_filters && bloom != nullptr && !filter.Decode(*bloom)) {
    *error = "bloom filter is damaged (item sstable.BLOOM)";
    return false;
  }
  return true;
}

bool TableLayout::ReadStored(int block, std::string* stored,
                             std::string* error) const {
  const int64 size = StoredSize(block);
  const int64 offset = index_[block].offset;
  if (offset < 0 || size < 0 || offset > file_size_ ||
      size > file_size_ - offset) {
    *error = std::to_string(size) + " stored bytes at offset " +
             std::to_string(offset) + " run past the end of the file (" +
             std::to_string(file_size_) + " bytes)";
    return false;
  }
  if (!ReadAt(offset, size, stored)) {
    *error = "cannot read " + std::to_string(size) + " stored bytes";
    return false;
  }
  return true;
}

bool TableLayout::ReadBlock(int block, std::string* uncompressed,
                            std::string* error) const {
  std::string bytes;
  if (!ReadStored(block, &bytes, error)) return false;
  const int codec = trailer_.codec;
  if (codec == file::Compression_Codec::kUnCompress) {
    uncompressed->swap(bytes);
    return true;
  }
  const char* name = file::Compression_Codec::CodecName(codec);
  scoped_ptr<util::Compression> decoder(
      name == nullptr ? nullptr
                      : util::Compression::GetCompressionAlgorithm(name));
  if (decoder.get() == nullptr) {
    *error = "unsupported codec " + CodecName(codec);
    return false;
  }
  if (!decoder->Uncompress(bytes, uncompressed)) {
    *error = "cannot decode the block with codec " + CodecName(codec);
    return false;
  }
  return true;
}

}  // namespace sstable_tool
