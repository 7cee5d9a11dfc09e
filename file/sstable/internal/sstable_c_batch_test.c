/*
 * Test of batched walks and caller buffers of the extended C interface,
 * compiled as C and linked against the shared library: batches of keys,
 * values and entries under count and byte limits checked against a model,
 * and lookups into buffers smaller than the value.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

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

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_batch_test.XXXXXX")) return 1;
  TestBatchesAndBuffers();
  return FinishTest("sstable extended C interface: batches and buffers");
}
