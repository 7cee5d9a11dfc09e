// Reading functions of the extended C interface (sstable_c_ext.h): opening
// tables and merged views, lookups, metadata and iteration in batches.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/sstable/internal/front_end.h"
#include "file/sstable/internal/sstable_extern_internal.h"
#include "file/sstable/public/merged_sstable.h"

using file::sstable::cext::Bytes;
using file::sstable::cext::Fail;
using file::sstable::cext::MallocCopy;
using file::sstable::cext::SetErrorText;

namespace file {
namespace sstable {
namespace cext {

// Must pass before Bytes() or string::assign sees caller memory: both take the pointer as given
// once the length is nonzero. A null pointer with length 0 passes as an empty key, a null pointer
// with length 3 is refused.
bool BytesOk(const char* data, size_t length) {
  return data != nullptr || length == 0;
}

}  // namespace cext
}  // namespace sstable
}  // namespace file

namespace {

// Takes ownership of `table`. The handle holds it through a shared_ptr, so iterators made from the
// handle can share it and outlive the handle.
sst_table_t* WrapTable(file::SSTable* table) {
  sst_table_t* handle = new sst_table_t;
  handle->table.reset(table);
  return handle;
}

// Opens `paths` (expanded already) as one table.
sst_table_t* OpenPaths(const std::vector<std::string>& paths,
                       file::SSTable::Type type, bool ignore_bad_files,
                       char** errptr) {
  std::unique_ptr<file::SSTable> table;
  const file::Status status =
      file::sstable::OpenTables(paths, type, ignore_bad_files, &table);
  if (!status.ok()) {
    Fail(errptr, "cannot open " + status.message(),
         file::sstable::cext::CodeOf(status));
    return nullptr;
  }
  // release() gives up the unique_ptr's claim, leaving the handle as the sole owner; with get()
  // the table would be deleted twice.
  return WrapTable(table.release());
}

// Opens the tables that `pieces` (paths and patterns) name, by the rules
// that the tool shares (file::sstable::ExpandTablePieces, OpenTables).
sst_table_t* OpenPatterns(const std::vector<std::string>& pieces,
                          file::SSTable::Type type, bool ignore_bad_files,
                          char** errptr) {
  std::vector<std::string> paths;
  const file::Status status = file::sstable::ExpandTablePieces(pieces, &paths);
  if (!status.ok()) {
    Fail(errptr, "cannot open " + status.message(),
         file::sstable::cext::CodeOf(status));
    return nullptr;
  }
  // Reached only with a fully expanded list; an expansion failure has already been reported with
  // its own status code.
  return OpenPaths(paths, type, ignore_bad_files, errptr);
}

// sst_open's reading of `pattern_list`: one regular file whatever its name
// holds, otherwise a comma-separated list.
sst_table_t* OpenPatternList(const char* pattern_list, file::SSTable::Type type,
                             bool ignore_bad_files, char** errptr) {
  if (pattern_list == nullptr) {
    SetErrorText(errptr, "null path");
    return nullptr;
  }
  std::vector<std::string> paths;
  const file::Status status =
      file::sstable::ExpandTableList(pattern_list, &paths);
  if (!status.ok()) {
    SetErrorText(errptr, "cannot open " + status.message(),
                 file::sstable::cext::CodeOf(status));
    return nullptr;
  }
  return OpenPaths(paths, type, ignore_bad_files, errptr);
}

// Copies the caller's C strings, so the array need not outlive the call. Null is checked per
// element: a null `patterns` with count 0 passes the loop and goes on as an empty list, while a
// null entry anywhere refuses the whole list before a table is opened.
sst_table_t* OpenList(const char* const* patterns, size_t count,
                      file::SSTable::Type type, bool ignore_bad_files,
                      char** errptr) {
  std::vector<std::string> list;
  for (size_t i = 0; i < count; ++i) {
    if (patterns == nullptr || patterns[i] == nullptr) {
      SetErrorText(errptr, "null path in list");
      return nullptr;
    }
    list.push_back(patterns[i]);
  }
  return OpenPatterns(list, type, ignore_bad_files, errptr);
}

// Covers both a null handle and a handle without a table, so callers may dereference table->table
// once this returns true.
bool CheckTable(const sst_table_t* table, char** errptr) {
  if (table != nullptr && table->table != nullptr) return true;
  return Fail(errptr, "null table handle");
}

// The value found by a lookup, in a per-thread string that keeps its
// capacity, so a lookup allocates nothing of its own once warm.
int Lookup(const sst_table_t* table, const char* key, size_t key_length,
           const std::string** value, char** errptr) {
  // Results are 1 for found, 0 for absent and -1 for a failure stored in *errptr. *value is set
  // only with 1.
  if (!CheckTable(table, errptr)) return -1;
  if (!file::sstable::cext::BytesOk(key, key_length)) {
    Fail(errptr, "null key with a length");
    return -1;
  }
  // One pair of buffers per thread keeps concurrent lookups from overwriting each other. The next
  // lookup on the same thread reuses them, even for another table, so callers must copy the value
  // out before they return.
  thread_local std::string key_buffer, value_buffer;
  key_buffer.assign(key, key_length);  // Null only when empty (BytesOk).
  const file::Status status = table->table->Get(key_buffer, &value_buffer);
  if (status.ok()) {
    *value = &value_buffer;
    return 1;
  }
  // An absent key is an answer, not a failure, so *errptr is left alone and the caller can tell 0
  // from -1.
  if (status.IsNotFound()) return 0;
  Fail(errptr, status.message(), file::sstable::cext::CodeOf(status));
  return -1;
}

}  // namespace

extern "C" {

sst_table_t* sst_open(const char* pattern_list, bool ignore_bad_files,
                      char** errptr) {
  return OpenPatternList(pattern_list, file::SSTable::ON_DISK, ignore_bad_files,
                         errptr);
}

sst_table_t* sst_open_list(const char* const* patterns, size_t count,
                           bool ignore_bad_files, char** errptr) {
  return OpenList(patterns, count, file::SSTable::ON_DISK, ignore_bad_files,
                  errptr);
}

sst_table_t* sst_open_mapped(const char* pattern_list, bool ignore_bad_files,
                             char** errptr) {
  return OpenPatternList(pattern_list, file::SSTable::ON_DISK_MAPPED,
                         ignore_bad_files, errptr);
}

sst_table_t* sst_open_list_mapped(const char* const* patterns, size_t count,
                                  bool ignore_bad_files, char** errptr) {
  return OpenList(patterns, count, file::SSTable::ON_DISK_MAPPED,
                  ignore_bad_files, errptr);
}

// Drops only the handle's share of the table. Iterators hold their own, so the table lives until
// the last of them is destroyed. A null handle is accepted.
void sst_close(sst_table_t* table) { delete table; }

// The outputs are written only when the result is 1, and the caller then owns the malloc'ed
// *value. A stored empty value still gives a non-null pointer, with length 0.
int sst_get(const sst_table_t* table, const char* key, size_t key_length,
            char** value, size_t* value_length, char** errptr) {
  if (value == nullptr || value_length == nullptr) {
    SetErrorText(errptr, "null value out-parameter");
    return -1;
  }
  const std::string* found = nullptr;
  const int result = Lookup(table, key, key_length, &found, errptr);
  if (result == 1) {
    *value = MallocCopy(found->data(), found->size());
    *value_length = found->size();
  }
  return result;
}

// Copies at most `capacity` bytes but reports the full length. For a 10-byte value and capacity 4,
// it copies 4 bytes, sets *value_length to 10 and returns 1, so the caller must compare the length
// with its capacity to notice a cut. A null buffer with capacity 0 asks for the length alone.
int sst_get_into(const sst_table_t* table, const char* key, size_t key_length,
                 char* buffer, size_t capacity, size_t* value_length,
                 char** errptr) {
  if (value_length == nullptr || (buffer == nullptr && capacity > 0)) {
    SetErrorText(errptr, "null buffer or length out-parameter");
    return -1;
  }
  const std::string* found = nullptr;
  const int result = Lookup(table, key, key_length, &found, errptr);
  if (result == 1) {
    *value_length = found->size();
    const size_t n = found->size() < capacity ? found->size() : capacity;
    // memcpy must not be given a null buffer even for zero bytes, and the buffer may be null when
    // capacity is 0.
    if (n > 0) memcpy(buffer, found->data(), n);
  }
  return result;
}

int64_t sst_entry_count(const sst_table_t* table, char** errptr) {
  if (!CheckTable(table, errptr)) return -1;
  // A view's exact sum: its EntryCount stops at what an int holds.
  const auto* view =
      dynamic_cast<const file::MergedSSTable*>(table->table.get());
  const int64_t count =
      view ? view->TotalEntryCount() : table->table->EntryCount();
  // A negative count passed through would look like the -1 of a failure but carry no reason, so it
  // is reported as corruption.
  if (count < 0) {
    Fail(errptr,
         "the table records a negative entry count (" + Int64ToString(count) +
             ")",
         SST_CORRUPTION);
    return -1;
  }
  return count;
}

bool sst_metadata(const sst_table_t* table, const char* key, size_t key_length,
                  char** value, size_t* value_length, char** errptr) {
  if (!CheckTable(table, errptr)) return false;
  if (value == nullptr || value_length == nullptr ||
      !file::sstable::cext::BytesOk(key, key_length)) {
    return Fail(errptr, "null key or out-parameter");
  }
  const std::string found =
      table->table->GetMetaData(Bytes(key, key_length).as_string());
  // An empty result counts as no entry and leaves *errptr untouched. False therefore has two
  // meanings, and only a reason in *errptr marks a failure.
  if (found.empty()) return false;
  *value = MallocCopy(found.data(), found.size());
  *value_length = found.size();
  return true;
}

}  // extern "C"
