// TableLayout reads the structure of a table file (trailer, file info, data
// index, raw data blocks) for the tool's `info` and `verify` commands. The
// parts are parsed and range-checked by the library's own parsers, so the
// tool and the library agree on every table, and a damaged file yields the
// library's reason naming the damaged part, never a crash or a fatal check.
//
// Ownership: a TableLayout owns its open file descriptor.
// Thread-safety: one TableLayout belongs to one thread.
#ifndef TOOLS_TABLE_LAYOUT_H_
#define TOOLS_TABLE_LAYOUT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "file/file_base.h"

namespace file {
namespace sstable {
class DataIndex;
class FileInfo;
class FileTrailer;
}  // namespace sstable
}  // namespace file

namespace sstable_tool {

// The 60-byte trailer, field by field.
struct TrailerFields {
  int64 file_info_offset = 0;
  int64 data_index_offset = 0;
  int32 data_index_count = 0;
  int64 meta_index_offset = 0;
  int32 meta_index_count = 0;
  int64 total_uncompressed_bytes = 0;
  int32 entry_count = 0;
  int32 codec = 0;
  int32 version = 0;
};

// The file-info block: reserved items and user items in file order.
struct FileInfoFields {
  int32 item_count = 0;
  int32 avg_key_len = 0;
  int32 avg_value_len = 0;
  std::string comparator;
  std::string last_key;
  std::vector<std::pair<std::string, std::string> > user_items;
};

// One data-index entry.
struct IndexEntry {
  int64 offset = 0;
  int32 uncompressed_size = 0;
  std::string first_key;
};

class TableLayout {
 public:
  TableLayout() {}
  ~TableLayout();

  // Opens `path` and parses trailer, file info and data index. False with a
  // one-line reason in *error.
  bool Open(const std::string& path, std::string* error);

  int64 file_size() const { return file_size_; }
  const TrailerFields& trailer() const { return trailer_; }
  const FileInfoFields& file_info() const { return file_info_; }
  const std::vector<IndexEntry>& index() const { return index_; }

  // The library's verdict on the trailer's codec number: OK when it reads
  // the blocks, else Corruption naming the number.
  const file::Status& CheckCodec() const { return trailer_codec_ok_; }

  // Stored (on-disk) size of block `block`: up to the next block's offset
  // or, for the last one, the file-info offset; -1 when that range does not
  // lie inside the file (StoredRange names why). Offsets of a damaged file
  // may lie so far apart that their plain difference overflows.
  int64 StoredSize(int block) const;

  // The stored range of block `block` as the library reads it; Corruption
  // naming the index entry when it does not lie inside the file.
  file::Status StoredRange(int block, int64* offset, int64* length) const;

  // Checks what the library checks only when reading: a codec number it
  // supports, block ranges inside the file and a sound Bloom filter. False
  // with the library's reason in *error.
  bool CheckReadable(std::string* error) const;

  // Reads the stored (possibly compressed) bytes of block `block` into
  // *stored. Nothing is allocated before the block's extent is checked
  // against the file size. False with a one-line reason in *error.
  bool ReadStored(int block, std::string* stored, std::string* error) const;

  // Reads block `block` and decodes it with the trailer's codec into
  // *uncompressed (magic included). False with a reason in *error.
  bool ReadBlock(int block, std::string* uncompressed,
                 std::string* error) const;

 private:
  bool ReadAt(int64 offset, int64 length, std::string* out) const;
  // Reads the `length` bytes at `offset` of the part named `part`.
  file::Status ReadPart(const char* part, int64 offset, int64 length,
                        std::string* bytes) const;
  // Reads and parses trailer, file info and data index with the library's
  // parsers; their reason on failure.
  file::Status ParseParts();
  // The parsed parts in the fields shown (the user items are taken).
  void CopyTrailer(const file::sstable::FileTrailer& trailer);
  void CopyFileInfo(file::sstable::FileInfo* info);
  void CopyIndex(const file::sstable::DataIndex& index);

  int fd_ = -1;
  int64 file_size_ = 0;
  // The library's verdict on the trailer's codec, and its parsed index
  // (whose ranges ReadStored and CheckReadable check).
  file::Status trailer_codec_ok_;
  std::unique_ptr<file::sstable::DataIndex> parsed_index_;
  TrailerFields trailer_;
  FileInfoFields file_info_;
  std::vector<IndexEntry> index_;

  TableLayout(const TableLayout&) = delete;
  void operator=(const TableLayout&) = delete;
};

// Name of a codec number: "lzo", "zlib", "none", "gzip", "snappy", or
// "unknown(N)".
std::string CodecName(int codec);

// Calls `fn(key, value, item_offset)` for each item of an uncompressed data
// block, in order. False with a reason (and the offset within the block of
// the bad item) when the magic is missing or an item runs past the end.
template <typename Fn>
bool ForEachBlockItem(const std::string& block, Fn fn, std::string* error);

}  // namespace sstable_tool

#include "tools/table_layout_inl.h"

#endif  // TOOLS_TABLE_LAYOUT_H_
