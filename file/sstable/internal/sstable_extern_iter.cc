// Iteration in batches for the extended C interface (sstable_c_ext.h): one
// call moves many entries into one caller-owned array, so a foreign caller
// pays one call per batch instead of several per entry.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "file/sstable/internal/sstable_extern_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "batch offsets are written as native little-endian uint64");

using file::sstable::cext::Bytes;
using file::sstable::cext::CallScope;
using file::sstable::cext::SetErrorText;

namespace {

// A new malloc'ed array of `capacity` bytes; ends the process when memory
// is exhausted.
char* MallocOrDie(size_t capacity) {
  char* data = static_cast<char*>(malloc(capacity));
  CHECK(data != nullptr) << "out of memory for a batch";
  return data;
}

// Grows the malloc'ed array *data of *capacity bytes by doubling until it
// holds `needed` bytes; ends the process when memory is exhausted.
void GrowTo(size_t needed, size_t* capacity, char** data) {
  if (needed <= *capacity) return;
  while (*capacity < needed) *capacity *= 2;
  *data = static_cast<char*>(realloc(*data, *capacity));
  CHECK(*data != nullptr) << "out of memory for a batch";
}

// Fills one malloc'ed batch: room for the offsets of up to `max_items`
// items first, then the item bytes. Offsets count from the array start, so
// unused offset slots are a harmless gap and a realloc moves nothing.
class BatchWriter {
 public:
  explicit BatchWriter(size_t max_items)
      : header_((max_items + 1) * sizeof(uint64_t)),
        capacity_(header_ + 4096),
        size_(header_),
        items_(0),
        data_(MallocOrDie(capacity_)) {
    Offsets()[0] = size_;
  }
  ~BatchWriter() { free(data_); }

  void Add(const base::StringPiece& item) {
    GrowTo(size_ + item.size(), &capacity_, &data_);
    if (!item.empty()) memcpy(data_ + size_, item.data(), item.size());
    size_ += item.size();
    Offsets()[++items_] = size_;
  }
  size_t bytes() const { return size_ - header_; }
  size_t items() const { return items_; }
  // Hands the array to the caller.
  char* Release() {
    char* data = data_;
    data_ = nullptr;
    return data;
  }

 private:
  uint64_t* Offsets() { return reinterpret_cast<uint64_t*>(data_); }

  const size_t header_;
  size_t capacity_;
  size_t size_;
  size_t items_;
  char* data_;

  DISALLOW_COPY_AND_ASSIGN(BatchWriter);
};

// Fills one malloc'ed batch in the pickled layout: a uint64 byte count,
// then a protocol-3 pickle of a list of tuples (pairs) or of bytes.
class PickleWriter {
 public:
  explicit PickleWriter(bool pairs)
      : pairs_(pairs),
        capacity_(1 << 16),
        size_(sizeof(uint64_t)),
        items_(0),
        data_(MallocOrDie(capacity_)) {
    Put("\x80\x03](", 4);  // PROTO 3, EMPTY_LIST, MARK
  }
  ~PickleWriter() { free(data_); }

  void Add(const base::StringPiece& item) {
    Reserve(item.size() + 8);
    if (item.size() < 256) {  // SHORT_BINBYTES
      data_[size_++] = 'C';
      data_[size_++] = static_cast<char>(item.size());
    } else {  // BINBYTES, 4-byte little-endian length
      const uint32_t n = static_cast<uint32_t>(item.size());
      data_[size_++] = 'B';
      memcpy(data_ + size_, &n, 4);
      size_ += 4;
    }
    if (!item.empty()) memcpy(data_ + size_, item.data(), item.size());
    size_ += item.size();
    if (pairs_ && (++items_ % 2) == 0) data_[size_++] = '\x86';  // TUPLE2
    if (!pairs_) ++items_;
  }
  size_t bytes() const { return size_; }
  size_t items() const { return items_; }
  char* Release() {
    Put("e.", 2);  // APPENDS, STOP
    const uint64_t n = size_ - sizeof(uint64_t);
    memcpy(data_, &n, sizeof(n));
    char* data = data_;
    data_ = nullptr;
    return data;
  }

 private:
  void Put(const char* bytes, size_t n) {
    Reserve(n);
    memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // Room for `more` bytes and the two closing opcodes.
  void Reserve(size_t more) { GrowTo(size_ + more + 2, &capacity_, &data_); }

  const bool pairs_;
  size_t capacity_;
  size_t size_;
  size_t items_;
  char* data_;

  DISALLOW_COPY_AND_ASSIGN(PickleWriter);
};

enum Placement { kEmit, kSkip, kStop };

// Where the current key stands against the iterator's bounds.
Placement Place(const sst_iterator_t& it, const base::StringPiece& key) {
  const bool above = it.has_upper && !(key < base::StringPiece(it.upper));
  if (!it.reverse) return above ? kStop : kEmit;
  if (above) return kSkip;
  return key < base::StringPiece(it.lower) ? kStop : kEmit;
}

// Records a failed walk once; true when the walk has failed.
bool CheckFailed(sst_iterator_t* it) {
  if (it->error.empty() && it->it->done() && !it->it->status().ok()) {
    it->error = it->it->status().ToString();
  }
  return !it->error.empty();
}

}  // namespace

extern "C" {

sst_iterator_t* sst_iter_create(const sst_table_t* table, bool reverse,
                                const char* lower, size_t lower_length,
                                const char* upper, size_t upper_length,
                                char** errptr) {
  CallScope scope;
  if (table == nullptr || table->table == nullptr) {
    scope.Fail(errptr, "null table handle");
    return nullptr;
  }
  if (!file::sstable::cext::BytesOk(lower, lower_length)) {
    scope.Fail(errptr, "null lower bound with a length");
    return nullptr;
  }
  sst_iterator_t* it = new sst_iterator_t;
  it->table = table->table;
  it->reverse = reverse;
  it->lower = Bytes(lower, lower_length).as_string();
  it->has_upper = upper != nullptr;
  if (it->has_upper) it->upper.assign(upper, upper_length);
  it->it.reset(!reverse ? it->table->Seek(it->lower)
               : it->has_upper
                   ? it->table->ReverseSeek(it->upper, file::SSTable::kBelow)
                   : it->table->NewReverseIterator());
  return it;
}

void sst_iter_destroy(sst_iterator_t* iterator) { delete iterator; }

}  // extern "C"

namespace {

// Moves entries from the iterator into `batch` (BatchWriter or
// PickleWriter) until a limit, a bound or the end of the walk.
template <typename Writer>
char* FillBatch(sst_iterator_t* iterator, int what, size_t max_entries,
                size_t max_bytes, Writer* batch, size_t* count) {
  file::SSTable::Iterator* it = iterator->it.get();
  const size_t per_entry = (what & SST_ENTRIES) == SST_ENTRIES ? 2 : 1;
  while (!iterator->finished && !it->done() &&
         batch->items() < max_entries * per_entry &&
         (batch->items() == 0 || batch->bytes() < max_bytes)) {
    const Placement placement = Place(*iterator, it->key_piece());
    if (placement == kStop) {
      iterator->finished = true;
      break;
    }
    if (placement == kEmit) {
      if (what & SST_KEYS) batch->Add(it->key_piece());
      if (what & SST_VALUES) batch->Add(it->value_piece());
    }
    it->Next();
  }
  *count = batch->items() / per_entry;
  return *count == 0 ? nullptr : batch->Release();
}

}  // namespace

extern "C" {

char* sst_iter_next_batch(sst_iterator_t* iterator, int what,
                          size_t max_entries, size_t max_bytes, size_t* count,
                          char** errptr) {
  CallScope scope;
  if (count == nullptr) {
    scope.Fail(errptr, "null count out-parameter");
    return nullptr;
  }
  *count = 0;
  if (iterator == nullptr) {
    scope.Fail(errptr, "null iterator handle");
    return nullptr;
  }
  if ((what & SST_ENTRIES) == 0 || what > (SST_ENTRIES | SST_PICKLE) ||
      max_entries == 0) {
    scope.Fail(errptr, "bad batch request");
    return nullptr;
  }
  char* result;
  if (what & SST_PICKLE) {
    PickleWriter batch((what & SST_ENTRIES) == SST_ENTRIES);
    result = FillBatch(iterator, what, max_entries, max_bytes, &batch, count);
  } else {
    BatchWriter batch(max_entries *
                      ((what & SST_ENTRIES) == SST_ENTRIES ? 2 : 1));
    result = FillBatch(iterator, what, max_entries, max_bytes, &batch, count);
  }
  if (CheckFailed(iterator)) scope.Fail(errptr, iterator->error);
  return result;
}

bool sst_iter_status(const sst_iterator_t* iterator, char** errptr) {
  if (iterator == nullptr) {
    SetErrorText(errptr, "null iterator handle");
    return false;
  }
  if (iterator->error.empty() && iterator->it->status().ok()) return true;
  SetErrorText(errptr, iterator->error.empty()
                           ? iterator->it->status().ToString()
                           : iterator->error);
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
  BatchWriter batch(items.size() * 2);
  for (const auto& item : items) {
    batch.Add(item.first);
    batch.Add(item.second);
  }
  *count = items.size();
  return batch.Release();
}

}  // extern "C"
