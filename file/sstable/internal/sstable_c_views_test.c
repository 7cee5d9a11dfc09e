/*
 * Test of the extended C interface's account of merged views, compiled as C
 * and linked against the shared library: the files a view drops because
 * their shard is already held by an earlier file of the same set.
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

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_views_test.XXXXXX")) return 1;
  TestDroppedFiles();
  return FinishTest("sstable extended C interface, merged views");
}
