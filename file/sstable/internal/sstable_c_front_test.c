/*
 * The extended C interface follows the rules it shares with the sstable
 * tool: lists of names and patterns (an existing file by its name first,
 * whatever the name holds; bare patterns in the current directory;
 * unfinished tables never matched), reserved metadata keys refused up front
 * with a code, and failures named by their cause.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_test_util.h"
#include "file/sstable/public/sstable_c_ext.h"

/* Writes a table at `path` whose one entry "k" holds the file's name. */
static bool WriteNamedTable(const char* path, const char* name) {
  char* err = NULL;
  sst_builder_t* b = sst_builder_create(path, NULL, &err);
  bool ok = b != NULL && sst_builder_add(b, "k", 1, name, strlen(name), &err) &&
            sst_builder_finish(b, &err);
  sst_builder_destroy(b);
  if (err != NULL) fprintf(stderr, "%s: %s\n", path, err);
  sst_free(err);
  return ok;
}

/* The value of "k" in the tables that `list` names joined by "|", or the
 * code of the failure as "code N". */
static void Read(const char* list, char* out, size_t size) {
  char* err = NULL;
  sst_table_t* table = sst_open(list, false, &err);
  sst_iterator_t* it;
  size_t count = 0, i;
  char* batch;
  if (table == NULL) {
    snprintf(out, size, "code %d", sst_last_error_code());
    sst_free(err);
    return;
  }
  out[0] = '\0';
  it = sst_iter_create(table, false, NULL, 0, NULL, 0, &err);
  batch = sst_iter_next_batch(it, SST_VALUES, 64, 1 << 20, &count, &err);
  for (i = 0; i < count; ++i) {
    const uint64_t* o = (const uint64_t*)batch;
    if (i > 0) strncat(out, "|", size - strlen(out) - 1);
    strncat(out, batch + o[i], (size_t)(o[i + 1] - o[i]));
  }
  sst_free(batch);
  sst_iter_destroy(it);
  sst_close(table);
  sst_free(err);
}

/* Relative names and patterns in the scratch directory. */
static void TestListsOfNames(void) {
  static const char* const kFiles[] = {"new[1].sst", "new1.sst", "a,b.sst",
                                       "a",          "x*.sst",   "xa.sst"};
  static const struct {
    const char* list;
    const char* read;
  } kCases[] = {
      {"new[1].sst", "new[1].sst"},
      {"a,b.sst", "a,b.sst"},
      {"x*.sst", "x*.sst"},
      {"new[0-9].sst", "new1.sst"},
      {"xa*", "xa.sst"},
      {"a, new1.sst", "a|new1.sst"},
      {".xa*", "code 1"},   /* only an unfinished table: no match */
      {"zz*", "code 1"},    /* nothing matches */
      {"zz.sst", "code 1"}, /* no such file */
      {" , ", "code 4"},    /* no table named */
  };
  char cwd[4096], out[256];
  size_t i;
  FILE* f;
  EXPECT(getcwd(cwd, sizeof(cwd)) != NULL);
  EXPECT(chdir(g_dir) == 0);
  for (i = 0; i < sizeof(kFiles) / sizeof(kFiles[0]); ++i) {
    EXPECT(WriteNamedTable(kFiles[i], kFiles[i]));
  }
  f = fopen(".xa.sst.sstmp", "wb");
  EXPECT(f != NULL && fputs("half a table", f) >= 0);
  if (f != NULL) fclose(f);
  for (i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    Read(kCases[i].list, out, sizeof(out));
    if (strcmp(out, kCases[i].read) != 0) {
      fprintf(stderr, "sst_open(\"%s\"): %s, want %s\n", kCases[i].list, out,
              kCases[i].read);
      ++g_failures;
    }
  }
  for (i = 0; i < sizeof(kFiles) / sizeof(kFiles[0]); ++i) remove(kFiles[i]);
  remove(".xa.sst.sstmp");
  EXPECT(chdir(cwd) == 0);
}

/* Keys the format or the library reserves are refused at once, with the
 * code of misuse; the build still succeeds without them. */
static void TestReservedKeysRefusedUpFront(void) {
  static const char* const kKeys[] = {"sstable.foo", "sstable.BLOOM",
                                      "hfile.LASTKEY", "hfile.COMPARATOR"};
  char path[128];
  char* err = NULL;
  size_t i;
  sst_builder_t* b;
  PathIn(path, sizeof(path), "reserved.sst");
  b = sst_builder_create(path, NULL, &err);
  EXPECT(b != NULL);
  for (i = 0; b != NULL && i < sizeof(kKeys) / sizeof(kKeys[0]); ++i) {
    EXPECT(
        !sst_builder_add_metadata(b, kKeys[i], strlen(kKeys[i]), "1", 1, &err));
    EXPECT(err != NULL && strstr(err, kKeys[i]) != NULL);
    EXPECT(sst_last_error_code() == SST_INVALID_ARGUMENT);
    sst_free(err);
    err = NULL;
  }
  EXPECT(b != NULL && sst_builder_add(b, "k", 1, "v", 1, &err) &&
         sst_builder_finish(b, &err) && err == NULL);
  sst_builder_destroy(b);
  remove(path);
}

/* A view that cannot be formed names the table and why, with its code. */
static void TestViewFailuresNameTheCause(void) {
  char good[128], empty_dir[128], junk[128];
  char* err = NULL;
  const char* list[2];
  FILE* f;
  PathIn(good, sizeof(good), "good.sst");
  PathIn(empty_dir, sizeof(empty_dir), "dir.sst");
  PathIn(junk, sizeof(junk), "junk.sst");
  EXPECT(WriteNamedTable(good, "good"));
  EXPECT(mkdir(empty_dir, 0755) == 0);
  f = fopen(junk, "wb");
  EXPECT(f != NULL && fputs("not a table, not at all", f) >= 0);
  if (f != NULL) fclose(f);
  list[0] = good;
  list[1] = junk;
  EXPECT(sst_open_list(list, 2, false, &err) == NULL);
  EXPECT(err != NULL && strstr(err, junk) != NULL &&
         strstr(err, "trailer") != NULL);
  EXPECT(sst_last_error_code() == SST_CORRUPTION);
  sst_free(err);
  err = NULL;
  list[1] = empty_dir;
  EXPECT(sst_open_list(list, 2, false, &err) == NULL);
  EXPECT(err != NULL && strstr(err, "is a directory") != NULL);
  EXPECT(sst_last_error_code() == SST_IO_ERROR);
  sst_free(err);
  remove(good);
  remove(junk);
  rmdir(empty_dir);
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_front_test.XXXXXX")) return 1;
  TestListsOfNames();
  TestReservedKeysRefusedUpFront();
  TestViewFailuresNameTheCause();
  return FinishTest("sstable_c_front_test");
}
