/*
 * Test of the extended C interface's account of merged views, compiled as C
 * and linked against the shared library: the files a view drops because
 * their shard is already held by an earlier file of the same set, and walks
 * that meet a damaged member table.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_test_util.h"
#include "file/sstable/public/sstable_c_ext.h"

/* Writes the one-shard set `name` of set 9 holding `key`; its path goes to
 * `shard`. */
static void WriteShard(const char* name, const char* key, char* shard,
                       size_t size) {
  char* err = NULL;
  char path[128];
  sst_options_t* options = sst_options_create();
  sst_builder_t* builder;
  PathIn(path, sizeof(path), name);
  builder = sst_builder_create_shard(path, 0, 1, 9, NULL, options, &err);
  EXPECT(builder != NULL);
  EXPECT(sst_builder_add(builder, key, strlen(key), "v", 1, &err));
  EXPECT(sst_builder_finish(builder, &err) && err == NULL);
  sst_builder_destroy(builder);
  sst_options_destroy(options);
  sst_shard_path(path, 0, 1, shard, size);
}

/* Two builds that claim set 9: the view keeps the first one's shard and
 * drops the second's, which sst_dropped_files counts and names. */
static void TestDroppedFiles(void) {
  char* err = NULL;
  char a[160], b[160], list[330];
  char* names = (char*)"untouched";
  size_t length = 99;
  sst_table_t* view;
  sst_table_t* one;
  WriteShard("A", "a", a, sizeof(a));
  WriteShard("B", "e", b, sizeof(b));
  snprintf(list, sizeof(list), "%s,%s", a, b);
  view = sst_open(list, false, &err);
  EXPECT(view != NULL && err == NULL);
  EXPECT(sst_dropped_files(view, &names, &length, &err) == 1);
  EXPECT(names != NULL && length == strlen(b) + 1 && strcmp(names, b) == 0);
  sst_free(names);
  EXPECT(sst_dropped_files(view, NULL, NULL, &err) == 1 && err == NULL);
  sst_close(view);
  one = sst_open(a, false, &err);
  EXPECT(one != NULL);
  names = (char*)"untouched";
  EXPECT(sst_dropped_files(one, &names, &length, &err) == 0);
  EXPECT(names == NULL && length == 0 && err == NULL);
  sst_close(one);
  EXPECT(sst_dropped_files(NULL, NULL, NULL, &err) == -1 && err != NULL);
  sst_free(err);
  unlink(a);
  unlink(b);
}

/* Writes table `name` of keys "<prefix>00" .. "<prefix>19" in blocks of
 * about four entries; its path goes to `path`. */
static void WriteTable(const char* name, char prefix, char* path, size_t size) {
  char* err = NULL;
  int i;
  sst_options_t* options = sst_options_create();
  sst_builder_t* builder;
  PathIn(path, size, name);
  EXPECT(sst_options_set_block_size(options, 64, &err));
  builder = sst_builder_create(path, options, &err);
  EXPECT(builder != NULL);
  for (i = 0; i < 20; ++i) {
    char key[8], value[16];
    snprintf(key, sizeof(key), "%c%02d", prefix, i);
    snprintf(value, sizeof(value), "value-%c%02d", prefix, i);
    EXPECT(sst_builder_add(builder, key, 3, value, strlen(value), &err));
  }
  EXPECT(sst_builder_finish(builder, &err) && err == NULL);
  sst_builder_destroy(builder);
  sst_options_destroy(options);
}

/* Overwrites the magic of stored block `block` of the table at `path`. */
static void DamageBlock(const char* path, int block) {
  static char data[1 << 16];
  FILE* f = fopen(path, "r+b");
  size_t n = f == NULL ? 0 : fread(data, 1, sizeof(data), f);
  long i, seen = 0;
  for (i = 0; i + 8 <= (long)n; ++i) {
    if (memcmp(data + i, "DATABLK*", 8) != 0 || seen++ != block) continue;
    fseek(f, i, SEEK_SET);
    fwrite("XXXXXXXX", 1, 8, f);
    break;
  }
  EXPECT(seen > block);
  if (f != NULL) fclose(f);
}

/* Walks `view` in batches of up to 1,000 keys and checks that the walk
 * stops on the damaged table `damaged`: the batch that holds the last
 * entries before the failure already reports it, naming the table; every
 * key lies in [lower, upper) (upper NULL: none) and none starts with
 * `unreached`, the first letter of the table whose keys would come after
 * the failure. */
static void WalkToFailure(sst_table_t* view, bool reverse, const char* lower,
                          const char* upper, char unreached,
                          const char* damaged) {
  char* err = NULL;
  size_t count = 0, j, total = 0;
  sst_iterator_t* it =
      sst_iter_create(view, reverse, lower, strlen(lower), upper,
                      upper == NULL ? 0 : strlen(upper), &err);
  char* batch = sst_iter_next_batch(it, SST_KEYS, 1000, 1 << 20, &count, &err);
  const uint64_t* o = (const uint64_t*)batch;
  EXPECT(batch != NULL && count > 0);
  for (j = 0; batch != NULL && j < count; ++j, ++total) {
    const char* key = batch + o[j];
    EXPECT(o[j + 1] - o[j] == 3 && key[0] != unreached);
    EXPECT(memcmp(key, lower, strlen(lower)) >= 0);
    EXPECT(upper == NULL || memcmp(key, upper, strlen(upper)) < 0);
  }
  EXPECT(total > 0 && total < 40);
  EXPECT(err != NULL && strstr(err, damaged) != NULL);
  sst_free(err);
  err = NULL;
  sst_free(batch);
  EXPECT(sst_iter_next_batch(it, SST_KEYS, 1000, 1 << 20, &count, &err) ==
             NULL &&
         count == 0 && err != NULL && strstr(err, damaged) != NULL);
  sst_free(err);
  err = NULL;
  EXPECT(!sst_iter_status(it, &err) && err != NULL);
  sst_free(err);
  sst_iter_destroy(it);
}

/* Tables a, b and c; block 2 of b damaged. Walks forwards below "c",
 * backwards from below "c" down to "b", and forwards unbounded all stop
 * at b with its failure, before c's (or, backwards, a's) keys. */
static void TestDamagedMember(void) {
  char* err = NULL;
  char a[160], b[160], c[160];
  const char* paths[3];
  sst_table_t* view;
  WriteTable("a.sst", 'a', a, sizeof(a));
  WriteTable("b.sst", 'b', b, sizeof(b));
  WriteTable("c.sst", 'c', c, sizeof(c));
  DamageBlock(b, 2);
  paths[0] = a;
  paths[1] = b;
  paths[2] = c;
  view = sst_open_list(paths, 3, false, &err);
  EXPECT(view != NULL && err == NULL);
  sst_set_log_handler(NULL, NULL, 3); /* the damaged block's lines */
  WalkToFailure(view, false, "", "c", 'c', b);
  WalkToFailure(view, true, "b", "c", 'a', b);
  WalkToFailure(view, false, "", NULL, 'c', b);
  sst_set_log_handler(NULL, NULL, 0);
  sst_close(view);
  unlink(a);
  unlink(b);
  unlink(c);
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_views_test.XXXXXX")) return 1;
  TestDroppedFiles();
  TestDamagedMember();
  return FinishTest("sstable extended C interface, merged views");
}
