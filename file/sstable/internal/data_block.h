// Data blocks of a table file: the magic, then items of 32-bit key length,
// 32-bit value length, key bytes and value bytes, stored as they are
// (kUnCompress) or as the codec's encoding of the whole uncompressed form.
//
// Building and reading are separate classes: BlockBuilder fills and encodes
// one block; ParsedBlock decodes and parses stored bytes and searches them
// with BlockSamples, the one search inside a block (also used, without a
// parsed block, on the bytes of a mapped file). DataBlock is the format's
// block class, a thin wrapper over both.
//
// Thread-safety: a parsed block (ParsedBlock, or a DataBlock once parsed)
// is read-only and may be read from several threads at once; building,
// encoding and parsing one object belong to one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_DATA_BLOCK_H_
#define FILE_SSTABLE_INTERNAL_DATA_BLOCK_H_

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/public/compression_codec.h"

namespace util {
class Compression;
}  // namespace util

namespace file {
namespace sstable {

// The stored bytes of one data block: `size` bytes at `data`, either held in
// `owned` or borrowed from storage that outlives every block parsed from
// them (a mapped file).
struct BlockBytes {
  std::unique_ptr<char[]> owned;
  const char* data = nullptr;
  size_t size = 0;
};

// The stored bytes of a run of neighbouring data blocks, read with one
// positional read by a walk so that a scan makes one read per window
// instead of one per block (a read is a system call, costly beside a
// scan's tens of nanoseconds per entry). A forward
// window starts at the block it is read for, a backward one (a reverse
// walk's) ends with it. Owned by one iterator; empty until its first read.
struct ReadAheadWindow {
  explicit ReadAheadWindow(bool backward_walk) : backward(backward_walk) {}
  const bool backward;
  std::unique_ptr<char[]> bytes;
  int64 offset = 0;
  int64 size = 0;
  int64 capacity = 0;
};

// Reads an item header: the key length at `p`, the value length at p + 4.
inline uint32 ItemKeySize(const char* p) { return Block::DecodeFixed32(p); }
inline uint32 ItemValueSize(const char* p) {
  return Block::DecodeFixed32(p + 4);
}
// Views of the key and the value of the item whose header is at `p`.
inline base::StringPiece ItemKey(const char* p) {
  return base::StringPiece(p + 8, ItemKeySize(p));
}
inline base::StringPiece ItemValue(const char* p) {
  return base::StringPiece(p + 8 + ItemKeySize(p), ItemValueSize(p));
}

// One sample of every 16th item of a parsed block, as the restart points of
// LevelDB's blocks: the item's offset and the 8 bytes of its key that follow
// the prefix shared by the block's first and last keys, as one big-endian
// number. A search bisects these numbers (280 contiguous bytes for a 64 KiB
// block of 116-byte items), then the at most 15 items between two samples:
// by bisection when the item offsets are at hand (a parsed block), else by
// walking the items (the bytes of a mapped block, searched in place).
//
// For items in key order the search gives the lower bound (the first item
// not less than the key); out of order, some position in [0, item count].
// Thread-safety: read-only after Build.
class BlockSamples {
 public:
  static const int kStride = 16;

  BlockSamples() : count_(0), shared_(0), walkable_(false) {}

  // Samples the `n` items whose headers start at base + items[i].
  void Build(const char* base, size_t size, const uint64* items, int n);
  // True when a search may walk the items (null `items`): the block holds
  // items and fits 32-bit offsets.
  bool walkable() const { return count_ > 0 && walkable_; }

  // The first item not less than `key` of the `size` bytes at `base` (the
  // bytes Build saw): its index, and its offset in *offset (`size` when
  // every item is less). `items`: the item offsets, or null to walk.
  // REQUIRES: the block holds items; walkable() when `items` is null.
  int LowerBound(const char* base, size_t size, const uint64* items,
                 const base::StringPiece& key, size_t* offset) const;

  // Bytes held besides the object.
  size_t MemoryBytes() const {
    return offsets_.capacity() * sizeof(uint32) +
           words_.capacity() * sizeof(uint64) + shared_prefix_.capacity();
  }

 private:
  // Bisection of items [lo, hi) by whole keys.
  static int Bisect(const char* base, const uint64* items, int lo, int hi,
                    const base::StringPiece& key);
  // Walk from item `lo` (at offset *pos) while items before item `hi` (at
  // offset `end`) are less than `key`.
  static int Walk(const char* base, int lo, int hi, size_t end,
                  const base::StringPiece& key, size_t* pos);

  int count_;  // Items of the block.
  size_t shared_;
  bool walkable_;
  std::string shared_prefix_;
  std::vector<uint32> offsets_;  // Of item kStride * i.
  std::vector<uint64> words_;    // KeyWord(key of item kStride * i, shared_).
};

// Fills the uncompressed form of one block and encodes it with the codec.
// Owns its codec object. Thread-safety: one thread at a time.
class BlockBuilder {
 public:
  // For codec number `codec` (0..4; any other ends the process).
  explicit BlockBuilder(int codec);
  ~BlockBuilder();

  // Appends one item; a pair with empty key and empty value is dropped.
  void AddItem(const base::StringPiece& key, const base::StringPiece& value);
  // Encodes the block into *bytes (valid until the builder changes) and
  // records the stored size; false ("compress failed!") when encoding
  // failed.
  bool Serialize(base::StringPiece* bytes) const;
  // Serialize, then one Write to `file`; false with a WARNING line when the
  // write fails.
  bool WriteTo(FileBase* file) const;

  // Empties the block (magic included).
  void Clear();
  // Exchanges the uncompressed bytes with *other; forgets the stored size.
  void Swap(std::string* other);
  // Copies the uncompressed bytes into *out.
  void CopyTo(std::string* out) const { out->assign(buffer_); }
  // The key of the last item added since the block was last emptied;
  // empty when there is none.
  base::StringPiece LastKey() const {
    if (buffer_.empty()) return base::StringPiece();
    return base::StringPiece(buffer_.data() + last_item_ + 8, last_key_size_);
  }

  int64 UncompressedSize() const { return static_cast<int64>(buffer_.size()); }
  int64 StoredSize() const { return stored_size_; }
  // The bytes the last Serialize produced; empty before any.
  base::StringPiece LastStoredBytes() const;
  // The builder's codec object (null for kUnCompress).
  util::Compression* codec_object() const { return compression_.get(); }

  // A new codec object for codec number `codec` (null for kUnCompress);
  // any other unsupported number ends the process. Each thread that
  // encodes blocks needs its own.
  static std::unique_ptr<util::Compression> NewCodecObject(int codec);
  // The one encoding of a block: the uncompressed block bytes `items` as
  // they are (`compression` null) or compressed into *scratch; *stored
  // views the bytes to write. False ("compress failed!") when compression
  // failed.
  static bool Encode(util::Compression* compression, const std::string& items,
                     std::string* scratch, base::StringPiece* stored);

 private:
  const int codec_;
  std::unique_ptr<util::Compression> compression_;
  std::string buffer_;
  size_t last_item_ = 0;      // Offset of the last item's header.
  size_t last_key_size_ = 0;  // Its key's size.
  mutable std::string compressed_;
  mutable int64 stored_size_;

  DISALLOW_COPY_AND_ASSIGN(BlockBuilder);
};

// The items of one stored block, decoded once and viewed where they lie,
// searched through its samples. Thread-safety: read-only after Parse.
class ParsedBlock {
 public:
  ParsedBlock() : parsed_(nullptr), size_(0) {}

  // Decodes `stored` with `decoder` (for codec number `codec`; unused and
  // may be null for kUnCompress) and parses the items; borrowed
  // uncompressed bytes must outlive the block. Corruption with the reason
  // (and the one log line of the format) when they do not decode or parse;
  // no items then.
  file::Status Parse(BlockBytes stored, int codec, util::Compression* decoder);

  int size() const { return static_cast<int>(items_.size()); }
  // Views of item `index`. REQUIRES: index < size() (fatal otherwise; empty
  // views when an assert handler lets the process go on).
  base::StringPiece KeyPiece(size_t index) const {
    if (index >= items_.size()) return IndexOutOfRange(index);
    return ItemKey(parsed_ + items_[index]);
  }
  base::StringPiece ValuePiece(size_t index) const {
    if (index >= items_.size()) return IndexOutOfRange(index);
    return ItemValue(parsed_ + items_[index]);
  }
  // Index of the first item whose key is not less than `key` (items in key
  // order; see BlockSamples), or size().
  int Find(const base::StringPiece& key) const;

  // True when the items are in key order (equal keys allowed).
  bool InKeyOrder() const;

  // The uncompressed bytes, and the samples built from them.
  const char* data() const { return parsed_; }
  size_t data_size() const { return size_; }
  const BlockSamples& samples() const { return samples_; }
  // Bytes the parsed form holds (items viewed, offsets, samples).
  int64 Charge() const;

 private:
  // Parses the `size` uncompressed bytes at `base`.
  file::Status ParseItems(const char* base, size_t size);
  base::StringPiece IndexOutOfRange(size_t index) const;

  std::unique_ptr<char[]> owned_;
  const char* parsed_;
  size_t size_;
  std::vector<uint64> items_;
  BlockSamples samples_;

  DISALLOW_COPY_AND_ASSIGN(ParsedBlock);
};

// The format's data block: a BlockBuilder for writing and a ParsedBlock for
// reading, behind the names the format gives them. Blocks made for reading
// (ForDecoder) carry no builder and no codec object.
class DataBlock : public Block {
 public:
  // A block for codec number `codec` (0..4; any other number ends the
  // process, "not supported yet!") with a codec object of its own.
  explicit DataBlock(int codec);
  ~DataBlock() override;
  // A new block for codec number `codec` to be filled by Load with a
  // decoder; owned by the caller.
  static DataBlock* ForDecoder(int codec);

  // Building (fatal on a block made by ForDecoder).
  void AddItem(const base::StringPiece& key, const base::StringPiece& value) {
    builder()->AddItem(key, value);
  }
  std::string ToString() const override;
  void ClearItems() { builder()->Clear(); }
  void SwapItems(std::string* other) { builder()->Swap(other); }
  int64 GetUncompressedBufferSize() const;
  int64 GetCompressedBufferSize() const;
  base::StringPiece LastStoredBytes() const;

  // Reading: decode (with `decoder`, else the block's own codec object) and
  // parse; false with one log line when the bytes do not decode or parse.
  bool FromString(const std::string& bytes) override;
  bool Load(BlockBytes stored, util::Compression* decoder = nullptr) {
    return Parse(std::move(stored), decoder).ok();
  }
  // Load with the reason of a failure.
  file::Status Parse(BlockBytes stored, util::Compression* decoder);

  int GetDataItemSize() const { return parsed_.size(); }
  std::string GetKey(size_t index) const {
    return parsed_.KeyPiece(index).as_string();
  }
  std::string GetValue(size_t index) const {
    return parsed_.ValuePiece(index).as_string();
  }
  base::StringPiece KeyPiece(size_t index) const {
    return parsed_.KeyPiece(index);
  }
  base::StringPiece ValuePiece(size_t index) const {
    return parsed_.ValuePiece(index);
  }
  // Index of the first item whose key is not less than `key`, or the item
  // count (ParsedBlock::Find).
  int LowerBound(const base::StringPiece& key) const {
    return parsed_.Find(key);
  }
  int Find(const base::StringPiece& key) const { return parsed_.Find(key); }
  const ParsedBlock& parsed() const { return parsed_; }

  // How the item whose header starts at `pos` of the `size` uncompressed
  // bytes at `base` fits: kItemFits (then *key and *value view it),
  // kHeaderTruncated (fewer than 8 bytes left) or kItemTooLong (it runs past
  // the end, or a length is negative). Never reads outside the bytes.
  enum ItemFit { kItemFits, kHeaderTruncated, kItemTooLong };
  static ItemFit ItemAt(const char* base, size_t size, size_t pos,
                        base::StringPiece* key, base::StringPiece* value);

  int codec() const { return codec_; }
  // Ends the process ("not supported yet!") unless `codec` is 0..4.
  static void CheckCodec(int codec);

 protected:
  bool Serialize(std::string* scratch, base::StringPiece* bytes) override;

 private:
  struct WithoutBuilder {};
  DataBlock(int codec, WithoutBuilder);
  BlockBuilder* builder() const;

  const int codec_;
  std::unique_ptr<BlockBuilder> builder_;
  ParsedBlock parsed_;
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_DATA_BLOCK_H_
