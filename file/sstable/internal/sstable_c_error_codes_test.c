/*
 * Test of the error codes of the extended C interface, compiled as C and
 * linked against the shared library: each kind of failure (missing file,
 * damaged data, I/O error, misuse) reported by sst_last_error_code.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

/* ------------------------------------------------ error codes of failures */

static char g_code_path[128]; /* the case's table or output path */

/* Like each case below, returns true when the call under test succeeds, which TestErrorCodes
   counts as a failure; otherwise the reason is left in *err. */
static bool OpenMissing(char** err) {
  return sst_open("/nonexistent/table.sst", false, err) != NULL;
}

static bool OpenDirectory(char** err) {
  return sst_open(g_dir, false, err) != NULL;
}

static bool OpenGarbage(char** err) {
  FILE* f = fopen(g_code_path, "wb");
  int i;
  /* Writes 64 copies of 12 bytes, 768 in all, so the file exists and has content but is no table. */
  for (i = 0; f != NULL && i < 64; ++i) fputs("not a table ", f);
  if (f != NULL) fclose(f);
  return sst_open(g_code_path, false, err) != NULL;
}

/* A count of 0 would be a valid answer, so only a negative result is a failure. */
static bool CountOfNull(char** err) { return sst_entry_count(NULL, err) >= 0; }

/* A lookup and a walk reaching the damaged last block. */
static bool GetDamaged(char** err) {
  char key[16], value[64];
  size_t length = 0;
  int found = -1;
  sst_table_t* table = NULL;
  /* Blocks of 300 bytes spread the 700 entries over many blocks, so the damage stays in the last
     one and the table is still expected to open. */
  if (BuildTable(g_code_path, "none", 300) && DamageLastBlock(g_code_path)) {
    table = sst_open(g_code_path, false, err);
  }
  /* A failed setup returns true, so it cannot pass for the expected lookup error. */
  if (table == NULL) return true;
  /* Keys sort by index, so entry 699 lies in the damaged last block. Its value has 699 % 50 = 49
     bytes and fits the buffer. */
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
  /* Intact batches come first; the walk goes on until one sets *err. A count of 0 is the normal
     end, reached only if the damage went unnoticed. */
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
  /* If the build fails, *err stays null, and TestErrorCodes rejects a case without a reason. */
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
  /* Stops at the first key that shard 0 of 4 refuses. If all 64 are accepted, or there is no
     builder, ok stays true and the case fails. */
  for (i = 0; b != NULL && ok && i < 64; ++i) {
    ok = sst_builder_add(b, key, EntryKey(i, key), "v", 1, err);
  }
  sst_builder_destroy(b);
  return ok;
}

static bool BuildInMissingDirectory(char** err) {
  sst_builder_t* b = sst_builder_create("/nonexistent/dir/t.sst", NULL, err);
  /* Stops at the first step that fails, so *err and the code come from that step alone. */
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
    /* Read before any other library call here. Cases that close tables or destroy builders after
       the failure also require that this cleanup keeps the code. */
    const int code = sst_last_error_code();
    if (succeeded || err == NULL || code != kCases[i].code) {
      fprintf(stderr, "%s: code %d, want %d (%s)\n", kCases[i].name, code,
              kCases[i].code, err ? err : "no reason");
      ++g_failures;
    }
    sst_free(err);
    /* The cases share one path, so a leftover file must not reach the next one. */
    remove(g_code_path);
  }
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_error_codes_test.XXXXXX")) return 1;
  TestErrorCodes();
  return FinishTest("sstable extended C interface: error codes");
}
