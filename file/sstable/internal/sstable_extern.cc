// The sixteen C-linkage functions of file/sstable/public/sstable_c.h: thin
// wrappers over file::SSTable, its iterator and file::SingleSSTableBuilder.
// Handles are the C++ objects themselves, cast to the opaque C types.

#include <cstring>
#include <string>

#include "base/string_piece.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/sstable/public/sstable_c.h"

static_assert(sizeof(ByteArray) == 16, "ByteArray must be 16 bytes");
static_assert(sizeof(bool) == 1, "bool must be one byte");

namespace {

// Minimum block size of tables built through the C interface.
const int kCBuilderBlockSize = 4096;

file::SSTable* AsTable(SSTable* sstable) {
  return reinterpret_cast<file::SSTable*>(sstable);
}

file::SSTable::Iterator* AsIterator(Iterator* iterator) {
  return reinterpret_cast<file::SSTable::Iterator*>(iterator);
}

file::SingleSSTableBuilder* AsBuilder(SingleSSTableBuilder* builder) {
  return reinterpret_cast<file::SingleSSTableBuilder*>(builder);
}

// A new caller-owned array holding a copy of `bytes` (non-null, also when
// empty).
ByteArray NewByteArray(const char* data, size_t length) {
  ByteArray result;
  result.data = new char[length];
  if (length > 0) memcpy(result.data, data, length);
  result.length = length;
  return result;
}

ByteArray NewByteArray(const base::StringPiece& bytes) {
  return NewByteArray(bytes.data(), bytes.size());
}

}  // namespace

extern "C" {

SSTable* OpenSSTable(const char* path) {
  return reinterpret_cast<SSTable*>(
      file::SSTable::Open(path, file::SSTable::ON_DISK));
}

void CloseSSTable(SSTable* sstable) { delete AsTable(sstable); }

void FreeByteArray(ByteArray byteArray) { delete[] byteArray.data; }

ByteArray SSTableGetValue(SSTable* sstable, const char* key) {
  // Through the table's own Lookup, so that a merged view routes the key.
  std::string value;
  if (!AsTable(sstable)->Lookup(key, &value)) return ByteArray{nullptr, 0};
  return NewByteArray(value.data(), value.size());
}

ByteArray GetMetaData(SSTable* sstable, const char* key) {
  const std::string value = AsTable(sstable)->GetMetaData(key);
  return NewByteArray(value.data(), value.size());
}

int GetEntryCount(SSTable* sstable) { return AsTable(sstable)->EntryCount(); }

Iterator* CreateIterator(SSTable* sstable, const char* key) {
  return reinterpret_cast<Iterator*>(AsTable(sstable)->Seek(key));
}

ByteArray IteratorGetKey(Iterator* iterator) {
  return NewByteArray(AsIterator(iterator)->key_piece());
}

ByteArray IteratorGetValue(Iterator* iterator) {
  return NewByteArray(AsIterator(iterator)->value_piece());
}

bool IteratorHasNext(Iterator* iterator) {
  return !AsIterator(iterator)->done();
}

void IteratorNext(Iterator* iterator) { AsIterator(iterator)->Next(); }

void DeleteIterator(Iterator* iterator) { delete AsIterator(iterator); }

SingleSSTableBuilder* CreateSSTableBuilder(const char* path) {
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetBlockSize(kCBuilderBlockSize);
  return reinterpret_cast<SingleSSTableBuilder*>(
      new file::SingleSSTableBuilder(option));
}

void SetKV(SingleSSTableBuilder* builder, const char* key, const char* value) {
  AsBuilder(builder)->AddPiece(base::StringPiece(key),
                               base::StringPiece(value));
}

void SetMetaData(SingleSSTableBuilder* builder, const char* key,
                 const char* value) {
  AsBuilder(builder)->AddMetaData(key, value);
}

void BuildSSTable(SingleSSTableBuilder* builder) {
  file::SingleSSTableBuilder* b = AsBuilder(builder);
  b->Flush();
  delete b;
}

}  // extern "C"
