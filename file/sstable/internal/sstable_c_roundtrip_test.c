/*
 * Test of the extended C interface, compiled as C and linked against the
 * shared library: binary keys and values with zero bytes through build,
 * lookup, batch iteration and metadata for each codec, and a reverse walk
 * below an upper bound that seeks there past a damaged last block.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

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

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_roundtrip_test.XXXXXX")) return 1;
  TestBinaryRoundTrips();
  TestReverseWalkSeeksToTheUpperBound();
  return FinishTest("sstable extended C interface: round trips");
}
