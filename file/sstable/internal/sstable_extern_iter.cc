// Iteration in batches for the extended C interface (sstable_c_ext.h): one
// call moves many entries into one caller-owned array, so a foreign caller
// pays one call per batch instead of several per entry.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/merged_sstable.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "batch offsets are written as native little-endian uint64");

using file::sstable::cext::Bytes;
using file::sstable::cext::Fail;
using file::sstable::cext::SetErrorText;

namespace {

// A malloc'ed array that grows by doubling. Every size is checked: a size
// that does not fit in size_t, or memory that cannot be had, makes Reserve
// false and leaves the array as it was.
class GrowingArray {
 public:
  GrowingArray() : data_(nullptr), capacity_(0) {}
  ~GrowingArray() { free(data_); }

  // Room for `needed` bytes in all.
  bool Reserve(size_t needed) {
    if (needed <= capacity_) return true;
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity < needed) {
      if (__builtin_mul_overflow(capacity, 2, &capacity)) capacity = needed;
    }
    char* data = static_cast<char*>(realloc(data_, capacity));
    if (data == nullptr) return false;
    data_ = data;
    capacity_ = capacity;
    return true;
  }
  char* data() const { return data_; }
  // Hands the array to the caller.
  char* Release() {
    char* data = data_;
    data_ = nullptr;
    capacity_ = 0;
    return data;
  }

 private:
  char* data_;
  size_t capacity_;

  DISALLOW_COPY_AND_ASSIGN(GrowingArray);
};

// Fills one batch: offset slots first, then the item bytes. Offsets count
// from the array start, so unused slots are a harmless gap. The slots are
// sized for at most `max_items` items (at most kFirstSlots at first) and
// grow with the batch, moving the bytes behind them.
class BatchWriter {
 public:
  explicit BatchWriter(size_t max_items)
      : max_slots_(max_items == SIZE_MAX ? SIZE_MAX : max_items + 1),
        header_(0),
        size_(0),
        items_(0) {}

  // Adds the `n` items of one entry, all or none: false when they cannot
  // be held.
  bool Add(const base::StringPiece* items, size_t n) {
    size_t bytes = 0, slots = 0;
    for (size_t i = 0; i < n; ++i) {
      if (__builtin_add_overflow(bytes, items[i].size(), &bytes)) return false;
    }
    if (__builtin_add_overflow(items_, n + 1, &slots) || !ReserveSlots(slots) ||
        __builtin_add_overflow(size_, bytes, &bytes) ||
        !array_.Reserve(bytes)) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) Append(items[i]);
    return true;
  }
  size_t bytes() const { return size_ - header_; }
  size_t items() const { return items_; }
  // Hands the array to the caller (null when nothing was added).
  char* Release() { return array_.Release(); }

 private:
  static const size_t kFirstSlots = 16384;

  uint64_t* Offsets() const {
    return reinterpret_cast<uint64_t*>(array_.data());
  }

  // At least `slots` offset slots in front of the bytes.
  bool ReserveSlots(size_t slots) {
    if (slots <= header_ / sizeof(uint64_t)) return true;
    size_t want = header_ == 0 ? kFirstSlots : header_ / sizeof(uint64_t) * 2;
    want = std::max(slots, std::min(want, max_slots_));
    size_t header, size;
    if (__builtin_mul_overflow(want, sizeof(uint64_t), &header) ||
        __builtin_add_overflow(size_, header - header_, &size) ||
        !array_.Reserve(size)) {
      return false;
    }
    MoveBytes(header);
    return true;
  }
  // Moves the item bytes behind a header of `header` bytes.
  void MoveBytes(size_t header) {
    const size_t shift = header - header_;
    char* data = array_.data();
    memmove(data + header, data + header_, size_ - header_);
    if (header_ == 0) Offsets()[0] = 0;
    for (size_t i = 0; i <= items_; ++i) Offsets()[i] += shift;
    header_ = header;
    size_ += shift;
  }
  void Append(const base::StringPiece& item) {
    if (!item.empty()) memcpy(array_.data() + size_, item.data(), item.size());
    size_ += item.size();
    Offsets()[++items_] = size_;
  }

  const size_t max_slots_;
  GrowingArray array_;
  size_t header_;  // bytes of offset slots
  size_t size_;    // bytes in use, header included
  size_t items_;

  DISALLOW_COPY_AND_ASSIGN(BatchWriter);
};

enum Placement { kEmit, kSkip, kStop };

// Where the current key stands against the iterator's bounds.
Placement Place(const sst_iterator_t& it, const base::StringPiece& key) {
  const bool above = it.has_upper && !(key < base::StringPiece(it.upper));
  if (!it.reverse) return above ? kStop : kEmit;
  if (above) return kSkip;
  return key < base::StringPiece(it.lower) ? kStop : kEmit;
}

// Records a failed walk once, as soon as the iterator reports the failure
// (whether or not it also says it is done); true when the walk has failed.
bool CheckFailed(sst_iterator_t* it) {
  if (it->error.empty() && !it->it->status().ok()) {
    it->error = it->it->status().message();
    it->error_code = file::sstable::cext::CodeOf(it->it->status());
  }
  return !it->error.empty();
}

}  // namespace

extern "C" {

sst_iterator_t* sst_iter_create(const sst_table_t* table, bool reverse,
                                const char* lower, size_t lower_length,
                                const char* upper, size_t upper_length,
                                char** errptr) {
  if (table == nullptr || table->table == nullptr) {
    Fail(errptr, "null table handle");
    return nullptr;
  }
  if (!file::sstable::cext::BytesOk(lower, lower_length)) {
    Fail(errptr, "null lower bound with a length");
    return nullptr;
  }
  sst_iterator_t* it = new sst_iterator_t;
  it->table = table->table;
  it->reverse = reverse;
  it->lower = Bytes(lower, lower_length).as_string();
  it->has_upper = upper != nullptr;
  if (it->has_upper) it->upper.assign(upper, upper_length);
  // Over a key-range set, the walk opens only the shards the range meets.
  it->it.reset(file::MergedSSTable::NewRangeWalk(
      *it->table, it->lower, it->upper, it->has_upper, reverse));
  return it;
}

void sst_iter_destroy(sst_iterator_t* iterator) { delete iterator; }

}  // extern "C"

namespace {

// Entries a batch may hold: `max_entries`, and no more than `max_bytes`
// (at least one), so that a walk of empty items is bounded by max_bytes as
// well; an entry with any byte in it reaches that bound by its bytes alone.
size_t EntryLimit(size_t max_entries, size_t max_bytes) {
  return std::min(max_entries, std::max<size_t>(max_bytes, 1));
}

// Moves entries from the iterator into `batch` until a limit, a bound or the
// end of the walk. False when the first entry cannot be held (it stays for the
// next call); a later one that cannot be held ends the batch before it.
template <typename Writer>
bool FillBatch(sst_iterator_t* iterator, int what, size_t max_entries,
               size_t max_bytes, Writer* batch, size_t* count) {
  file::SSTable::Iterator* it = iterator->it.get();
  const size_t limit = EntryLimit(max_entries, max_bytes);
  base::StringPiece items[2];
  // A failed walk gives nothing after the failure.
  while (!iterator->finished && !it->done() && it->status().ok() &&
         *count < limit && (*count == 0 || batch->bytes() < max_bytes)) {
    const Placement placement = Place(*iterator, it->key_piece());
    if (placement == kStop) {
      iterator->finished = true;
      break;
    }
    if (placement == kEmit) {
      size_t n = 0;
      if (what & SST_KEYS) items[n++] = it->key_piece();
      if (what & SST_VALUES) items[n++] = it->value_piece();
      if (!batch->Add(items, n)) return *count > 0;
      ++*count;
    }
    it->Next();
  }
  return true;
}

template <typename Writer>
char* NextBatch(sst_iterator_t* iterator, int what, size_t max_entries,
                size_t max_bytes, Writer* batch, size_t* count,
                std::string* reason) {
  if (!FillBatch(iterator, what, max_entries, max_bytes, batch, count)) {
    *reason = "the next entry does not fit in memory as a batch";
    return nullptr;
  }
  return *count == 0 ? nullptr : batch->Release();
}

}  // namespace

extern "C" {

char* sst_iter_next_batch(sst_iterator_t* iterator, int what,
                          size_t max_entries, size_t max_bytes, size_t* count,
                          char** errptr) {
  if (count == nullptr) {
    Fail(errptr, "null count out-parameter");
    return nullptr;
  }
  *count = 0;
  if (iterator == nullptr) {
    Fail(errptr, "null iterator handle");
    return nullptr;
  }
  if (what < SST_KEYS || what > SST_ENTRIES || max_entries == 0) {
    Fail(errptr, "bad batch request");
    return nullptr;
  }
  const size_t per_entry = (what & SST_ENTRIES) == SST_ENTRIES ? 2 : 1;
  std::string reason;
  size_t max_items;
  if (__builtin_mul_overflow(EntryLimit(max_entries, max_bytes), per_entry,
                             &max_items)) {
    max_items = SIZE_MAX;
  }
  BatchWriter batch(max_items);
  char* result =
      NextBatch(iterator, what, max_entries, max_bytes, &batch, count, &reason);
  if (!reason.empty()) {
    Fail(errptr, reason, SST_IO_ERROR);
  } else if (CheckFailed(iterator)) {
    Fail(errptr, iterator->error, iterator->error_code);
  }
  return result;
}

bool sst_iter_status(const sst_iterator_t* iterator, char** errptr) {
  if (iterator == nullptr) {
    SetErrorText(errptr, "null iterator handle");
    return false;
  }
  if (iterator->error.empty() && iterator->it->status().ok()) return true;
  SetErrorText(errptr,
               iterator->error.empty() ? iterator->it->status().message()
                                       : iterator->error,
               iterator->error.empty()
                   ? file::sstable::cext::CodeOf(iterator->it->status())
                   : iterator->error_code);
  return false;
}

char* sst_metadata_all(const sst_table_t* table, size_t* count, char** errptr) {
  if (count == nullptr) {
    SetErrorText(errptr, "null count out-parameter");
    return nullptr;
  }
  *count = 0;
  if (table == nullptr || table->table == nullptr) {
    SetErrorText(errptr, "null table handle");
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> items;
  class Collect : public file::SSTable::MetaDataCallback {
   public:
    explicit Collect(std::vector<std::pair<std::string, std::string>>* out)
        : out_(out) {}
    bool Call(const std::string& key, const std::string& value) override {
      out_->emplace_back(key, value);
      return true;
    }

   private:
    std::vector<std::pair<std::string, std::string>>* out_;
  } collect(&items);
  table->table->IterMetaData(&collect);
  size_t max_items;
  if (__builtin_mul_overflow(items.size(), 2, &max_items)) max_items = SIZE_MAX;
  BatchWriter batch(max_items);
  if (items.empty()) batch.Add(nullptr, 0);  // the one offset of no item
  for (const auto& item : items) {
    const base::StringPiece pair[2] = {item.first, item.second};
    if (!batch.Add(pair, 2)) {
      SetErrorText(errptr, "the metadata does not fit in memory as a batch",
                   SST_IO_ERROR);
      return nullptr;
    }
  }
  *count = items.size();
  return batch.Release();
}

}  // extern "C"
