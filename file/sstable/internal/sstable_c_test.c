/*
 * Test of the C interface, compiled as C and linked against the shared
 * library: builds tables through the four building functions, then walks
 * the iteration protocol, looks keys up and reads metadata and the entry
 * count, releasing every array it receives.
 */
#define _POSIX_C_SOURCE 200809L

#include "file/sstable/public/sstable_c.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_test_util.h"

/* True when `array` holds exactly the `length` bytes at `bytes`. */
static bool ArrayIs(ByteArray array, const char* bytes, size_t length) {
  return array.data != NULL && array.length == length &&
         (length == 0 || memcmp(array.data, bytes, length) == 0);
}

static bool ArrayIsString(ByteArray array, const char* text) {
  return ArrayIs(array, text, strlen(text));
}

#define kNumEntries 600

static void EntryKey(int i, char* out, size_t size) {
  snprintf(out, size, "key%05d", i * 2); /* even numbers: odd ones absent */
}

static void EntryValue(int i, char* out, size_t size) {
  snprintf(out, size, "value-%d-%040d", i, i);
}

/* Builds the main table: kNumEntries entries in reverse order, one entry
 * with an empty value, a duplicated key and metadata. */
static void BuildMainTable(const char* path) {
  SingleSSTableBuilder* builder = CreateSSTableBuilder(path);
  char key[32], value[80];
  int i;
  EXPECT(builder != NULL);
  for (i = kNumEntries - 1; i >= 0; --i) {
    EntryKey(i, key, sizeof(key));
    EntryValue(i, value, sizeof(value));
    SetKV(builder, key, value);
  }
  SetKV(builder, "zz-empty", "");
  SetKV(builder, "zz-twice", "first");
  SetKV(builder, "zz-twice", "second");
  SetMetaData(builder, "owner", "c-test");
  SetMetaData(builder, "owner", "ignored");
  SetMetaData(builder, "empty", "");
  BuildSSTable(builder);
}

static void TestLookups(SSTable* table) {
  char key[32], value[80];
  ByteArray array;
  EntryKey(123, key, sizeof(key));
  EntryValue(123, value, sizeof(value));
  array = SSTableGetValue(table, key);
  EXPECT(ArrayIsString(array, value));
  FreeByteArray(array);

  array = SSTableGetValue(table, "key00001"); /* absent: odd number */
  EXPECT(array.data == NULL && array.length == 0);
  FreeByteArray(array); /* releasing a NULL array does nothing */

  array = SSTableGetValue(table, "zz-empty"); /* found, empty value */
  EXPECT(array.data != NULL && array.length == 0);
  FreeByteArray(array);

  array = SSTableGetValue(table, "zz-twice"); /* first in call order */
  EXPECT(ArrayIsString(array, "first"));
  FreeByteArray(array);
}

static void TestMetadataAndCount(SSTable* table) {
  ByteArray array = GetMetaData(table, "owner");
  EXPECT(ArrayIsString(array, "c-test")); /* first value stays */
  FreeByteArray(array);
  array = GetMetaData(table, "missing");
  EXPECT(array.data != NULL && array.length == 0);
  FreeByteArray(array);
  array = GetMetaData(table, "empty");
  EXPECT(array.data != NULL && array.length == 0);
  FreeByteArray(array);
  EXPECT(GetEntryCount(table) == kNumEntries + 3);
}

/* Walks from `start` and checks each entry against the expected order:
 * the numbered keys, then the three "zz-" entries. Returns the count. */
static int WalkFrom(SSTable* table, const char* start, int first_index) {
  Iterator* it = CreateIterator(table, start);
  int index = first_index;
  char key[32], value[80];
  static const char* const kTailKeys[] = {"zz-empty", "zz-twice", "zz-twice"};
  static const char* const kTailValues[] = {"", "first", "second"};
  while (IteratorHasNext(it)) {
    ByteArray k = IteratorGetKey(it);
    ByteArray v = IteratorGetValue(it);
    if (index < kNumEntries) {
      EntryKey(index, key, sizeof(key));
      EntryValue(index, value, sizeof(value));
      EXPECT(ArrayIsString(k, key) && ArrayIsString(v, value));
    } else if (index < kNumEntries + 3) {
      EXPECT(ArrayIsString(k, kTailKeys[index - kNumEntries]));
      EXPECT(ArrayIsString(v, kTailValues[index - kNumEntries]));
    } else {
      EXPECT(!"more entries than were built");
    }
    FreeByteArray(k);
    FreeByteArray(v);
    IteratorNext(it);
    ++index;
  }
  DeleteIterator(it);
  return index - first_index;
}

static void TestIteration(SSTable* table) {
  EXPECT(WalkFrom(table, "", 0) == kNumEntries + 3);
  /* "key00001" is absent: the walk starts at the next key, "key00002". */
  EXPECT(WalkFrom(table, "key00001", 1) == kNumEntries + 2);
  EXPECT(WalkFrom(table, "zz-twice", kNumEntries + 1) == 2);
  {
    Iterator* it = CreateIterator(table, "zzz");
    EXPECT(!IteratorHasNext(it));
    DeleteIterator(it);
  }
}

/* An array outlives its iterator and its table. */
static void TestArrayOutlivesTable(const char* path) {
  SSTable* table = OpenSSTable(path);
  Iterator* it = CreateIterator(table, "zz-twice");
  ByteArray key = IteratorGetKey(it);
  ByteArray value = IteratorGetValue(it);
  DeleteIterator(it);
  CloseSSTable(table);
  EXPECT(ArrayIsString(key, "zz-twice") && ArrayIsString(value, "first"));
  FreeByteArray(key);
  FreeByteArray(value);
}

static void AppendInt(char** cursor, unsigned long long v, int bytes) {
  int i;
  for (i = bytes - 1; i >= 0; --i) *(*cursor)++ = (char)((v >> (8 * i)) & 0xFF);
}

static void AppendBytes(char** cursor, const char* bytes, size_t length) {
  memcpy(*cursor, bytes, length);
  *cursor += length;
}

/* File-info item with a one-byte vint key and value length. */
static void AppendInfoItem(char** cursor, const char* key, const char* value,
                           size_t value_length) {
  AppendInt(cursor, strlen(key), 1);
  AppendBytes(cursor, key, strlen(key));
  AppendInt(cursor, 1, 1);
  AppendInt(cursor, value_length, 1);
  AppendBytes(cursor, value, value_length);
}

/* Writes, byte by byte, a one-block uncompressed table holding the single
 * entry ("k\0ey", "v\0\0al"), which the building functions cannot take. */
static void WriteZeroByteTable(const char* path) {
  static const char kKey[] = "k\0ey", kValue[] = "v\0\0al";
  static const char kComparator[] =
      "com.quorvel.util.Bytes$ByteArrayComparator";
  char buffer[512], *p = buffer, int_bytes[4], *q = int_bytes;
  long block_size, info_offset, index_offset;
  FILE* f;
  AppendBytes(&p, "DATABLK*", 8);
  AppendInt(&p, 4, 4);
  AppendInt(&p, 5, 4);
  AppendBytes(&p, kKey, 4);
  AppendBytes(&p, kValue, 5);
  block_size = info_offset = p - buffer;
  AppendInt(&p, 4, 4);
  AppendInt(&q, 4, 4);
  AppendInfoItem(&p, "hfile.AVG_KEY_LEN", int_bytes, 4);
  q = int_bytes;
  AppendInt(&q, 5, 4);
  AppendInfoItem(&p, "hfile.AVG_VALUE_LEN", int_bytes, 4);
  AppendInfoItem(&p, "hfile.COMPARATOR", kComparator, strlen(kComparator));
  AppendInfoItem(&p, "hfile.LASTKEY", kKey, 4);
  index_offset = p - buffer;
  AppendBytes(&p, "IDXBLK)+", 8);
  AppendInt(&p, 0, 8);
  AppendInt(&p, (unsigned long long)block_size, 4);
  AppendInt(&p, 4, 1);
  AppendBytes(&p, kKey, 4);
  AppendBytes(&p, "TRABLK\"$", 8);
  AppendInt(&p, (unsigned long long)info_offset, 8);
  AppendInt(&p, (unsigned long long)index_offset, 8);
  AppendInt(&p, 1, 4); /* data index count */
  AppendInt(&p, 0, 8); /* meta index offset */
  AppendInt(&p, 0, 4); /* meta index count */
  AppendInt(&p, (unsigned long long)block_size, 8);
  AppendInt(&p, 1, 4); /* entry count */
  AppendInt(&p, 2, 4); /* uncompressed */
  AppendInt(&p, 1, 4); /* version */
  f = fopen(path, "wb");
  EXPECT(f != NULL &&
         fwrite(buffer, 1, (size_t)(p - buffer), f) == (size_t)(p - buffer));
  if (f != NULL) fclose(f);
}

static void TestZeroBytesComeBackWhole(void) {
  char path[128];
  SSTable* table;
  Iterator* it;
  PathIn(path, sizeof(path), "zero.sst");
  WriteZeroByteTable(path);
  table = OpenSSTable(path);
  EXPECT(table != NULL);
  if (table == NULL) return;
  it = CreateIterator(table, "");
  EXPECT(IteratorHasNext(it));
  if (IteratorHasNext(it)) {
    ByteArray key = IteratorGetKey(it);
    ByteArray value = IteratorGetValue(it);
    EXPECT(ArrayIs(key, "k\0ey", 4));
    EXPECT(ArrayIs(value, "v\0\0al", 5));
    FreeByteArray(key);
    FreeByteArray(value);
    IteratorNext(it);
    EXPECT(!IteratorHasNext(it));
  }
  DeleteIterator(it);
  CloseSSTable(table);
}

static void TestBuildEdges(void) {
  char path[128];
  SingleSSTableBuilder* builder;
  PathIn(path, sizeof(path), "meta-only.sst");
  builder = CreateSSTableBuilder(path);
  SetMetaData(builder, "k", "v");
  BuildSSTable(builder);
  EXPECT(access(path, F_OK) != 0); /* no entries: no file */
  EXPECT(OpenSSTable(path) == NULL);
}

/* Reads the big-endian 32-bit field at `offset` of the trailer of `path`. */
static long TrailerField(const char* path, int offset) {
  unsigned char trailer[60];
  long value = -1;
  FILE* f = fopen(path, "rb");
  if (f != NULL && fseek(f, -60, SEEK_END) == 0 &&
      fread(trailer, 1, 60, f) == 60) {
    value = ((long)trailer[offset] << 24) | ((long)trailer[offset + 1] << 16) |
            ((long)trailer[offset + 2] << 8) | (long)trailer[offset + 3];
  }
  if (f != NULL) fclose(f);
  return value;
}

/* Tables built here use 4096-byte blocks and no compression: items of
 * exactly 100 serialized bytes close a block after 41 of them (8 + 4100 >=
 * 4096 > 8 + 4000), so 410 entries make 10 blocks. */
static void TestBlockSizeAndCodec(void) {
  char path[128], key[16], value[96];
  int i;
  SingleSSTableBuilder* builder;
  PathIn(path, sizeof(path), "blocks.sst");
  builder = CreateSSTableBuilder(path);
  for (i = 0; i < 410; ++i) {
    snprintf(key, sizeof(key), "key-%06d", i);  /* 10 bytes */
    snprintf(value, sizeof(value), "%082d", i); /* 82 bytes */
    SetKV(builder, key, value);
  }
  BuildSSTable(builder);
  EXPECT(TrailerField(path, 24) == 10);  /* data index count */
  EXPECT(TrailerField(path, 48) == 410); /* entry count */
  EXPECT(TrailerField(path, 52) == 2);   /* codec: uncompressed */
  remove(path);
}

static void RemoveFile(const char* name) {
  char path[128];
  PathIn(path, sizeof(path), name);
  remove(path);
}

int main(void) {
  char path[128];
  SSTable* table;
  if (!MakeScratchDir("/tmp/sstable_c_test.XXXXXX")) return 1;
  EXPECT(OpenSSTable("/nonexistent/dir/table.sst") == NULL);
  CloseSSTable(NULL);
  DeleteIterator(NULL);

  PathIn(path, sizeof(path), "main.sst");
  BuildMainTable(path);
  table = OpenSSTable(path);
  EXPECT(table != NULL);
  if (table != NULL) {
    TestLookups(table);
    TestMetadataAndCount(table);
    TestIteration(table);
    CloseSSTable(table);
    TestArrayOutlivesTable(path);
  }
  TestZeroBytesComeBackWhole();
  TestBuildEdges();
  TestBlockSizeAndCodec();

  RemoveFile("main.sst");
  RemoveFile("zero.sst");
  return FinishTest("sstable C interface");
}
