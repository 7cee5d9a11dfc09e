/*
 * Test of the extended C interface (sstable_c_ext.h), compiled as C and
 * linked against the shared library: binary keys and values with zero bytes
 * through build, lookup and batch iteration for each codec; misuse and
 * failed builds reported with a reason; shard sets written whole and shard
 * by shard, opened as merged views by pattern.
 */
#define _POSIX_C_SOURCE 200809L

#include "file/sstable/public/sstable_c_ext.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_test_util.h"

/* True when *errptr holds a reason containing `part`; releases it. */
static bool TakeError(char** errptr, const char* part) {
  bool ok = *errptr != NULL && strstr(*errptr, part) != NULL;
  if (!ok) fprintf(stderr, "reason: %s\n", *errptr ? *errptr : "(none)");
  sst_free(*errptr);
  *errptr = NULL;
  return ok;
}

#define kEntries 700

/* Entry i: a 9-byte key with zero bytes, sorting by i; a value of i % 50
 * bytes with zero bytes (entry 0 has an empty value). */
static size_t EntryKey(int i, char* out) {
  memcpy(out, "k\0\0", 3);
  snprintf(out + 3, 7, "%06d", i);
  return 9;
}

static size_t EntryValue(int i, char* out) {
  size_t n = (size_t)(i % 50), j;
  for (j = 0; j < n; ++j) out[j] = (char)((i + j) % 3 == 0 ? 0 : 'a' + j % 26);
  return n;
}

/* Builds the entries in reverse order; false with the reason printed. */
static bool BuildTable(const char* path, const char* codec, int block_size) {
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

static void CheckLookups(sst_table_t* table) {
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
static int Walk(sst_table_t* table, bool reverse, int lower, int upper,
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

static void CheckIteration(sst_table_t* table) {
  EXPECT(Walk(table, false, -1, -1, 64) == kEntries);
  EXPECT(Walk(table, false, 100, 250, 1) == 150);
  EXPECT(Walk(table, true, -1, -1, 1000) == kEntries);
  EXPECT(Walk(table, true, 10, 20, 3) == 10);
  EXPECT(Walk(table, false, 300, 300, 5) == 0);
}

static void CheckMetadata(sst_table_t* table) {
  char *err = NULL, *value = NULL, *all;
  size_t length = 0, count = 0;
  EXPECT(sst_entry_count(table, &err) == kEntries);
  EXPECT(sst_metadata(table, "m\0x", 3, &value, &length, &err));
  EXPECT(length == 2 && memcmp(value, "v\0", 2) == 0);
  sst_free(value);
  EXPECT(!sst_metadata(table, "m", 1, &value, &length, &err) && err == NULL);
  /* Null pointers the library can see are failures, not crashes. */
  EXPECT(sst_get(table, NULL, 3, &value, &length, &err) == -1);
  EXPECT(TakeError(&err, "null key"));
  EXPECT(!sst_metadata(table, "m", 1, NULL, NULL, &err));
  EXPECT(TakeError(&err, "null"));
  EXPECT(sst_metadata_all(table, NULL, &err) == NULL &&
         TakeError(&err, "null"));
  all = sst_metadata_all(table, &count, &err);
  EXPECT(all != NULL && count == 1);
  sst_free(all);
}

static void TestBinaryRoundTrips(void) {
  static const char* const kCodecs[] = {"none", "snappy", "zlib", "lzo",
                                        "gzip"};
  char path[128];
  size_t c;
  for (c = 0; c < sizeof(kCodecs) / sizeof(kCodecs[0]); ++c) {
    char* err = NULL;
    sst_table_t* table;
    PathIn(path, sizeof(path), kCodecs[c]);
    EXPECT(BuildTable(path, kCodecs[c], c == 0 ? 4096 : 300));
    table = sst_open(path, false, &err);
    EXPECT(table != NULL && err == NULL);
    if (table == NULL) continue;
    CheckLookups(table);
    CheckIteration(table);
    CheckMetadata(table);
    sst_close(table);
    remove(path);
  }
}

static void TestMisuseAndFailures(void) {
  char* err = NULL;
  char path[128], *value = NULL;
  size_t length, count;
  sst_builder_t* builder;
  sst_options_t* options = sst_options_create();
  /* Null handles and bad options: a reason, no crash. */
  EXPECT(sst_get(NULL, "a", 1, &value, &length, &err) == -1);
  EXPECT(TakeError(&err, "null table"));
  EXPECT(sst_entry_count(NULL, &err) == -1 && TakeError(&err, "null table"));
  EXPECT(sst_iter_next_batch(NULL, SST_ENTRIES, 1, 1, &count, &err) == NULL);
  EXPECT(TakeError(&err, "null iterator"));
  EXPECT(!sst_builder_add(NULL, "a", 1, "b", 1, &err));
  EXPECT(TakeError(&err, "null builder"));
  EXPECT(!sst_options_set_codec(options, 9, &err) && TakeError(&err, "codec"));
  EXPECT(!sst_options_set_codec_name(options, "brotli", &err));
  EXPECT(TakeError(&err, "brotli"));
  EXPECT(!sst_options_set_block_size(options, 0, &err));
  EXPECT(TakeError(&err, "block size"));
  sst_close(NULL);
  sst_iter_destroy(NULL);
  sst_builder_destroy(NULL);
  /* A build into a missing directory fails with a reason. */
  PathIn(path, sizeof(path), "no/such/dir.sst");
  builder = sst_builder_create(path, options, &err);
  EXPECT(builder != NULL);
  EXPECT(!sst_builder_add(builder, "", 0, "", 0, &err));
  EXPECT(TakeError(&err, "empty key and an empty value"));
  EXPECT(!sst_builder_add_metadata(builder, "hfile.LASTKEY", 13, "x", 1, &err));
  EXPECT(TakeError(&err, "reserved"));
  EXPECT(sst_builder_add(builder, "", 0, "v", 1, &err)); /* empty key: fine */
  EXPECT(!sst_builder_add(builder, NULL, 5, "v", 1, &err));
  EXPECT(TakeError(&err, "null key"));
  EXPECT(!sst_builder_finish(builder, &err) && TakeError(&err, "dir.sst"));
  EXPECT(!sst_builder_finish(builder, &err) && TakeError(&err, "already"));
  EXPECT(!sst_builder_add(builder, "a", 1, "b", 1, &err));
  EXPECT(TakeError(&err, "already"));
  sst_builder_destroy(builder);
  /* Sorted input refuses a key out of order and leaves nothing behind. */
  EXPECT(sst_options_set_sorted_input(options, true, &err));
  PathIn(path, sizeof(path), "sorted.sst");
  builder = sst_builder_create(path, options, &err);
  EXPECT(sst_builder_add(builder, "b", 1, "1", 1, &err));
  EXPECT(!sst_builder_add(builder, "a", 1, "2", 1, &err));
  EXPECT(TakeError(&err, "out of order"));
  sst_builder_destroy(builder);
  EXPECT(access(path, F_OK) != 0);
  sst_options_destroy(options);
  /* Opening: missing files and anything that is not a regular file. */
  EXPECT(sst_open(path, false, &err) == NULL && TakeError(&err, path));
  PathIn(path, sizeof(path), "fifo");
  EXPECT(mkfifo(path, 0600) == 0);
  EXPECT(sst_open(path, false, &err) == NULL);
  EXPECT(TakeError(&err, "not a regular file"));
  remove(path);
  EXPECT(sst_open(g_dir, false, &err) == NULL);
  EXPECT(TakeError(&err, "not a regular file"));
}

/* Adds every entry to `builder` (reverse order) and builds it. */
static bool AddAllAndFinish(sst_builder_t* builder, int shard, int shards) {
  char* err = NULL;
  char key[16], value[64];
  int i;
  bool ok;
  for (i = kEntries - 1; i >= 0; --i) {
    size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
    if (shard >= 0 && sst_shard_of(key, kl, shards, NULL, &err) != shard) {
      continue;
    }
    EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
  }
  ok = sst_builder_finish(builder, &err);
  if (!ok) TakeError(&err, "");
  sst_builder_destroy(builder);
  return ok;
}

/* True when a mapping of this process names a file containing `name`. */
static bool Mapped(const char* name) {
  char line[512];
  bool found = false;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return false;
  while (!found && fgets(line, sizeof(line), maps) != NULL) {
    found = strstr(line, name) != NULL;
  }
  fclose(maps);
  return found;
}

/* Opens `pattern_list` as a merged view, read and then mapped (the files,
 * whose paths contain `name`, are mapped only then); every entry is found
 * and walked either way. */
static void CheckView(const char* pattern_list, const char* name) {
  int mapped;
  for (mapped = 0; mapped < 2; ++mapped) {
    char* err = NULL;
    sst_table_t* view = mapped ? sst_open_mapped(pattern_list, false, &err)
                               : sst_open(pattern_list, false, &err);
    EXPECT(view != NULL && err == NULL);
    if (view == NULL) return;
    EXPECT(Mapped(name) == (mapped == 1));
    CheckLookups(view);
    CheckIteration(view);
    EXPECT(sst_entry_count(view, &err) == kEntries);
    sst_close(view);
    EXPECT(!Mapped(name));
  }
}

/* A set written whole, a set written shard by shard with one set id, and a
 * table built with a small memory limit, each read back by pattern. */
static void TestShardSetsAndMergedViews(void) {
  char* err = NULL;
  char path[128], pattern_list[320], shard_name[160], *value = NULL, key[16];
  size_t length;
  int shard;
  int64_t set_id;
  sst_options_t* options = sst_options_create();
  sst_table_t* one;
  PathIn(path, sizeof(path), "whole");
  EXPECT(AddAllAndFinish(
      sst_builder_create_sharded(path, 4, NULL, options, &err), -1, 4));
  snprintf(pattern_list, sizeof(pattern_list), "%s-*", path);
  CheckView(pattern_list, path);
  /* Shard by shard; a key of another shard is refused. */
  PathIn(path, sizeof(path), "parts");
  set_id = sst_new_set_id(path);
  for (shard = 0; shard < 3; ++shard) {
    sst_builder_t* builder = sst_builder_create_shard(
        path, shard, 3, set_id, "FingerprintSharding", options, &err);
    EXPECT(builder != NULL);
    if (shard == 0) {
      size_t kl = EntryKey(0, key);
      int home = sst_shard_of(key, kl, 3, NULL, &err);
      sst_builder_t* other = sst_builder_create_shard(
          path, (home + 1) % 3, 3, set_id, NULL, options, &err);
      EXPECT(!sst_builder_add(other, key, kl, "v", 1, &err));
      EXPECT(TakeError(&err, "belongs to shard"));
      EXPECT(!sst_builder_add_metadata(other, "NumShard", 8, "9", 1, &err));
      EXPECT(TakeError(&err, "set by the shard set"));
      sst_builder_destroy(other);
    }
    EXPECT(AddAllAndFinish(builder, shard, 3));
  }
  sst_shard_path(path, 2, 3, shard_name, sizeof(shard_name));
  one = sst_open(shard_name, false, &err);
  EXPECT(one != NULL);
  EXPECT(sst_metadata(one, "ShardID", 7, &value, &length, &err) &&
         length == 1 && value[0] == '2');
  sst_free(value);
  sst_close(one);
  snprintf(pattern_list, sizeof(pattern_list),
           "%s-00000-of-00003,%s-0000[12]-of-00003", path, path);
  CheckView(pattern_list, path);
  {
    /* The same set as a list of two patterns, mapped. */
    const char* list[2] = {shard_name, pattern_list};
    sst_shard_path(path, 0, 3, shard_name, sizeof(shard_name));
    snprintf(pattern_list, sizeof(pattern_list), "%s-0000[12]-of-00003", path);
    one = sst_open_list_mapped(list, 2, false, &err);
    EXPECT(one != NULL && Mapped(path));
    EXPECT(sst_entry_count(one, &err) == kEntries);
    CheckLookups(one);
    sst_close(one);
  }
  /* Spilling: batches of about 2000 bytes merged at the build. */
  EXPECT(sst_options_set_memory_limit(options, 2000, &err));
  PathIn(path, sizeof(path), "spilled.sst");
  EXPECT(AddAllAndFinish(sst_builder_create(path, options, &err), -1, 1));
  CheckView(path, path);
  sst_options_destroy(options);
}

/* Bytes entry i carries in a batch of `what` (key, value or both). */
static size_t ItemBytes(int i, int what) {
  char key[16], value[64];
  return ((what & SST_KEYS) ? EntryKey(i, key) : 0) +
         ((what & SST_VALUES) ? EntryValue(i, value) : 0);
}

/* True when item `j` of `batch` is the key (`key`) or value of entry i. */
static bool ItemIs(const char* batch, size_t j, int i, bool key) {
  const uint64_t* o = (const uint64_t*)batch;
  char want[64];
  const size_t n = key ? EntryKey(i, want) : EntryValue(i, want);
  return o[j + 1] - o[j] == n && memcmp(batch + o[j], want, n) == 0;
}

/* Walks the whole table in batches of `what` under the given limits. Each
 * batch holds exactly the entries of the model: at least one; then more
 * while its bytes are below max_bytes and it holds fewer than max_entries
 * and fewer than max_bytes entries. Joined, the batches are the walk. */
static void CheckBatches(sst_table_t* table, int what, size_t max_entries,
                         size_t max_bytes) {
  const size_t m = what == SST_ENTRIES ? 2 : 1;
  const size_t by_bytes = max_bytes > 1 ? max_bytes : 1;
  const size_t limit = max_entries < by_bytes ? max_entries : by_bytes;
  char* err = NULL;
  int next = 0;
  sst_iterator_t* it = sst_iter_create(table, false, NULL, 0, NULL, 0, &err);
  EXPECT(it != NULL);
  for (;;) {
    size_t count = 0, want = 0, bytes = 0, j;
    char* batch =
        sst_iter_next_batch(it, what, max_entries, max_bytes, &count, &err);
    while (next + (int)want < kEntries && want < limit &&
           (want == 0 || bytes < max_bytes)) {
      bytes += ItemBytes(next + (int)want++, what);
    }
    EXPECT(count == want && (batch == NULL) == (want == 0));
    if (batch == NULL || count != want) break;
    for (j = 0; j < count; ++j) {
      EXPECT(!(what & SST_KEYS) || ItemIs(batch, j * m, next + (int)j, true));
      EXPECT(!(what & SST_VALUES) ||
             ItemIs(batch, j * m + m - 1, next + (int)j, false));
    }
    next += (int)count;
    sst_free(batch);
  }
  EXPECT(next == kEntries && err == NULL);
  if (err != NULL) TakeError(&err, "");
  sst_iter_destroy(it);
}

/* Batch limits: counts no array could hold, and byte limits from one byte
 * to no limit, for keys, values and entries. */
static void TestBatchLimits(sst_table_t* table) {
  static const int kWhat[] = {SST_KEYS, SST_VALUES, SST_ENTRIES};
  static const size_t kHugeCounts[] = {SIZE_MAX, (size_t)1 << 63,
                                       (size_t)1 << 61, (size_t)1 << 40};
  size_t w, c, b;
  for (w = 0; w < 3; ++w) {
    const size_t one = ItemBytes(1, kWhat[w]);
    const size_t kBytes[] = {1, one, one + 3, 1 << 20, SIZE_MAX};
    for (c = 0; c < sizeof(kHugeCounts) / sizeof(kHugeCounts[0]); ++c) {
      CheckBatches(table, kWhat[w], kHugeCounts[c], 1 << 20);
      CheckBatches(table, kWhat[w], kHugeCounts[c], SIZE_MAX);
    }
    for (b = 0; b < sizeof(kBytes) / sizeof(kBytes[0]); ++b) {
      CheckBatches(table, kWhat[w], 100, kBytes[b]);
      CheckBatches(table, kWhat[w], SIZE_MAX, kBytes[b]);
    }
  }
}

/* sst_get_into with a buffer smaller than the value: only `capacity` bytes
 * are written (the guard bytes after them stay) and the full length is
 * reported. */
static void TestGetIntoSmallBuffer(sst_table_t* table) {
  static const size_t kCapacities[] = {0, 1, 10, 48};
  char key[16], want[64], buffer[64], guard[64];
  size_t c, length;
  const size_t kl = EntryKey(49, key), vl = EntryValue(49, want);
  memset(guard, 0x5a, sizeof(guard));
  for (c = 0; c < sizeof(kCapacities) / sizeof(kCapacities[0]); ++c) {
    char* err = NULL;
    const size_t capacity = kCapacities[c];
    memcpy(buffer, guard, sizeof(buffer));
    EXPECT(sst_get_into(table, key, kl, buffer, capacity, &length, &err) == 1);
    EXPECT(length == vl && vl == 49 && err == NULL);
    EXPECT(memcmp(buffer, want, capacity) == 0);
    EXPECT(memcmp(buffer + capacity, guard, sizeof(buffer) - capacity) == 0);
  }
}

static void TestBatchesAndBuffers(void) {
  char *err = NULL, path[128];
  sst_table_t* table;
  PathIn(path, sizeof(path), "limits.sst");
  EXPECT(BuildTable(path, "none", 4096));
  table = sst_open(path, false, &err);
  EXPECT(table != NULL);
  if (table != NULL) {
    TestBatchLimits(table);
    TestGetIntoSmallBuffer(table);
  }
  sst_close(table);
  remove(path);
}

/* Every key the format or the library reserves is refused with a reason;
 * keys that only look alike are kept. */
static void TestReservedMetadata(void) {
  static const char* const kReserved[] = {
      "hfile.LASTKEY",        "hfile.AVG_KEY_LEN", "hfile.AVG_VALUE_LEN",
      "hfile.COMPARATOR",     "sstable.",          "sstable.anything",
      "sstable.BLOCK_XXH3_64"};
  static const char* const kAllowed[] = {"hfile.OTHER", "sstable", "Sstable.x",
                                         "hfile.LASTKEYS"};
  char *err = NULL, path[128], *value = NULL;
  size_t i, length = 0;
  sst_builder_t* builder;
  sst_table_t* table;
  PathIn(path, sizeof(path), "meta.sst");
  builder = sst_builder_create(path, NULL, &err);
  EXPECT(builder != NULL && sst_builder_add(builder, "k", 1, "v", 1, &err));
  for (i = 0; i < sizeof(kReserved) / sizeof(kReserved[0]); ++i) {
    EXPECT(!sst_builder_add_metadata(builder, kReserved[i],
                                     strlen(kReserved[i]), "x", 1, &err));
    EXPECT(TakeError(&err, "reserved"));
  }
  for (i = 0; i < sizeof(kAllowed) / sizeof(kAllowed[0]); ++i) {
    EXPECT(sst_builder_add_metadata(builder, kAllowed[i], strlen(kAllowed[i]),
                                    "y", 1, &err));
  }
  EXPECT(sst_builder_finish(builder, &err) && err == NULL);
  sst_builder_destroy(builder);
  table = sst_open(path, false, &err);
  EXPECT(table != NULL);
  for (i = 0; table != NULL && i < sizeof(kAllowed) / sizeof(kAllowed[0]);
       ++i) {
    EXPECT(sst_metadata(table, kAllowed[i], strlen(kAllowed[i]), &value,
                        &length, &err) &&
           length == 1 && value[0] == 'y');
    sst_free(value);
  }
  sst_close(table);
  remove(path);
}

/* Packed entries whose offsets do not describe `data` exactly (past its
 * end, not from 0, descending, short of its end, an even count, none) are
 * refused before any entry is added. */
static void TestAddPacked(void) {
  static const uint64_t kGood[] = {0, 1, 2, 2, 3};
  static const struct {
    uint64_t offsets[5];
    size_t count;
  } kBad[] = {{{0, 1, 2000000}, 3},    {{0, 1, (uint64_t)1 << 30}, 3},
              {{0, 1, UINT64_MAX}, 3}, {{1, 2, 3}, 3},
              {{0, 2, 1, 3, 3}, 5},    {{0, 1, 2}, 3},
              {{0, 1, 2, 3}, 4},       {{0}, 0}};
  char *err = NULL, path[128];
  size_t i;
  sst_builder_t* builder;
  PathIn(path, sizeof(path), "packed.sst");
  builder = sst_builder_create(path, NULL, &err);
  for (i = 0; i < sizeof(kBad) / sizeof(kBad[0]); ++i) {
    EXPECT(!sst_builder_add_packed(builder, "abc", 3, kBad[i].offsets,
                                   kBad[i].count, &err));
    EXPECT(TakeError(&err, "offset"));
    EXPECT(sst_builder_count(builder) == 0);
  }
  EXPECT(sst_builder_add_packed(builder, "abc", 3, kGood, 5, &err));
  EXPECT(sst_builder_add_packed(builder, NULL, 0, kGood, 1, &err));
  EXPECT(sst_builder_count(builder) == 2 && err == NULL);
  EXPECT(sst_builder_finish(builder, &err));
  sst_builder_destroy(builder);
  remove(path);
}

/* Sets the trailer's entry count of the table at `path` (big-endian, 12
 * bytes before the end). */
static void SetTrailerEntryCount(const char* path, uint32_t count) {
  unsigned char bytes[4] = {(unsigned char)(count >> 24),
                            (unsigned char)(count >> 16),
                            (unsigned char)(count >> 8), (unsigned char)count};
  FILE* f = fopen(path, "r+b");
  EXPECT(f != NULL && fseek(f, -12, SEEK_END) == 0 &&
         fwrite(bytes, 1, 4, f) == 4);
  if (f != NULL) fclose(f);
}

/* Two tables whose trailers each count 1.5e9 entries: the view's count is
 * their exact sum, beyond what an int holds. */
static void TestLargeEntryCount(void) {
  char *err = NULL, paths[2][128], pattern[128];
  int i;
  sst_table_t* view;
  for (i = 0; i < 2; ++i) {
    sst_builder_t* builder;
    PathIn(paths[i], sizeof(paths[i]), i == 0 ? "big0.sst" : "big1.sst");
    builder = sst_builder_create(paths[i], NULL, &err);
    EXPECT(sst_builder_add(builder, "k", 1, "v", 1, &err) &&
           sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
    SetTrailerEntryCount(paths[i], 1500000000u);
  }
  PathIn(pattern, sizeof(pattern), "big*.sst");
  view = sst_open(pattern, false, &err);
  EXPECT(view != NULL && sst_entry_count(view, &err) == 3000000000LL);
  sst_close(view);
  remove(paths[0]);
  remove(paths[1]);
}

/* Threads of this process (entries of /proc/self/task). */
static int ThreadCount(void) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) return -1;
  while (readdir(dir) != NULL) ++n;
  closedir(dir);
  return n - 2; /* "." and ".." */
}

/* The whole file at `path` in a malloc'ed buffer of *size bytes. */
static char* ReadWhole(const char* path, long* size) {
  char* bytes = NULL;
  FILE* f = fopen(path, "rb");
  *size = -1;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) > 0 &&
      fseek(f, 0, SEEK_SET) == 0) {
    bytes = (char*)malloc((size_t)*size);
    if (fread(bytes, 1, (size_t)*size, f) != (size_t)*size) *size = -1;
  }
  fclose(f);
  return bytes;
}

/* Pipelined compression reaches the streaming build: one more thread while
 * the builder lives, none after it; the file is the one built without. */
static void TestPipelinedCompression(void) {
  char* err = NULL;
  char key[16], value[64], path[2][128];
  char* bytes[2];
  long size[2];
  int pipelined, i;
  const int before = ThreadCount();
  for (pipelined = 0; pipelined < 2; ++pipelined) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    EXPECT(sst_options_set_codec_name(options, "snappy", &err));
    EXPECT(sst_options_set_sorted_input(options, true, &err));
    EXPECT(sst_options_set_pipelined_compression(options, pipelined, &err));
    PathIn(path[pipelined], sizeof(path[0]), pipelined ? "piped" : "plain");
    builder = sst_builder_create(path[pipelined], options, &err);
    sst_options_destroy(options);
    EXPECT(builder != NULL && ThreadCount() == before + pipelined);
    for (i = 0; i < kEntries; ++i) {
      size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
      EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
    }
    EXPECT(sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
    EXPECT(ThreadCount() == before);
    bytes[pipelined] = ReadWhole(path[pipelined], &size[pipelined]);
  }
  EXPECT(size[0] > 0 && size[0] == size[1] && bytes[0] && bytes[1] &&
         memcmp(bytes[0], bytes[1], (size_t)size[0]) == 0);
  for (i = 0; i < 2; ++i) {
    free(bytes[i]);
    remove(path[i]);
  }
}

static int g_log_lines = 0;

static void CountLine(void* arg, int severity, const char* text,
                      size_t length) {
  (void)arg;
  (void)text;
  if (severity >= 1 && length > 0) ++g_log_lines;
}

/* Routed log lines reach the handler; the reason carries them too. */
static void TestLogRouting(void) {
  char* err = NULL;
  char path[128];
  FILE* f;
  PathIn(path, sizeof(path), "junk.sst");
  f = fopen(path, "wb");
  EXPECT(f != NULL && fwrite("not a table, not at all.", 1, 24, f) == 24);
  if (f) fclose(f);
  sst_set_log_handler(CountLine, NULL, 1);
  EXPECT(sst_open(path, false, &err) == NULL);
  EXPECT(g_log_lines > 0);
  EXPECT(TakeError(&err, "cannot open"));
  sst_set_log_handler(NULL, NULL, 0);
  remove(path);
}

/* Overwrites the magic of the last stored block of `path` (an uncompressed
 * table); false when there is none. */
static bool DamageLastBlock(const char* path) {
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

/* A reverse walk below an upper bound seeks there: with the last block
 * damaged it sees no failure, read plainly or mapped. */
static void TestReverseWalkSeeksToTheUpperBound(void) {
  char path[128];
  char* err = NULL;
  int mapped;
  PathIn(path, sizeof(path), "damaged_top");
  EXPECT(BuildTable(path, "none", 300));
  EXPECT(DamageLastBlock(path));
  for (mapped = 0; mapped < 2; ++mapped) {
    sst_table_t* table = mapped ? sst_open_mapped(path, false, &err)
                                : sst_open(path, false, &err);
    EXPECT(table != NULL && err == NULL);
    if (table == NULL) continue;
    EXPECT(Walk(table, true, -1, 600, 64) == 600);
    EXPECT(Walk(table, true, 10, 20, 3) == 10);
    sst_close(table);
  }
  remove(path);
}

/* ------------------------------------------------ error codes of failures */

static char g_code_path[128]; /* the case's table or output path */

static bool OpenMissing(char** err) {
  return sst_open("/nonexistent/table.sst", false, err) != NULL;
}

static bool OpenDirectory(char** err) {
  return sst_open(g_dir, false, err) != NULL;
}

static bool OpenGarbage(char** err) {
  FILE* f = fopen(g_code_path, "wb");
  int i;
  for (i = 0; f != NULL && i < 64; ++i) fputs("not a table ", f);
  if (f != NULL) fclose(f);
  return sst_open(g_code_path, false, err) != NULL;
}

static bool CountOfNull(char** err) { return sst_entry_count(NULL, err) >= 0; }

/* A lookup and a walk reaching the damaged last block. */
static bool GetDamaged(char** err) {
  char key[16], value[64];
  size_t length = 0;
  int found = -1;
  sst_table_t* table = NULL;
  if (BuildTable(g_code_path, "none", 300) && DamageLastBlock(g_code_path)) {
    table = sst_open(g_code_path, false, err);
  }
  if (table == NULL) return true;
  found = sst_get_into(table, key, EntryKey(kEntries - 1, key), value,
                       sizeof(value), &length, err);
  sst_close(table);
  return found >= 0;
}

static bool WalkDamaged(char** err) {
  size_t count = 1;
  char* batch = NULL;
  sst_table_t* table = NULL;
  sst_iterator_t* it = NULL;
  if (BuildTable(g_code_path, "none", 300) && DamageLastBlock(g_code_path)) {
    table = sst_open(g_code_path, false, err);
  }
  if (table != NULL) it = sst_iter_create(table, false, NULL, 0, NULL, 0, err);
  while (it != NULL && *err == NULL) {
    batch = sst_iter_next_batch(it, SST_ENTRIES, 256, 1 << 20, &count, err);
    sst_free(batch);
    if (count == 0) break;
  }
  sst_iter_destroy(it);
  sst_close(table);
  return *err == NULL;
}

/* Kinds beyond SST_ENTRIES (4 once asked for a pickled batch) are refused. */
static bool BatchOfUnknownKind(char** err) {
  size_t count = 0;
  char* batch = NULL;
  sst_table_t* table = NULL;
  sst_iterator_t* it = NULL;
  if (BuildTable(g_code_path, "none", 300)) {
    table = sst_open(g_code_path, false, err);
  }
  if (table != NULL) it = sst_iter_create(table, false, NULL, 0, NULL, 0, err);
  if (it != NULL)
    batch = sst_iter_next_batch(it, 4 | SST_ENTRIES, 8, 1 << 20, &count, err);
  sst_free(batch);
  sst_iter_destroy(it);
  sst_close(table);
  return batch != NULL || count != 0;
}

static bool AddToOtherShard(char** err) {
  char key[16];
  int i;
  bool ok = true;
  sst_builder_t* b =
      sst_builder_create_shard(g_code_path, 0, 4, 7, NULL, NULL, err);
  for (i = 0; b != NULL && ok && i < 64; ++i) {
    ok = sst_builder_add(b, key, EntryKey(i, key), "v", 1, err);
  }
  sst_builder_destroy(b);
  return ok;
}

static bool BuildInMissingDirectory(char** err) {
  sst_builder_t* b = sst_builder_create("/nonexistent/dir/t.sst", NULL, err);
  bool ok = b != NULL && sst_builder_add(b, "k", 1, "v", 1, err) &&
            sst_builder_finish(b, err);
  sst_builder_destroy(b);
  return ok;
}

/* Each failure reports its kind through sst_last_error_code. */
static void TestErrorCodes(void) {
  static const struct {
    const char* name;
    bool (*call)(char** err);
    int code;
  } kCases[] = {
      {"open a missing file", OpenMissing, SST_NOT_FOUND},
      {"open a directory", OpenDirectory, SST_IO_ERROR},
      {"open a file that is no table", OpenGarbage, SST_CORRUPTION},
      {"count of a null handle", CountOfNull, SST_INVALID_ARGUMENT},
      {"lookup in a damaged block", GetDamaged, SST_CORRUPTION},
      {"walk over a damaged block", WalkDamaged, SST_CORRUPTION},
      {"key of another shard", AddToOtherShard, SST_INVALID_ARGUMENT},
      {"batch of an unknown kind", BatchOfUnknownKind, SST_INVALID_ARGUMENT},
      {"build in a missing directory", BuildInMissingDirectory, SST_IO_ERROR},
  };
  size_t i;
  PathIn(g_code_path, sizeof(g_code_path), "code_case");
  for (i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    char* err = NULL;
    const bool succeeded = kCases[i].call(&err);
    const int code = sst_last_error_code();
    if (succeeded || err == NULL || code != kCases[i].code) {
      fprintf(stderr, "%s: code %d, want %d (%s)\n", kCases[i].name, code,
              kCases[i].code, err ? err : "no reason");
      ++g_failures;
    }
    sst_free(err);
    remove(g_code_path);
  }
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_ext_test.XXXXXX")) return 1;
  TestBinaryRoundTrips();
  TestMisuseAndFailures();
  TestLogRouting();
  TestShardSetsAndMergedViews();
  TestBatchesAndBuffers();
  TestReservedMetadata();
  TestAddPacked();
  TestLargeEntryCount();
  TestPipelinedCompression();
  TestReverseWalkSeeksToTheUpperBound();
  TestErrorCodes();
  return FinishTest("sstable extended C interface");
}
