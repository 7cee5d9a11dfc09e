// Block classes of the table file format: each class turns one block of a
// table file into bytes (ToString) and bytes back into a block (FromString).
//
// A table file is, in file order: data blocks, a file-info block, a
// data-index block and a 60-byte trailer. Integers are big-endian; byte
// strings carry a 32-bit length (data block items) or a Hadoop vint length
// (everything else).
//
// Every parse is bounds-checked: damaged or hostile bytes give a Corruption
// status naming the part and what is wrong (Parse), or a false result and
// one log line (FromString), never a read outside the given bytes, and no
// allocation larger than a small multiple of the input size.
//
// Thread-safety: block objects have no locks. A parsed DataBlock is read-only
// and may be read from several threads at once; a block with a codec must not
// be serialised or parsed from two threads at once.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_INTERNAL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_INTERNAL_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/public/compression_codec.h"

namespace util {
class Compression;
}  // namespace util

namespace file {

class FileBase;

namespace sstable {

// Common base of the block classes and home of the primitive encodings.
class Block {
 public:
  virtual ~Block() = 0;

  // The serialised block; Block's own version returns an empty string.
  virtual std::string ToString() const;
  // Parses `bytes` into this block; Block's own version returns false.
  virtual bool FromString(const std::string& bytes);

  // Writes ToString() to `fb` with one Write; nothing (and true) when it is
  // empty. False with a WARNING line when the write fails.
  bool WriteToFile(FileBase* fb);
  // WriteToFile that stores why it failed in *failure: the file's status
  // (with its errno), or an IOError when the block could not be encoded.
  bool WriteToFile(FileBase* fb, Status* failure);

  // Big-endian encodings, each returned as a new string.
  static std::string WriteInt32(int32 value);
  static std::string WriteInt64(int64 value);
  // Hadoop variable-length integer: 1 to 5 bytes.
  static std::string WriteVint(int32 value);

  // Appending forms of the encodings (no temporary string).
  static void AppendInt32(int32 value, std::string* out);
  static void AppendInt64(int64 value, std::string* out);
  static void AppendVint(int32 value, std::string* out);

  // Decode at *cursor and advance it. No bounds check: the caller guarantees
  // the bytes (4, 8, or the vint's full length).
  static int32 ReadInt32(const char** cursor);
  static int64 ReadInt64(const char** cursor);
  static int32 ReadVint(const char** cursor);

  // Bounds-checked decoders: false (cursor unchanged) when the encoding does
  // not fit before `limit`.
  static bool GetInt32(const char** cursor, const char* limit, int32* value);
  static bool GetInt64(const char** cursor, const char* limit, int64* value);
  static bool GetVint(const char** cursor, const char* limit, int32* value);

  // Decodes four big-endian bytes at `p` (no bounds check).
  static inline uint32 DecodeFixed32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<uint32>(u[0]) << 24) |
           (static_cast<uint32>(u[1]) << 16) |
           (static_cast<uint32>(u[2]) << 8) | static_cast<uint32>(u[3]);
  }
  static inline void EncodeFixed32(uint32 value, char* p) {
    p[0] = static_cast<char>(value >> 24);
    p[1] = static_cast<char>(value >> 16);
    p[2] = static_cast<char>(value >> 8);
    p[3] = static_cast<char>(value);
  }

 protected:
  Block() {}

  // Produces the bytes WriteToFile writes: either in *scratch (and *bytes
  // viewing it) or as a view of bytes the block already holds. False when
  // serialisation failed and nothing must be written.
  virtual bool Serialize(std::string* scratch, base::StringPiece* bytes);

 private:
  DISALLOW_COPY_AND_ASSIGN(Block);
};

// The "begin: %p, end: %p" text of the incomplete-block log lines.
// `position` may lie past the end (where the parse would have gone), so it
// is passed as an address value rather than as a pointer.
std::string PositionText(uintptr_t position, const char* end);

// The block magics (8 bytes each, no terminator in the file).
class BlockInfo {
 public:
  enum Type { kData = 0, kIndex = 1, kMeta = 2, kTrailer = 3, kUnknown = 4 };

  static const char kDataBlockMagic[];     // "DATABLK*"
  static const char kIndexBlockMagic[];    // "IDXBLK)+"
  static const char kMetaBlockMagic[];     // "METABLKc"
  static const char kTrailerBlockMagic[];  // "TRABLK\"$"
  static const int kMagicSize = 8;

  // The type whose magic `bytes` begins with, or kUnknown.
  static Type GetBlockType(const std::string& bytes);
};

// The fixed 60-byte trailer at the end of a table file.
class FileTrailer : public Block {
 public:
  static const int kCurrentVersion = 1;

  FileTrailer();
  ~FileTrailer() override;

  // The 60 bytes of the trailer.
  std::string ToString() const override;
  // Parses exactly 60 bytes; any version and codec number are accepted.
  // Corruption ("trailer: ...") when the size or the magic is wrong; logs
  // nothing.
  file::Status Parse(const base::StringPiece& bytes);
  // Parse, with one ERROR line on failure.
  bool FromString(const std::string& bytes) override;

  static int TrailerSize() { return 60; }

  // Corruption ("trailer: unsupported codec number N") unless the codec
  // number is one the library reads.
  file::Status CheckCodec() const;
  // Corruption ("trailer: file of N bytes, ...") when a file of
  // `file_size` bytes is too short to hold the trailer.
  static file::Status CheckFileSize(int64 file_size);
  // The stored range of the file info ([file-info offset, data-index
  // offset)) or of the data index (up to a positive meta-index offset, else
  // to the trailer) in a file of `file_size` bytes, set also on failure.
  // Corruption ("file info: ..." / "data index: ...") when the range is
  // reversed or does not lie inside the file.
  file::Status FileInfoRange(int64 file_size, int64* offset,
                             int64* length) const;
  file::Status DataIndexRange(int64 file_size, int64* offset,
                              int64* length) const;

  int64 file_info_offset() const { return file_info_offset_; }
  int64 data_index_offset() const { return data_index_offset_; }
  int32 data_index_count() const { return data_index_count_; }
  int64 meta_index_offset() const { return meta_index_offset_; }
  int32 meta_index_count() const { return meta_index_count_; }
  int64 total_uncompressed_bytes() const { return total_uncompressed_bytes_; }
  int32 entry_count() const { return entry_count_; }
  int32 compression_codec() const { return compression_codec_; }
  int32 version() const { return version_; }

  void set_file_info_offset(int64 v) { file_info_offset_ = v; }
  void set_data_index_offset(int64 v) { data_index_offset_ = v; }
  void set_total_uncompressed_bytes(int64 v) { total_uncompressed_bytes_ = v; }
  void set_entry_count(int32 v) { entry_count_ = v; }
  void set_data_index_count(int32 v) { data_index_count_ = v; }
  void set_compression_codec(int32 v) { compression_codec_ = v; }

 private:
  int64 file_info_offset_;
  int64 data_index_offset_;
  int32 data_index_count_;
  int64 meta_index_offset_;
  int32 meta_index_count_;
  int64 total_uncompressed_bytes_;
  int32 entry_count_;
  int32 compression_codec_;
  int32 version_;
};

// The file-info block: a map of byte-string keys to byte-string values, the
// four reserved "hfile." items first, then the user items.
class FileInfo : public Block {
 public:
  static const char RESERVED_PREFIX[];  // "hfile."
  static const std::string AVG_KEY_LEN;
  static const std::string AVG_VALUE_LEN;
  static const std::string COMPARATOR;
  static const std::string LASTKEY;
  static const char kDefaultComparator[];

  FileInfo();
  ~FileInfo() override;

  // Appends one user item to the serialised items.
  void AddItem(const std::string& key, const std::string& value);

  std::string ToString() const override;
  // Parses the items of `bytes`, appending the user items to meta_items.
  // The values of AVG_KEY_LEN and AVG_VALUE_LEN must be 4 bytes. Corruption
  // ("file info item N (key): ...") naming the first bad item; logs nothing.
  file::Status Parse(const base::StringPiece& bytes);
  // Parse; false on failure.
  bool FromString(const std::string& bytes) override;

  // User items of the last parse, in file order.
  std::vector<std::pair<std::string, std::string> > meta_items;

  int32 item_num() const { return item_num_; }
  void set_item_num(int32 v) { item_num_ = v; }
  const std::string& last_key() const { return last_key_; }
  void set_last_key(const std::string& v) { last_key_ = v; }
  int32 avg_key_len() const { return avg_key_len_; }
  void set_avg_key_len(int32 v) { avg_key_len_ = v; }
  int32 avg_value_len() const { return avg_value_len_; }
  void set_avg_value_len(int32 v) { avg_value_len_ = v; }
  const std::string& comparator() const { return comparator_; }
  void set_comparator(const std::string& v) { comparator_ = v; }

 private:
  // Parses item number `number` at *cursor; Corruption when it does not fit
  // before `limit` or a reserved value has the wrong size.
  file::Status ParseItem(int number, const char** cursor, const char* limit);

  int32 item_num_;
  std::string last_key_;
  int32 avg_key_len_;
  int32 avg_value_len_;
  std::string comparator_;
  std::string buffer_;
};

// The data-index block: one entry (offset, uncompressed size, first key) per
// data block.
class DataIndex : public Block {
 public:
  struct DataBlockInfo {
    DataBlockInfo() : offset_(0), data_size_(0) {}
    int64 offset_;
    int32 data_size_;
    std::string key_;
  };

  DataIndex();
  ~DataIndex() override;

  // Records one written block; the first call also writes the index magic.
  void AddDataBlockInfo(int compress_data_size, int uncompress_data_size,
                        const std::string& first_key);
  // 64-bit form for callers that hold the stored size as int64.
  void AddDataBlockInfo(int64 compress_data_size, int64 uncompress_data_size,
                        const base::StringPiece& first_key);

  // The serialised index being built (empty when no block was added).
  std::string ToString() const override;
  // Parses the magic and whole entries of `bytes`, replacing the parsed
  // entries. Corruption ("data index: ..." or "data index entry N: ...")
  // otherwise; logs nothing. Offsets are checked by StoredRange.
  file::Status Parse(const base::StringPiece& bytes);
  // Parse, with one ERROR line on failure.
  bool FromString(const std::string& bytes) override;

  // The stored range of parsed entry `index` (< GetBlockSize()): from its
  // offset to the next entry's, or to `data_end` (the file-info offset) for
  // the last. Corruption ("data index entry N: block range outside the
  // file ...") unless it lies inside a file of `file_size` bytes.
  file::Status StoredRange(int index, int64 data_end, int64 file_size,
                           int64* offset, int64* length) const;

  // Number of parsed entries (data blocks).
  int GetBlockSize() const { return static_cast<int>(block_info_.size()); }
  // Offset of entry `index`; CHECKs the index.
  int64 GetOffset(size_t index) const;
  // Uncompressed size of entry `index`; CHECKs the index.
  int32 GetDataSize(size_t index) const;
  // First key of entry `index`; CHECKs the index.
  const std::string& GetKey(size_t index) const;

  // The last block whose first key is less than `key`, or 0.
  // Precondition: the index holds at least one entry (0 otherwise).
  int FindMinimalBlock(const base::StringPiece& key) const;

  // Size of the index serialised so far.
  size_t SerializedSize() const { return buffer_.size(); }
  // True when the parsed first keys are in key order, so that searches
  // bisect their words (see words_); out of order, they bisect whole keys.
  bool SearchesByWords() const { return !words_.empty(); }

 protected:
  bool Serialize(std::string* scratch, base::StringPiece* bytes) override;

 private:
  // First key of entry i, for the search: keys_[key_ends_[i] ..
  // key_ends_[i + 1]), all in one buffer so that a bisection touches few
  // cache lines.
  base::StringPiece SearchKey(int i) const {
    return base::StringPiece(keys_.data() + key_ends_[i],
                             key_ends_[i + 1] - key_ends_[i]);
  }
  // Fills words_ and shared_prefix_ from the parsed first keys when they
  // are in key order; clears words_ otherwise.
  void BuildSearchWords();
  // Index of the first entry whose first key is not less than `key`,
  // through words_ (REQUIRES: words_ built).
  int LowerBoundByWords(const base::StringPiece& key) const;
  // FindMinimalBlock by whole-key bisection, logging each step at VLOG(6);
  // for indexes out of key order, and when that log is on.
  int BisectFirstKeys(const base::StringPiece& key) const;

  std::vector<DataBlockInfo> block_info_;
  std::string buffer_;
  int64 last_offset_;
  std::string keys_;
  std::vector<size_t> key_ends_;
  // For first keys in key order: the prefix they all share, and for each
  // the 8 bytes after it as a number (KeyWord). A search bisects these
  // contiguous words and compares whole keys only among equal words; empty
  // when the keys are out of order. 8 bytes per block.
  std::string shared_prefix_;
  std::vector<uint64> words_;
};

}  // namespace sstable
}  // namespace file

// The data block class, after the Block it derives from.
#include "file/sstable/internal/data_block.h"

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_INTERNAL_H_
