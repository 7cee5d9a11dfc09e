#include "file/sstable/internal/data_block.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "file/sstable/internal/key_bytes.h"
#include "util/compression/compression.h"

namespace file {
namespace sstable {

namespace {

// End offset of the item whose header starts at `pos` in a block of `size`
// bytes; beyond `size` when the header or the item does not fit (a negative
// length never fits).
inline uint64 ItemEnd(const char* base, size_t pos, size_t size) {
  if (size - pos < 8) return static_cast<uint64>(pos) + 8;
  const uint32 key_size = ItemKeySize(base + pos);
  const uint32 value_size = ItemValueSize(base + pos);
  if (((key_size | value_size) & 0x80000000u) != 0) {
    return static_cast<uint64>(size) + 1;
  }
  return static_cast<uint64>(pos) + 8 + key_size + value_size;
}

// Offset of the item after the whole item at `pos`.
inline size_t NextItem(const char* base, size_t pos) {
  return pos + 8 + ItemKeySize(base + pos) + ItemValueSize(base + pos);
}

}  // namespace

// ------------------------------------------------------------ BlockSamples

void BlockSamples::Build(const char* base, size_t size, const uint64* items,
                         int n) {
  offsets_.clear();
  words_.clear();
  count_ = n;
  walkable_ = size <= std::numeric_limits<uint32>::max();
  if (n == 0) return;
  const base::StringPiece first = ItemKey(base + items[0]);
  const base::StringPiece last = ItemKey(base + items[n - 1]);
  shared_ = SharedPrefix(first, last);
  shared_prefix_.assign(first.data(), shared_);
  const int samples = (n + kStride - 1) / kStride;
  offsets_.reserve(samples);
  words_.reserve(samples);
  for (int i = 0; i < n; i += kStride) {
    if (walkable_) offsets_.push_back(static_cast<uint32>(items[i]));
    words_.push_back(KeyWord(ItemKey(base + items[i]), shared_));
  }
}

int BlockSamples::Bisect(const char* base, const uint64* items, int lo, int hi,
                         const base::StringPiece& key) {
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (KeyLess(ItemKey(base + items[mid]), key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int BlockSamples::Walk(const char* base, int lo, int hi, size_t end,
                       const base::StringPiece& key, size_t* pos) {
  while (lo < hi && *pos < end && KeyLess(ItemKey(base + *pos), key)) {
    *pos = NextItem(base, *pos);
    ++lo;
  }
  return lo;
}

int BlockSamples::LowerBound(const char* base, size_t size, const uint64* items,
                             const base::StringPiece& key,
                             size_t* offset) const {
  // A key that does not carry the shared prefix lies before or after all
  // items (for a block in key order).
  uint64 word = 0;
  const int place = PlaceAndWord(key, shared_prefix_, &word);
  if (place < 0) {
    *offset = items != nullptr ? items[0] : offsets_[0];
    return 0;
  }
  if (place > 0) {
    *offset = size;
    return count_;
  }
  // Items at samples whose word is below the key's are less than the key;
  // items at samples whose word is above are greater.
  const size_t lo_sample =
      std::lower_bound(words_.begin(), words_.end(), word) - words_.begin();
  const size_t hi_sample =
      std::upper_bound(words_.begin() + lo_sample, words_.end(), word) -
      words_.begin();
  const int lo = lo_sample == 0 ? 0 : (lo_sample - 1) * kStride + 1;
  const int hi = hi_sample == words_.size() ? count_ : hi_sample * kStride;
  if (items != nullptr) {
    const int i = Bisect(base, items, lo, hi, key);
    *offset = i < count_ ? items[i] : size;
    return i;
  }
  // Walk from the item after the sample before the range (whole, as the
  // samples were built from these bytes parsed whole).
  size_t pos = lo == 0 ? offsets_[0] : NextItem(base, offsets_[lo_sample - 1]);
  const size_t end = hi_sample == words_.size() ? size : offsets_[hi_sample];
  const int i = Walk(base, lo, hi, end, key, &pos);
  *offset = pos;
  return i;
}

// ------------------------------------------------------------ BlockBuilder

BlockBuilder::BlockBuilder(int codec)
    : codec_(codec), compression_(NewCodecObject(codec)), stored_size_(0) {}

std::unique_ptr<util::Compression> BlockBuilder::NewCodecObject(int codec) {
  std::unique_ptr<util::Compression> compression;
  if (codec == Compression_Codec::kUnCompress) return compression;
  const char* name = Compression_Codec::CodecName(codec);
  if (name == nullptr) {
    CHECK(false) << "not supported yet!";
  }
  compression.reset(util::Compression::GetCompressionAlgorithm(name));
  CHECK(compression.get()) << "invalid compression algorithm: " << name;
  VLOG(5) << "compression algorithm for the data block: " << name;
  return compression;
}

bool BlockBuilder::Encode(util::Compression* compression,
                          const std::string& items, std::string* scratch,
                          base::StringPiece* stored) {
  if (compression == nullptr) {
    *stored = base::StringPiece(items);
    return true;
  }
  if (!compression->Compress(items, scratch)) {
    LOG(ERROR) << "compress failed!";
    *stored = base::StringPiece();
    return false;
  }
  *stored = base::StringPiece(*scratch);
  return true;
}

BlockBuilder::~BlockBuilder() {}

void BlockBuilder::AddItem(const base::StringPiece& key,
                           const base::StringPiece& value) {
  if (key.empty() && value.empty()) return;
  if (buffer_.empty()) {
    buffer_.append(BlockInfo::kDataBlockMagic, BlockInfo::kMagicSize);
  }
  last_item_ = buffer_.size();
  last_key_size_ = key.size();
  char header[8];
  Block::EncodeFixed32(static_cast<uint32>(key.size()), header);
  Block::EncodeFixed32(static_cast<uint32>(value.size()), header + 4);
  buffer_.append(header, 8);
  buffer_.append(key.data(), key.size());
  buffer_.append(value.data(), value.size());
}

bool BlockBuilder::Serialize(base::StringPiece* bytes) const {
  if (!Encode(compression_.get(), buffer_, &compressed_, bytes)) return false;
  stored_size_ = static_cast<int64>(bytes->size());
  return true;
}

bool BlockBuilder::WriteTo(FileBase* file) const {
  base::StringPiece bytes;
  if (!Serialize(&bytes)) return false;
  if (bytes.empty()) return true;
  const Status status = file->Write(bytes.data(), bytes.size());
  if (!status.ok()) {
    LOG(WARNING) << status.ToString();
    return false;
  }
  return true;
}

void BlockBuilder::Clear() {
  buffer_.clear();
  stored_size_ = 0;
}

void BlockBuilder::Swap(std::string* other) {
  buffer_.swap(*other);
  stored_size_ = 0;
}

base::StringPiece BlockBuilder::LastStoredBytes() const {
  const std::string& stored =
      codec_ == Compression_Codec::kUnCompress ? buffer_ : compressed_;
  return base::StringPiece(stored.data(),
                           std::min<size_t>(stored.size(), stored_size_));
}

// ------------------------------------------------------------ ParsedBlock

file::Status ParsedBlock::Parse(BlockBytes stored, int codec,
                                util::Compression* decoder) {
  items_.clear();
  if (codec == Compression_Codec::kUnCompress) {
    owned_ = std::move(stored.owned);
    return ParseItems(stored.data, stored.size);
  }
  CHECK(decoder != nullptr) << "no codec object to decode the data block";
  // The codec decodes into one new buffer that the block keeps, and the
  // items are parsed where they were decoded.
  static const char kNothing = 0;
  std::unique_ptr<char[]> decoded;
  uint64 decoded_size = 0;
  if (!decoder->UncompressToArray(stored.size == 0 ? &kNothing : stored.data,
                                  stored.size, &decoded, &decoded_size)) {
    LOG(ERROR) << "uncompress failed!";
    return Status::Corruption("cannot be decoded");
  }
  owned_ = std::move(decoded);
  return ParseItems(owned_.get(), static_cast<size_t>(decoded_size));
}

int ParsedBlock::Find(const base::StringPiece& key) const {
  size_t offset;
  if (items_.empty()) return 0;
  return samples_.LowerBound(parsed_, size_, items_.data(), key, &offset);
}

bool ParsedBlock::InKeyOrder() const {
  for (int i = 1; i < size(); ++i) {
    if (KeyLess(KeyPiece(i), KeyPiece(i - 1))) return false;
  }
  return true;
}

int64 ParsedBlock::Charge() const {
  const int n = size();
  int64 charge = sizeof(DataBlock) + 2 * sizeof(uint64) * n +
                 static_cast<int64>(samples_.MemoryBytes());
  if (n > 0) {
    const char* first = parsed_ + items_[0];
    const base::StringPiece last = ValuePiece(n - 1);
    charge += (last.data() + last.size()) - first;
  }
  return charge;
}

base::StringPiece ParsedBlock::IndexOutOfRange(size_t index) const {
  // Named as the check has always reported it.
  const std::vector<uint64>& data_items_ = items_;
  CHECK(index < data_items_.size() && !data_items_.empty())
      << index << ", " << data_items_.size();
  return base::StringPiece();
}

namespace {

// The 8 header bytes of an item, as they are stored.
inline uint64 HeaderBytes(const char* p) {
  uint64 bytes;
  memcpy(&bytes, p, sizeof(bytes));
  return bytes;
}

// Asks the memory system for the lines of a block ahead of a walk over its
// items: a freshly read block is usually not in the processor's cache yet,
// and the walk would otherwise wait for each header in turn. Used only on
// the dependent walk (items of varying length), where the run shortcut below
// does not apply.
class LineFetcher {
 public:
  LineFetcher(const char* base, size_t size)
      : base_(base), size_(size), fetched_(0) {}

  // Fetches the lines of the block from `pos` (or the first line not yet
  // fetched) to kDistance bytes past it.
  void Ahead(size_t pos) {
    fetched_ = std::max(fetched_, pos);
    const size_t end = std::min(size_, pos + kDistance);
    for (; fetched_ < end; fetched_ += kLine)
      __builtin_prefetch(base_ + fetched_);
  }

 private:
  // 1 KiB (16 lines) ahead: about the lines the processor keeps in flight
  // while the walk consumes items of ~100 bytes.
  static const size_t kDistance = 1024;
  static const size_t kLine = 64;

  const char* const base_;
  const size_t size_;
  size_t fetched_;
};

// Items a block of `size` bytes holds if all are as long as its first,
// `first_length` bytes, with an eighth more (and 4) for variation: the item
// offsets then take one allocation instead of about ten doublings for a
// 64 KiB block; an overestimate is trimmed after the walk.
inline size_t ExpectedItems(size_t size, uint64 first_length) {
  const size_t n = static_cast<size_t>(size / first_length) + 1;
  return n + n / 8 + 4;
}

}  // namespace

// One walk over the item headers validates the block and records where each
// item starts; the offsets take one allocation when items are of similar
// size.
file::Status ParsedBlock::ParseItems(const char* base, size_t size) {
  items_.clear();
  parsed_ = base;
  size_ = size;
  if (size < static_cast<size_t>(BlockInfo::kMagicSize) ||
      memcmp(base, BlockInfo::kDataBlockMagic, BlockInfo::kMagicSize) != 0) {
    LOG(INFO) << "invalid data block header.";
    return Status::Corruption("bad data block magic");
  }
  LineFetcher fetcher(base, size);
  size_t count = 0;
  size_t pos = BlockInfo::kMagicSize;
  while (pos < size) {
    fetcher.Ahead(pos);
    const uint64 item_end = ItemEnd(base, pos, size);
    if (item_end > size) {
      LOG(ERROR) << "not a complete data block, "
                 << PositionText(reinterpret_cast<uintptr_t>(base) + item_end,
                                 base + size);
      items_.clear();
      return Status::Corruption("item " + std::to_string(count) + " at byte " +
                                std::to_string(pos) +
                                " runs past the block's end");
    }
    const size_t length = static_cast<size_t>(item_end) - pos;
    if (count == 0) items_.resize(ExpectedItems(size, length));
    // The following items with the same header bytes are as long and are
    // whole while they end inside the block. Their positions do not depend
    // on the bytes loaded, so this run neither waits for each header nor
    // needs the fetcher (the processor's own prefetching keeps up). Worth
    // it for keys and values of fixed length, whose headers all repeat;
    // costs one compare per item otherwise.
    const uint64 header = HeaderBytes(base + pos);
    do {
      if (count == items_.size()) items_.resize(2 * count);
      items_[count++] = pos;
      pos += length;
    } while (length <= size - pos && HeaderBytes(base + pos) == header);
  }
  items_.resize(count);
  // A short first item must not leave a large reservation behind.
  if (items_.capacity() > 2 * count + 16) items_.shrink_to_fit();
  samples_.Build(base, size, items_.data(), static_cast<int>(count));
  return Status::OK();
}

// ------------------------------------------------------------ DataBlock

DataBlock::DataBlock(int codec)
    : codec_(codec), builder_(new BlockBuilder(codec)) {}

DataBlock::DataBlock(int codec, WithoutBuilder) : codec_(codec) {
  CheckCodec(codec);
  if (codec != Compression_Codec::kUnCompress) {
    VLOG(5) << "compression algorithm for the data block: "
            << Compression_Codec::CodecName(codec);
  }
}

DataBlock* DataBlock::ForDecoder(int codec) {
  return new DataBlock(codec, WithoutBuilder());
}

DataBlock::~DataBlock() {}

void DataBlock::CheckCodec(int codec) {
  if (codec != Compression_Codec::kUnCompress &&
      Compression_Codec::CodecName(codec) == nullptr) {
    CHECK(false) << "not supported yet!";
  }
}

BlockBuilder* DataBlock::builder() const {
  CHECK(builder_ != nullptr) << "a block made for reading cannot be built";
  return builder_.get();
}

std::string DataBlock::ToString() const {
  base::StringPiece bytes;
  if (!builder()->Serialize(&bytes)) return std::string();
  return bytes.as_string();
}

bool DataBlock::Serialize(std::string* /*scratch*/, base::StringPiece* bytes) {
  return builder()->Serialize(bytes);
}

int64 DataBlock::GetUncompressedBufferSize() const {
  return builder_ != nullptr ? builder_->UncompressedSize() : 0;
}

int64 DataBlock::GetCompressedBufferSize() const {
  return builder_ != nullptr ? builder_->StoredSize() : 0;
}

base::StringPiece DataBlock::LastStoredBytes() const {
  return builder_ != nullptr ? builder_->LastStoredBytes()
                             : base::StringPiece();
}

bool DataBlock::FromString(const std::string& bytes) {
  BlockBytes stored;
  stored.size = bytes.size();
  if (codec_ == Compression_Codec::kUnCompress) {
    // The parsed block views its bytes, so it needs its own copy.
    stored.owned.reset(new char[std::max<size_t>(bytes.size(), 1)]);
    memcpy(stored.owned.get(), bytes.data(), bytes.size());
    stored.data = stored.owned.get();
  } else {
    stored.data = bytes.data();  // Only read while decoding.
  }
  return Load(std::move(stored));
}

file::Status DataBlock::Parse(BlockBytes stored, util::Compression* decoder) {
  if (decoder == nullptr && builder_ != nullptr) {
    decoder = builder_->codec_object();
  }
  return parsed_.Parse(std::move(stored), codec_, decoder);
}

DataBlock::ItemFit DataBlock::ItemAt(const char* base, size_t size, size_t pos,
                                     base::StringPiece* key,
                                     base::StringPiece* value) {
  if (pos > size || size - pos < 8) return kHeaderTruncated;
  if (ItemEnd(base, pos, size) > size) return kItemTooLong;
  *key = ItemKey(base + pos);
  *value = ItemValue(base + pos);
  return kItemFits;
}

}  // namespace sstable
}  // namespace file
