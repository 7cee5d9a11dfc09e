/*
 * Reads a table file through one descriptor and turns its trailer, file info and data index into
 * plain fields, leaving the library's parsers to decide what is valid. Opening fills the
 * descriptor, file size, trailer and parsed index that the block methods share, so it must succeed
 * first. A block read then goes from the index's stored range to a bounds-checked read and on to
 * the decoder chosen by the trailer's codec number. An unsupported codec or a bad block range does
 * not make opening fail.
 */
#include "tools/table_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/scoped_ptr.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/compression_codec.h"
#include "util/compression/compression.h"

namespace sstable_tool {

namespace {

using file::sstable::DataIndex;
using file::sstable::FileInfo;
using file::sstable::FileTrailer;

}  // namespace

std::string CodecName(int codec) {
  const char* name = file::Compression_Codec::Name(codec);
  if (name != nullptr) return name;
  return "unknown(" + std::to_string(codec) + ")";
}

TableLayout::~TableLayout() {
  // When a later step of Open fails, the descriptor stays in fd_ until this close; -1 means none
  // was obtained.
  if (fd_ >= 0) close(fd_);
}

bool TableLayout::ReadAt(int64 offset, int64 length, std::string* out) const {
  // Comparing length with the room left avoids the sum offset + length, which could overflow on
  // values from a damaged file. In a 242-byte file, offset 200 with length 50 fails because 50 >
  // 42. The check must precede the resize, or a damaged length could demand a huge buffer.
  if (offset < 0 || length < 0 || offset > file_size_ ||
      length > file_size_ - offset) {
    return false;
  }
  out->resize(length);
  int64 done = 0;
  while (done < length) {
    const ssize_t n = pread(fd_, &(*out)[done], length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, say because it shrank after Open; without this exit the
    // loop would spin.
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
  // A directory can also be opened read-only, so a successful open does not prove this is a file.
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  file_size_ = st.st_size;
  // The library's parsers and range checks decide; their reasons are the
  // messages.
  const file::Status status = ParseParts();
  if (!status.ok()) *error = status.message();
  return status.ok();
}

file::Status TableLayout::ReadPart(const char* part, int64 offset, int64 length,
                                   std::string* bytes) const {
  if (ReadAt(offset, length, bytes)) return file::Status::OK();
  return file::Status::IOError(std::string(part) + ": cannot read " +
                               std::to_string(length) + " bytes at offset " +
                               std::to_string(offset));
}

// The trailer comes first because it locates the other two parts. With 242 bytes and a 60-byte
// trailer, it is read from offset 182. After a failure the remaining steps are skipped, but fields
// already copied stay filled.
file::Status TableLayout::ParseParts() {
  const int trailer_size = FileTrailer::TrailerSize();
  file::Status s = FileTrailer::CheckFileSize(file_size_);
  std::string bytes;
  FileTrailer trailer;
  if (s.ok()) {
    s = ReadPart("trailer", file_size_ - trailer_size, trailer_size, &bytes);
  }
  if (s.ok()) s = trailer.Parse(bytes);
  if (!s.ok()) return s;
  CopyTrailer(trailer);
  // The verdict is kept, not returned, so the trailer of a table with an unsupported codec can
  // still be shown.
  trailer_codec_ok_ = trailer.CheckCodec();
  int64 offset, length;
  FileInfo info;
  s = trailer.FileInfoRange(file_size_, &offset, &length);
  if (s.ok()) s = ReadPart("file info", offset, length, &bytes);
  if (s.ok()) s = info.Parse(bytes);
  if (!s.ok()) return s;
  CopyFileInfo(&info);
  parsed_index_.reset(new DataIndex);
  s = trailer.DataIndexRange(file_size_, &offset, &length);
  if (s.ok()) s = ReadPart("data index", offset, length, &bytes);
  // An index of no bytes is shown as no blocks; the library refuses it when
  // the table is opened.
  if (s.ok() && length > 0) s = parsed_index_->Parse(bytes);
  if (!s.ok()) return s;
  CopyIndex(*parsed_index_);
  return s;
}

void TableLayout::CopyTrailer(const FileTrailer& t) {
  trailer_.file_info_offset = t.file_info_offset();
  trailer_.data_index_offset = t.data_index_offset();
  trailer_.data_index_count = t.data_index_count();
  trailer_.meta_index_offset = t.meta_index_offset();
  trailer_.meta_index_count = t.meta_index_count();
  trailer_.total_uncompressed_bytes = t.total_uncompressed_bytes();
  trailer_.entry_count = t.entry_count();
  trailer_.codec = t.compression_codec();
  trailer_.version = t.version();
}

void TableLayout::CopyFileInfo(FileInfo* info) {
  file_info_.item_count = info->item_num();
  file_info_.avg_key_len = info->avg_key_len();
  file_info_.avg_value_len = info->avg_value_len();
  file_info_.comparator = info->comparator();
  file_info_.last_key = info->last_key();
  // The swap avoids a copy but empties the parsed FileInfo of its user items, so read them from
  // file_info_ afterwards.
  file_info_.user_items.swap(info->meta_items);
}

void TableLayout::CopyIndex(const DataIndex& index) {
  index_.resize(index.GetBlockSize());
  for (size_t i = 0; i < index_.size(); ++i) {
    index_[i].offset = index.GetOffset(i);
    index_[i].uncompressed_size = index.GetDataSize(i);
    index_[i].first_key = index.GetKey(i);
  }
}

int64 TableLayout::StoredSize(int block) const {
  int64 offset, length;
  return StoredRange(block, &offset, &length).ok() ? length : -1;
}

bool TableLayout::CheckReadable(std::string* error) const {
  // The first failure is the one reported: codec, then blocks in index order, then the filter,
  // which is skipped when absent or switched off by the flag.
  file::Status s = trailer_codec_ok_;
  for (int i = 0; s.ok() && i < static_cast<int>(index_.size()); ++i) {
    int64 offset, length;
    s = StoredRange(i, &offset, &length);
  }
  // The library refuses a table whose filter it cannot trust.
  const std::string* bloom =
      file::sstable::FindBloomFilter(file_info_.user_items);
  file::sstable::BloomFilter filter;
  if (s.ok() && FLAGS_use_bloom_filters && bloom != nullptr) {
    s = filter.Parse(*bloom);
  }
  if (!s.ok()) *error = s.message();
  return s.ok();
}

file::Status TableLayout::StoredRange(int block, int64* offset,
                                      int64* length) const {
  // parsed_index_ is null until ParseParts reaches the index, so this and the methods built on it
  // need a successful Open.
  return parsed_index_->StoredRange(block, trailer_.file_info_offset,
                                    file_size_, offset, length);
}

bool TableLayout::ReadStored(int block, std::string* stored,
                             std::string* error) const {
  int64 offset, size;
  const file::Status s = StoredRange(block, &offset, &size);
  if (!s.ok()) {
    *error = s.message();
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
  // A codec number without a name and a name without a decoder both end as a null decoder, so one
  // check below covers both.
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
