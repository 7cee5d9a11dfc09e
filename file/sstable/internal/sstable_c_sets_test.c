/*
 * Test of shard sets and merged views through the extended C interface,
 * compiled as C and linked against the shared library: sets written whole
 * and shard by shard, and a spilled build, opened read and mapped by pattern
 * and by list; a view whose entry count is beyond what an int holds.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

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

/* Removes the `shards` files of the set `name` in the scratch directory. */
static void RemoveSet(const char* name, int shards) {
  char path[128], shard_name[160];
  int shard;
  PathIn(path, sizeof(path), name);
  for (shard = 0; shard < shards; ++shard) {
    sst_shard_path(path, shard, shards, shard_name, sizeof(shard_name));
    EXPECT(remove(shard_name) == 0);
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
  remove(path);
  RemoveSet("whole", 4);
  RemoveSet("parts", 3);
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

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_sets_test.XXXXXX")) return 1;
  TestShardSetsAndMergedViews();
  TestLargeEntryCount();
  return FinishTest("sstable extended C interface: shard sets and views");
}
