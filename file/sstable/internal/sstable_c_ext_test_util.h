/*
 * Support shared by the tests of the extended C interface, compiled as C: the
 * model table of 700 binary entries (keys and values with zero bytes), its
 * build, checks of lookups and walks against the model, the reason check, and
 * the damage of a stored block. Every function is static inline, for the
 * one test program that includes this header.
 * Thread-safety: single-threaded test code.
 */
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_C_EXT_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_C_EXT_TEST_UTIL_H_

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_test_util.h"
#include "file/sstable/public/sstable_c_ext.h"

/* True when *errptr holds a reason containing `part`; releases it. */
static inline bool TakeError(char** errptr, const char* part) {
  bool ok = *errptr != NULL && strstr(*errptr, part) != NULL;
  if (!ok) fprintf(stderr, "reason: %s\n", *errptr ? *errptr : "(none)");
  sst_free(*errptr);
  *errptr = NULL;
  return ok;
}

#define kEntries 700

/* Entry i: a 9-byte key with zero bytes, sorting by i; a value of i % 50
 * bytes with zero bytes (entry 0 has an empty value). */
static inline size_t EntryKey(int i, char* out) {
  memcpy(out, "k\0\0", 3);
  snprintf(out + 3, 7, "%06d", i);
  return 9;
}

static inline size_t EntryValue(int i, char* out) {
  size_t n = (size_t)(i % 50), j;
  for (j = 0; j < n; ++j) out[j] = (char)((i + j) % 3 == 0 ? 0 : 'a' + j % 26);
  return n;
}

/* Builds the entries in reverse order; false with the reason printed. */
static inline bool BuildTable(const char* path, const char* codec,
                              int block_size) {
  char* err = NULL;
  char key[16], value[64];
  int i;
  bool ok;
  sst_options_t* options = sst_options_create();
  sst_builder_t* builder;
  EXPECT(sst_options_set_codec_name(options, codec, &err));
  EXPECT(sst_options_set_block_size(options, block_size, &err));
  builder = sst_builder_create(path, options, &err);
  sst_options_destroy(options);
  EXPECT(builder != NULL && err == NULL);
  for (i = kEntries - 1; i >= 0; --i) {
    size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
    EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
  }
  EXPECT(sst_builder_add_metadata(builder, "m\0x", 3, "v\0", 2, &err));
  ok = sst_builder_finish(builder, &err);
  EXPECT(sst_builder_count(builder) == kEntries);
  sst_builder_destroy(builder);
  if (!ok) TakeError(&err, "");
  return ok;
}

static inline void CheckLookups(sst_table_t* table) {
  char* err = NULL;
  char key[16], want[64], buffer[64], *value = NULL;
  size_t length = 0;
  int i;
  for (i = 0; i < kEntries; i += 7) {
    size_t kl = EntryKey(i, key), vl = EntryValue(i, want);
    EXPECT(sst_get(table, key, kl, &value, &length, &err) == 1);
    EXPECT(value != NULL && length == vl && memcmp(value, want, vl) == 0);
    sst_free(value);
    value = NULL;
    EXPECT(sst_get_into(table, key, kl, buffer, sizeof(buffer), &length,
                        &err) == 1);
    EXPECT(length == vl && memcmp(buffer, want, vl) == 0);
  }
  EXPECT(sst_get(table, "k", 1, &value, &length, &err) == 0); /* a prefix */
  EXPECT(sst_get(table, key, EntryKey(kEntries + 5, key), &value, &length,
                 &err) == 0);
  EXPECT(err == NULL && value == NULL);
}

/* Walks [lower, upper) in batches of `per_batch` and checks every entry
 * against the model; returns the number of entries seen. */
static inline int Walk(sst_table_t* table, bool reverse, int lower, int upper,
                       int per_batch) {
  char* err = NULL;
  char lo[16], hi[16], key[16], value[64];
  size_t lo_len = lower < 0 ? 0 : EntryKey(lower, lo);
  size_t hi_len = upper < 0 ? 0 : EntryKey(upper, hi);
  int expected =
      reverse ? (upper < 0 ? kEntries : upper) - 1 : (lower < 0 ? 0 : lower);
  int seen = 0;
  sst_iterator_t* it = sst_iter_create(table, reverse, lo, lo_len,
                                       upper < 0 ? NULL : hi, hi_len, &err);
  EXPECT(it != NULL);
  for (;;) {
    size_t count = 0, j;
    char* batch = sst_iter_next_batch(it, SST_ENTRIES, (size_t)per_batch,
                                      1 << 20, &count, &err);
    const uint64_t* o = (const uint64_t*)batch;
    if (batch == NULL) break;
    EXPECT(count >= 1 && count <= (size_t)per_batch);
    for (j = 0; j < count; ++j, ++seen, expected += reverse ? -1 : 1) {
      size_t kl = EntryKey(expected, key), vl = EntryValue(expected, value);
      EXPECT(o[2 * j + 1] - o[2 * j] == kl &&
             memcmp(batch + o[2 * j], key, kl) == 0);
      EXPECT(o[2 * j + 2] - o[2 * j + 1] == vl &&
             memcmp(batch + o[2 * j + 1], value, vl) == 0);
    }
    sst_free(batch);
  }
  EXPECT(err == NULL && sst_iter_status(it, &err));
  sst_iter_destroy(it);
  return seen;
}

static inline void CheckIteration(sst_table_t* table) {
  EXPECT(Walk(table, false, -1, -1, 64) == kEntries);
  EXPECT(Walk(table, false, 100, 250, 1) == 150);
  EXPECT(Walk(table, true, -1, -1, 1000) == kEntries);
  EXPECT(Walk(table, true, 10, 20, 3) == 10);
  EXPECT(Walk(table, false, 300, 300, 5) == 0);
}

/* Overwrites the magic of the last stored block of `path` (an uncompressed
 * table); false when there is none. */
static inline bool DamageLastBlock(const char* path) {
  static char data[1 << 20];
  FILE* f = fopen(path, "r+b");
  size_t n = f == NULL ? 0 : fread(data, 1, sizeof(data), f);
  long at = -1, i;
  for (i = 0; i + 8 <= (long)n; ++i) {
    if (memcmp(data + i, "DATABLK*", 8) == 0) at = i;
  }
  if (at >= 0) {
    fseek(f, at, SEEK_SET);
    fwrite("XXXXXXXX", 1, 8, f);
  }
  if (f != NULL) fclose(f);
  return at >= 0;
}

#endif /* FILE_SSTABLE_INTERNAL_SSTABLE_C_EXT_TEST_UTIL_H_ */
