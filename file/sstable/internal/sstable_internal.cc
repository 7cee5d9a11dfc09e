// The block magics and the blocks that close a table file: the trailer, the
// file-info block and the data index (with its first-key search).

#include "file/sstable/internal/sstable_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "file/file_base.h"
#include "file/sstable/internal/key_bytes.h"
#include "util/compression/compression.h"

namespace file {
namespace sstable {

namespace {

// Encodes and decodes the blocks that lead a reader from the end of a table file to one data
// block. The trailer gives the ranges of the file info and the data index, and its file-info
// offset also ends the last data block; the data index then maps a key to a block number and that
// number to a byte range. Parsing checks a block's own form, while the range methods check the
// stored offsets against the file size, so a caller needs both before reading. DataIndex builds
// into buffer_ but searches separate parsed tables, so added entries cannot be searched until
// their bytes are parsed.
inline bool HasMagic(const char* data, size_t size, const char* magic) {
  return size >= static_cast<size_t>(BlockInfo::kMagicSize) &&
         memcmp(data, magic, BlockInfo::kMagicSize) == 0;
}

}  // namespace

// ------------------------------------------------------------ BlockInfo

const char BlockInfo::kDataBlockMagic[] = "DATABLK*";
const char BlockInfo::kIndexBlockMagic[] = "IDXBLK)+";
const char BlockInfo::kMetaBlockMagic[] = "METABLKc";
const char BlockInfo::kTrailerBlockMagic[] = "TRABLK\"$";

BlockInfo::Type BlockInfo::GetBlockType(const std::string& bytes) {
  // The order must match the values of Type, because the position of the matching magic is cast to
  // the enum: position 1, kIndexBlockMagic, becomes kIndex.
  const char* magics[] = {kDataBlockMagic, kIndexBlockMagic, kMetaBlockMagic,
                          kTrailerBlockMagic};
  for (int i = 0; i < 4; ++i) {
    if (HasMagic(bytes.data(), bytes.size(), magics[i])) {
      return static_cast<Type>(i);
    }
  }
  return kUnknown;
}

// ---------------------------------------------------------- FileTrailer

FileTrailer::FileTrailer()
    : file_info_offset_(-1),
      data_index_offset_(-1),
      data_index_count_(0),
      meta_index_offset_(0),
      meta_index_count_(0),
      total_uncompressed_bytes_(0),
      entry_count_(0),
      compression_codec_(Compression_Codec::kUnCompress),
      version_(kCurrentVersion) {}

FileTrailer::~FileTrailer() {}

// The magic and the fields are packed without padding: 8 + 8 + 8 + 4 + 8 + 4 + 8 + 4 + 4 + 4 = 60
// bytes, which must stay equal to TrailerSize(). Parse reads in the same order, so a field moved
// here has to move there too.
std::string FileTrailer::ToString() const {
  std::string out;
  out.reserve(TrailerSize());
  out.append(BlockInfo::kTrailerBlockMagic, BlockInfo::kMagicSize);
  AppendInt64(file_info_offset_, &out);
  AppendInt64(data_index_offset_, &out);
  AppendInt32(data_index_count_, &out);
  AppendInt64(meta_index_offset_, &out);
  AppendInt32(meta_index_count_, &out);
  AppendInt64(total_uncompressed_bytes_, &out);
  AppendInt32(entry_count_, &out);
  AppendInt32(compression_codec_, &out);
  AppendInt32(version_, &out);
  return out;
}

file::Status FileTrailer::Parse(const base::StringPiece& bytes) {
  // The exact size is what permits the unchecked ReadInt32 and ReadInt64 calls below. This test
  // and the magic test come before the first assignment, so a refused trailer leaves the fields as
  // they were.
  if (bytes.size() != static_cast<size_t>(TrailerSize())) {
    return Status::Corruption("trailer: " + std::to_string(bytes.size()) +
                              " bytes, " + std::to_string(TrailerSize()) +
                              " expected");
  }
  if (!HasMagic(bytes.data(), bytes.size(), BlockInfo::kTrailerBlockMagic)) {
    return Status::Corruption("trailer: bad magic (not a table file)");
  }
  const char* p = bytes.data() + BlockInfo::kMagicSize;
  file_info_offset_ = ReadInt64(&p);
  data_index_offset_ = ReadInt64(&p);
  data_index_count_ = ReadInt32(&p);
  meta_index_offset_ = ReadInt64(&p);
  meta_index_count_ = ReadInt32(&p);
  total_uncompressed_bytes_ = ReadInt64(&p);
  entry_count_ = ReadInt32(&p);
  compression_codec_ = ReadInt32(&p);
  version_ = ReadInt32(&p);
  VLOG(6) << "trailer size: " << bytes.size()
          << ", file info offset: " << file_info_offset_
          << ", data index offset: " << data_index_offset_
          << ", data index count: " << data_index_count_
          << ", meta index offset: " << meta_index_offset_
          << ", meta index count: " << meta_index_count_
          << ", total uncompressed bytes: " << total_uncompressed_bytes_
          << ", entry count: " << entry_count_
          << ", compression codec: " << compression_codec_
          << ", version: " << version_;
  return Status::OK();
}

namespace {

// `to - from`, saturated to the int64 range: offsets from a damaged file
// may lie so far apart that the plain difference overflows.
int64 SaturatedDistance(int64 from, int64 to) {
  int64 distance;
  // Overflow needs operands of opposite sign, so comparing them gives the direction. From -1 to
  // the int64 maximum yields the maximum, where a wrapped result would be negative and pass for a
  // reversed range.
  if (!__builtin_sub_overflow(to, from, &distance)) return distance;
  return to > from ? std::numeric_limits<int64>::max()
                   : std::numeric_limits<int64>::min();
}

// Corruption unless [offset, offset + length) lies inside a file of
// `file_size` bytes; `part` names the range. `end` is where the range was
// to end, for the reason of a reversed range.
file::Status CheckPartRange(const char* part, int64 offset, int64 length,
                            int64 end, int64 file_size) {
  if (length < 0) {
    return file::Status::Corruption(std::string(part) + ": offset " +
                                    std::to_string(offset) + " after its end " +
                                    std::to_string(end));
  }
  // Once offset is known to lie in 0..file_size, the subtraction cannot overflow, whereas offset +
  // length could. In a file of 100 bytes, offset 90 with length 10 passes and length 11 fails;
  // offset 100 with length 0 passes as an empty range.
  if (offset < 0 || offset > file_size || length > file_size - offset) {
    return file::Status::Corruption(
        std::string(part) + ": range outside the file (" +
        std::to_string(length) + " bytes at offset " + std::to_string(offset) +
        ", file of " + std::to_string(file_size) + " bytes)");
  }
  return file::Status::OK();
}

}  // namespace

file::Status FileTrailer::CheckCodec() const {
  const int codec = compression_codec_;
  // The range is half open: kLzo is accepted and kUnknown is not. Parse takes any number, so a
  // caller has to ask here before relying on the codec.
  if (codec >= Compression_Codec::kLzo && codec < Compression_Codec::kUnknown) {
    return Status::OK();
  }
  return Status::Corruption("trailer: unsupported codec number " +
                            std::to_string(codec));
}

// Static because it needs no parsed trailer: it can be asked before the trailer's position,
// file_size - TrailerSize(), is computed, which would be negative for a shorter file.
file::Status FileTrailer::CheckFileSize(int64 file_size) {
  if (file_size >= TrailerSize()) return Status::OK();
  return Status::Corruption("trailer: file of " + std::to_string(file_size) +
                            " bytes, too short for the " +
                            std::to_string(TrailerSize()) + "-byte trailer");
}

file::Status FileTrailer::FileInfoRange(int64 file_size, int64* offset,
                                        int64* length) const {
  *offset = file_info_offset_;
  *length = SaturatedDistance(file_info_offset_, data_index_offset_);
  // No length is stored for the file info; it ends where the data index starts. The -1 offsets set
  // by the constructor give length 0, yet are refused here because the offset is negative.
  return CheckPartRange("file info", *offset, *length, data_index_offset_,
                        file_size);
}

file::Status FileTrailer::DataIndexRange(int64 file_size, int64* offset,
                                         int64* length) const {
  // Zero or a negative meta-index offset counts as no meta index. In a file of 1000 bytes with the
  // data index at 900, the end is then 1000 - 60 = 940 and the length 40.
  const int64 end =
      meta_index_offset_ > 0 ? meta_index_offset_ : file_size - TrailerSize();
  *offset = data_index_offset_;
  *length = SaturatedDistance(data_index_offset_, end);
  return CheckPartRange("data index", *offset, *length, end, file_size);
}

bool FileTrailer::FromString(const std::string& bytes) {
  if (Parse(bytes).ok()) return true;
  // Parse fails for a wrong size or a wrong magic and nothing else, so testing the size again is
  // enough to choose the log line.
  if (bytes.size() != static_cast<size_t>(TrailerSize())) {
    LOG(ERROR) << "error size: " << bytes.size();
  } else {
    LOG(ERROR) << "invalid block magic.";
  }
  return false;
}

// ------------------------------------------------------------- FileInfo

const char FileInfo::RESERVED_PREFIX[] = "hfile.";
// RESERVED_PREFIX is a constant array and is ready before any dynamic initialisation, but these
// strings are built at start-up. Static initialisers in other source files must not rely on them,
// since the order between files is not defined.
const std::string FileInfo::AVG_KEY_LEN =
    std::string(FileInfo::RESERVED_PREFIX) + "AVG_KEY_LEN";
const std::string FileInfo::AVG_VALUE_LEN =
    std::string(FileInfo::RESERVED_PREFIX) + "AVG_VALUE_LEN";
const std::string FileInfo::COMPARATOR =
    std::string(FileInfo::RESERVED_PREFIX) + "COMPARATOR";
const std::string FileInfo::LASTKEY =
    std::string(FileInfo::RESERVED_PREFIX) + "LASTKEY";
const char FileInfo::kDefaultComparator[] =
    "com.quorvel.util.Bytes$ByteArrayComparator";

namespace {

// Appends one serialised file-info item.
void AppendInfoItem(const base::StringPiece& key,
                    const base::StringPiece& value, std::string* out) {
  // An item is key length, key, one marker byte, value length, value. For the key
  // "hfile.AVG_KEY_LEN" (17 bytes) with its 4-byte value that makes 1 + 17 + 1 + 1 + 4 = 24 bytes.
  Block::AppendVint(static_cast<int32>(key.size()), out);
  out->append(key.data(), key.size());
  out->push_back('\x01');
  Block::AppendVint(static_cast<int32>(value.size()), out);
  out->append(value.data(), value.size());
}

// Reads a vint length and that many bytes; false when they do not fit or
// the length is negative.
bool GetLengthPrefixed(const char** cursor, const char* limit,
                       base::StringPiece* bytes) {
  const char* p = *cursor;
  int32 length;
  // Comparing the length with the bytes left avoids forming a pointer past the limit. The cursor
  // moves only on success, and the result is a view into the input, so it lasts no longer than
  // those bytes.
  if (!Block::GetVint(&p, limit, &length) || length < 0 || limit - p < length) {
    return false;
  }
  *bytes = base::StringPiece(p, length);
  *cursor = p + length;
  return true;
}

}  // namespace

FileInfo::FileInfo()
    : item_num_(4),
      avg_key_len_(0),
      avg_value_len_(0),
      comparator_(kDefaultComparator) {}

FileInfo::~FileInfo() {}

// The item is serialised at once and does not enter meta_items. Keys are not compared, so adding
// the same key twice writes two items.
void FileInfo::AddItem(const std::string& key, const std::string& value) {
  AppendInfoItem(key, value, &buffer_);
  ++item_num_;
}

std::string FileInfo::ToString() const {
  std::string out;
  // The count starts at 4 for the reserved items written below and AddItem raises it, so two user
  // items give 6. A value given to set_item_num is written as it stands.
  AppendInt32(item_num_, &out);
  const std::string avg_key = WriteInt32(avg_key_len_);
  const std::string avg_value = WriteInt32(avg_value_len_);
  AppendInfoItem(AVG_KEY_LEN, avg_key, &out);
  AppendInfoItem(AVG_VALUE_LEN, avg_value, &out);
  AppendInfoItem(COMPARATOR, comparator_, &out);
  AppendInfoItem(LASTKEY, last_key_, &out);
  out.append(buffer_);
  return out;
}

namespace {

// Corruption naming file-info item `number` (and its key, once known).
file::Status ItemFailure(int number, const base::StringPiece& key,
                         const std::string& what) {
  std::string reason = "file info item " + std::to_string(number);
  // The key is still empty when its own length or bytes could not be read, and then the item
  // number alone identifies the item.
  if (!key.empty()) reason += " (" + key.as_string() + ")";
  return file::Status::Corruption(reason + ": " + what);
}

}  // namespace

file::Status FileInfo::ParseItem(int number, const char** cursor,
                                 const char* limit) {
  // Work on a copy, so that the caller's cursor moves only after the whole item has been accepted.
  const char* p = *cursor;
  base::StringPiece key;
  if (!GetLengthPrefixed(&p, limit, &key)) {
    return ItemFailure(number, key, "key runs past the end of the block");
  }
  if (p >= limit) return ItemFailure(number, key, "marker byte missing");
  ++p;  // The marker byte, not tested.
  base::StringPiece value;
  if (!GetLengthPrefixed(&p, limit, &value)) {
    return ItemFailure(number, key, "value runs past the end of the block");
  }
  if (key == AVG_KEY_LEN || key == AVG_VALUE_LEN) {
    // Writers store four bytes; any other stated length is damage.
    if (value.size() != 4) {
      return ItemFailure(
          number, key,
          "value of " + std::to_string(value.size()) + " bytes, 4 expected");
    }
    // DecodeFixed32 has no bounds check and relies on the size test above.
    const int32 v = static_cast<int32>(DecodeFixed32(value.data()));
    (key == AVG_KEY_LEN ? avg_key_len_ : avg_value_len_) = v;
    VLOG(7) << key << ": " << v;
  } else if (key == COMPARATOR) {
    comparator_ = value.as_string();
    VLOG(7) << "comparator: " << comparator_;
  } else if (key == LASTKEY) {
    last_key_ = value.as_string();
    VLOG(7) << "last key: " << last_key_;
  } else {
    meta_items.emplace_back(key.as_string(), value.as_string());
  }
  *cursor = p;
  return Status::OK();
}

file::Status FileInfo::Parse(const base::StringPiece& bytes) {
  const char* p = bytes.data();
  const char* limit = p + bytes.size();
  if (!GetInt32(&p, limit, &item_num_)) {
    return Status::Corruption("file info: " + std::to_string(bytes.size()) +
                              " bytes, too short for the item count");
  }
  // The stored count does not bound this loop; items are read until the bytes run out. An accepted
  // item takes at least 3 bytes, two lengths and the marker, so each pass moves forward and the
  // loop ends.
  for (int number = 0; p < limit; ++number) {
    const Status s = ParseItem(number, &p, limit);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

bool FileInfo::FromString(const std::string& bytes) {
  return Parse(bytes).ok();
}

// ------------------------------------------------------------ DataIndex

DataIndex::DataIndex() : last_offset_(0) {}

DataIndex::~DataIndex() {}

void DataIndex::AddDataBlockInfo(int compress_data_size,
                                 int uncompress_data_size,
                                 const std::string& first_key) {
  // The casts select the 64-bit overload; with plain int arguments this call would resolve to this
  // same method and recurse.
  AddDataBlockInfo(static_cast<int64>(compress_data_size),
                   static_cast<int64>(uncompress_data_size),
                   base::StringPiece(first_key));
}

void DataIndex::AddDataBlockInfo(int64 compress_data_size,
                                 int64 uncompress_data_size,
                                 const base::StringPiece& first_key) {
  // The magic waits for the first block, so that an index without blocks serialises to nothing at
  // all.
  if (buffer_.empty()) {
    buffer_.append(BlockInfo::kIndexBlockMagic, BlockInfo::kMagicSize);
  }
  // The offset is the sum of the stored sizes added before, so blocks must be added in file order,
  // starting at offset 0 with no gaps. Sizes 100 and 50 give entries at 0 and 100 and leave
  // last_offset_ at 150.
  AppendInt64(last_offset_, &buffer_);
  AppendInt32(static_cast<int32>(uncompress_data_size), &buffer_);
  AppendVint(static_cast<int32>(first_key.size()), &buffer_);
  buffer_.append(first_key.data(), first_key.size());
  last_offset_ += compress_data_size;
}

std::string DataIndex::ToString() const { return buffer_; }

// Hands out a view of buffer_ instead of a copy; the next AddDataBlockInfo may move the buffer and
// invalidate it.
bool DataIndex::Serialize(std::string* /*scratch*/, base::StringPiece* bytes) {
  *bytes = base::StringPiece(buffer_);
  return true;
}

file::Status DataIndex::Parse(const base::StringPiece& bytes) {
  if (!HasMagic(bytes.data(), bytes.size(), BlockInfo::kIndexBlockMagic)) {
    return Status::Corruption(
        bytes.size() < static_cast<size_t>(BlockInfo::kMagicSize)
            ? "data index: " + std::to_string(bytes.size()) +
                  " bytes, too short for the magic"
            : std::string("data index: bad magic"));
  }
  // Clearing waits until the magic has matched, so bytes with a wrong magic leave the earlier
  // entries in place. The magic alone is a valid index with no entries.
  block_info_.clear();
  keys_.clear();
  // The leading 0 lets entry i span key_ends_[i] to key_ends_[i + 1] without a special case for
  // the first. Keys "ab" and "cde" give keys_ "abcde" and key_ends_ 0, 2, 5.
  key_ends_.assign(1, 0);
  const char* p = bytes.data() + BlockInfo::kMagicSize;
  const char* limit = bytes.data() + bytes.size();
  while (p < limit) {
    DataBlockInfo info;
    base::StringPiece key;
    if (!GetInt64(&p, limit, &info.offset_) ||
        !GetInt32(&p, limit, &info.data_size_) ||
        !GetLengthPrefixed(&p, limit, &key)) {
      return Status::Corruption("data index entry " +
                                std::to_string(block_info_.size()) +
                                ": runs past the end of the index");
    }
    info.key_ = key.as_string();
    block_info_.push_back(std::move(info));
    keys_.append(key.data(), key.size());
    key_ends_.push_back(keys_.size());
  }
  // Must follow the loop: SearchKey returns views into keys_, which may move while keys are still
  // being appended.
  BuildSearchWords();
  return Status::OK();
}

void DataIndex::BuildSearchWords() {
  words_.clear();
  shared_prefix_.clear();
  const int n = GetBlockSize();
  // One key less than its predecessor leaves words_ empty, which sends searches to
  // BisectFirstKeys. Equal neighbours count as in order.
  for (int i = 1; i < n; ++i) {
    if (KeyLess(SearchKey(i), SearchKey(i - 1))) return;
  }
  if (n == 0) return;
  // Keys in order share what the first and the last share.
  const base::StringPiece first = SearchKey(0);
  // For first keys "row10", "row15" and "row27" the prefix is "row", and the words start at "10",
  // "15" and "27". Leaving the prefix out makes the 8 bytes of a word tell more keys apart.
  shared_prefix_.assign(first.data(), SharedPrefix(first, SearchKey(n - 1)));
  words_.reserve(n);
  for (int i = 0; i < n; ++i) {
    words_.push_back(KeyWord(SearchKey(i), shared_prefix_.size()));
  }
}

bool DataIndex::FromString(const std::string& bytes) {
  if (Parse(bytes).ok()) return true;
  if (!HasMagic(bytes.data(), bytes.size(), BlockInfo::kIndexBlockMagic)) {
    LOG(ERROR) << "invalid data index header";
  } else {
    // Where the entry would have ended: at least past the limit.
    const char* limit = bytes.data() + bytes.size();
    LOG(ERROR) << "incomplete file, "
               << PositionText(reinterpret_cast<uintptr_t>(limit) + 1, limit);
  }
  return false;
}

file::Status DataIndex::StoredRange(int index, int64 data_end, int64 file_size,
                                    int64* offset, int64* length) const {
  const int count = static_cast<int>(block_info_.size());
  CHECK(index >= 0 && index < count) << "invalid block_id: " << index;
  *offset = block_info_[index].offset_;
  // An entry stores no length, so the next offset ends it. With offsets 0 and 100 and data_end
  // 150, entry 1 is 50 bytes at offset 100.
  const int64 end =
      index + 1 < count ? block_info_[index + 1].offset_ : data_end;
  *length = SaturatedDistance(*offset, end);
  // The offset tests come before the subtraction so that it cannot overflow. The outputs are
  // already set here, on failure as well.
  if (*offset >= 0 && *length >= 0 && *offset <= file_size &&
      *length <= file_size - *offset) {
    return Status::OK();
  }
  std::string what;
  // The cases run in this order so that the later two can take the offset to be inside the file.
  if (*offset < 0 || *offset > file_size) {
    what = "offset " + std::to_string(*offset) + " outside the " +
           std::to_string(file_size) + " bytes of the file";
  } else if (*length < 0) {
    what = "it ends at " + std::to_string(end) + ", before its offset " +
           std::to_string(*offset);
  } else {
    what = std::to_string(*length) + " bytes at offset " +
           std::to_string(*offset) + " run past the end of the file (" +
           std::to_string(file_size) + " bytes)";
  }
  return Status::Corruption("data index entry " + std::to_string(index) +
                            ": block range outside the file: " + what);
}

int64 DataIndex::GetOffset(size_t index) const {
  // The index is unsigned, so a negative int passed by a caller becomes a huge value and fails
  // this CHECK too.
  CHECK(index < block_info_.size());
  return block_info_[index].offset_;
}

int32 DataIndex::GetDataSize(size_t index) const {
  CHECK(index < block_info_.size());
  return block_info_[index].data_size_;
}

const std::string& DataIndex::GetKey(size_t index) const {
  CHECK(index < block_info_.size());
  return block_info_[index].key_;
}

int DataIndex::FindMinimalBlock(const base::StringPiece& key) const {
  if (block_info_.empty()) return 0;
  // The same block either way; the whole-key bisection logs its steps.
  if (words_.empty() || VLOG_IS_ON(6)) return BisectFirstKeys(key);
  // With first keys "b", "d" and "f", key "e" has lower bound 2 and gives block 1. Key "d" gives
  // block 0, not 1, because entries equal to it could already end the block before. Key "a" would
  // give -1, which is raised to 0.
  return std::max(0, LowerBoundByWords(key) - 1);
}

int DataIndex::LowerBoundByWords(const base::StringPiece& key) const {
  // A key without the shared prefix lies before or after every first key.
  uint64 word = 0;
  // A zero place means that the key has the shared prefix and that word is filled in; otherwise
  // the answer is one end of the index and no entry is compared.
  const int place = PlaceAndWord(key, shared_prefix_, &word);
  if (place != 0) return place < 0 ? 0 : static_cast<int>(block_info_.size());
  // Entries whose word is below the key's are less than the key, those
  // above greater; whole keys decide among equal words.
  auto lo = std::lower_bound(words_.begin(), words_.end(), word);
  auto hi = std::upper_bound(lo, words_.end(), word);
  int begin = static_cast<int>(lo - words_.begin());
  int end = static_cast<int>(hi - words_.begin());
  // For words 5, 7, 7, 7, 9 and a key with word 7, only entries 1 to 3 are compared as whole keys.
  // If no word matches, begin equals end already and is the answer.
  while (begin < end) {
    const int mid = begin + (end - begin) / 2;
    if (KeyLess(SearchKey(mid), key)) {
      begin = mid + 1;
    } else {
      end = mid;
    }
  }
  return begin;
}

// Needs at least one entry, which FindMinimalBlock ensures, because the test after the loop reads
// SearchKey(mid) even if the loop never ran.
int DataIndex::BisectFirstKeys(const base::StringPiece& key) const {
  int begin = 0;
  int end = static_cast<int>(block_info_.size()) - 1;
  int mid = 0;
  while (end >= begin) {
    mid = (begin + end) / 2;
    VLOG(6) << "begin: " << begin << "; mid: " << mid << "; end: " << end;
    if (KeyLess(SearchKey(mid), key)) {
      begin = mid + 1;
    } else {
      end = mid - 1;
    }
  }
  // The last probe is either the wanted block or the one after it. For "e" among "b", "d", "f" the
  // probes are 1 and then 2; "f" is not less than "e", so the result steps back to 1. At 0 there
  // is no earlier block to take.
  if (!KeyLess(SearchKey(mid), key) && mid > 0) --mid;
  return mid;
}

}  // namespace sstable
}  // namespace file
