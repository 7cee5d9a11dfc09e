// TableLayout reads the structure of a table file directly (trailer, file
// info, data index, raw data blocks) for the tool's `info` and `verify`
// commands. It walks the blocks itself with the table's bounds-checked
// decoders, so a damaged file yields a message naming the damaged part, never
// a crash or a fatal check.
//
// Ownership: a TableLayout owns its open file descriptor.
// Thread-safety: one TableLayout belongs to one thread.
#ifndef TOOLS_TABLE_LAYOUT_H_
#define TOOLS_TABLE_LAYOUT_H_

#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"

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

  // Stored (on-disk) size of block `block`: up to the next block's offset
  // or, for the last one, the file-info offset.
  int64 StoredSize(int block) const;

  // Checks what the library's reader takes on trust: a codec number it
  // supports and data blocks that tile [0, file-info offset) in order.
  // False with a one-line reason in *error.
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
  bool ParseTrailer(const std::string& bytes, std::string* error);
  bool ParseFileInfo(const std::string& bytes, std::string* error);
  bool ParseIndex(const std::string& bytes, std::string* error);

  int fd_ = -1;
  int64 file_size_ = 0;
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
