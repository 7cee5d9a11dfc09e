/*
 * Test of the shard-set builder of the extended C interface, compiled as C
 * and linked against the shared library: a set whose shards did not all
 * receive an entry, a set rebuilt under its name with another shard count,
 * a failed build that leaves none of its files behind, long names, Bloom
 * filters, and a killed build whose leftover the next build removes.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_test_util.h"
#include "file/sstable/public/sstable_c_ext.h"

/* Releases *errptr; true when it held a reason containing `part`. */
static bool TakeError(char** errptr, const char* part) {
  bool ok = *errptr != NULL && strstr(*errptr, part) != NULL;
  if (!ok) fprintf(stderr, "reason: %s\n", *errptr ? *errptr : "(none)");
  sst_free(*errptr);
  *errptr = NULL;
  return ok;
}

/* Number of entries of the scratch directory whose names start with
 * `prefix` (hidden names included). */
static int CountFiles(const char* prefix) {
  int n = 0;
  struct dirent* entry;
  DIR* dir = opendir(g_dir);
  if (dir == NULL) return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (strncmp(entry->d_name, prefix, strlen(prefix)) == 0) ++n;
  }
  closedir(dir);
  return n;
}

static bool Exists(const char* path) { return access(path, F_OK) == 0; }

/* Removes every file of the scratch directory. */
static void EmptyScratchDir(void) {
  char path[512];
  struct dirent* entry;
  DIR* dir = opendir(g_dir);
  if (dir == NULL) return;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' &&
        (entry->d_name[1] == '\0' || strcmp(entry->d_name, "..") == 0)) {
      continue;
    }
    snprintf(path, sizeof(path), "%s/%s", g_dir, entry->d_name);
    if (remove(path) != 0) perror(path);
  }
  closedir(dir);
}

/* Key i of the tests: "key" and i. */
static size_t Key(int i, char* out) { return (size_t)sprintf(out, "key%d", i); }

/* Builds keys 0..n-1 with values "<tag><i>" as a set of `shards` at
 * `path`; returns sst_builder_finish's result (the reason in *errptr). */
static bool BuildSet(const char* path, int shards, int n, const char* tag,
                     char** errptr) {
  char key[32], value[64];
  int i;
  bool ok;
  sst_builder_t* builder =
      sst_builder_create_sharded(path, shards, NULL, NULL, errptr);
  if (builder == NULL) return false;
  for (i = 0; i < n; ++i) {
    size_t kl = Key(i, key);
    int vl = sprintf(value, "%s%d", tag, i);
    EXPECT(sst_builder_add(builder, key, kl, value, (size_t)vl, errptr));
  }
  ok = sst_builder_finish(builder, errptr);
  sst_builder_destroy(builder);
  return ok;
}

/* Writes shard `shard` of a set of `shards` at `path` (set id 7) holding
 * one key that routes there: a table of an earlier set. */
static void WriteShardOf(const char* path, int shard, int shards) {
  char* err = NULL;
  char key[32];
  int i = 0;
  size_t kl = Key(i, key);
  sst_builder_t* builder;
  while (sst_shard_of(key, kl, shards, NULL, &err) != shard) kl = Key(++i, key);
  builder = sst_builder_create_shard(path, shard, shards, 7, NULL, NULL, &err);
  EXPECT(builder != NULL && sst_builder_add(builder, key, kl, "old", 3, &err) &&
         sst_builder_finish(builder, &err));
  sst_builder_destroy(builder);
  EXPECT(err == NULL);
}

/* True when the view `pattern` answers keys 0..n-1 with "<tag><i>". */
static bool ReadsSet(const char* pattern, int n, const char* tag) {
  char* err = NULL;
  char key[32], expected[64], *value = NULL;
  size_t length = 0;
  int i, good = 0;
  sst_table_t* view = sst_open(pattern, false, &err);
  if (view == NULL) return TakeError(&err, "") && false;
  for (i = 0; i < n; ++i) {
    size_t kl = Key(i, key);
    int el = sprintf(expected, "%s%d", tag, i);
    if (sst_get(view, key, kl, &value, &length, &err) == 1 &&
        length == (size_t)el && memcmp(value, expected, length) == 0) {
      ++good;
    }
    sst_free(value);
    value = NULL;
  }
  sst_close(view);
  return good == n;
}

/* One key among eight shards: the build succeeds, writes the key's shard
 * only, and removes a shard an earlier build left at an empty shard's
 * name. */
static void TestEmptyShardsAreSuccess(void) {
  char* err = NULL;
  char path[128], name[192], pattern[160], key[32];
  int home, stale, i;
  PathIn(path, sizeof(path), "one");
  home = sst_shard_of(key, Key(0, key), 8, NULL, &err);
  stale = (home + 3) % 8;
  WriteShardOf(path, stale, 8);
  EXPECT(BuildSet(path, 8, 1, "v", &err));
  EXPECT(err == NULL);
  sst_free(err);
  err = NULL;
  for (i = 0; i < 8; ++i) {
    sst_shard_path(path, i, 8, name, sizeof(name));
    EXPECT(Exists(name) == (i == home));
  }
  EXPECT(CountFiles("") == 3); /* ".", ".." and the one shard */
  snprintf(pattern, sizeof(pattern), "%s-*", path);
  EXPECT(ReadsSet(pattern, 1, "v"));
  /* No entry at all: no set, and the failure says so. */
  EXPECT(!BuildSet(path, 8, 0, "v", &err));
  EXPECT(TakeError(&err, "no entry"));
  EmptyScratchDir();
}

static int g_removed_lines = 0;

static void CountRemovedLines(void* arg, int severity, const char* text,
                              size_t length) {
  (void)arg;
  (void)length;
  if (severity == 1 && strstr(text, "removed ") == text) ++g_removed_lines;
}

/* A set of 4 shards rebuilt with 2 under the same name: the older files
 * go (one WARNING line each) and every key reads its new value. */
static void TestRebuildWithAnotherCount(void) {
  char* err = NULL;
  char path[128], pattern[160], name[192];
  int i;
  PathIn(path, sizeof(path), "re");
  snprintf(pattern, sizeof(pattern), "%s-*", path);
  EXPECT(BuildSet(path, 4, 300, "old", &err));
  sst_set_log_handler(CountRemovedLines, NULL, 1);
  EXPECT(BuildSet(path, 2, 300, "new", &err));
  sst_set_log_handler(NULL, NULL, 0);
  EXPECT(err == NULL);
  EXPECT(g_removed_lines == 4);
  for (i = 0; i < 4; ++i) {
    sst_shard_path(path, i, 4, name, sizeof(name));
    EXPECT(!Exists(name));
  }
  EXPECT(CountFiles("re-") == 2);
  EXPECT(ReadsSet(pattern, 300, "new"));
  /* The removal alone, as a caller that writes shard by shard runs it. */
  sst_shard_path(path, 2, 3, name, sizeof(name));
  WriteShardOf(path, 2, 3);
  EXPECT(sst_remove_other_shard_counts(path, 2, &err) == 1 && !Exists(name));
  EXPECT(sst_remove_other_shard_counts(path, 2, &err) == 0);
  EXPECT(CountFiles("re-") == 2);
  EXPECT(sst_remove_other_shard_counts("", 2, &err) == -1);
  EXPECT(TakeError(&err, "empty output path"));
  EmptyScratchDir();
}

/* A shard that cannot be put in place (a directory holds its name) fails
 * the build before any shard is put in place: no shard of it stays, the
 * earlier set of another count stays whole, and no unfinished file is
 * left. */
static void TestFailureRemovesWhatItWrote(void) {
  char* err = NULL;
  char path[128], pattern[160], name[192];
  PathIn(path, sizeof(path), "fail");
  snprintf(pattern, sizeof(pattern), "%s-*", path);
  EXPECT(BuildSet(path, 2, 200, "old", &err));
  sst_shard_path(path, 1, 4, name, sizeof(name));
  EXPECT(mkdir(name, 0755) == 0);
  EXPECT(!BuildSet(path, 4, 200, "new", &err));
  EXPECT(TakeError(&err, "is a directory"));
  EXPECT(CountFiles("fail-") == 3); /* the old pair and the directory */
  EXPECT(CountFiles(".fail") == 0);
  rmdir(name);
  EXPECT(ReadsSet(pattern, 200, "old"));
  EmptyScratchDir();
}

/* Output names near the file-name limit and a long directory: every
 * temporary name (batch tables, the hidden build name) stays within
 * NAME_MAX, so spilling single and sharded builds work where a plain
 * build does. */
static void TestLongNames(void) {
  char* err = NULL;
  char dir[512], path[800], pattern[820], key[32], value[32];
  sst_options_t* options = sst_options_create();
  sst_builder_t* builder;
  int i, sharded;
  EXPECT(sst_options_set_memory_limit(options, 1, &err));
  PathIn(dir, sizeof(dir), "");
  memset(dir + strlen(dir), 'd', 200);
  dir[strlen(g_dir) + 1 + 200] = '\0';
  EXPECT(mkdir(dir, 0700) == 0);
  for (sharded = 0; sharded < 2; ++sharded) {
    if (sharded) {
      snprintf(path, sizeof(path), "%s/set", dir);
      builder = sst_builder_create_sharded(path, 4, NULL, options, &err);
    } else {
      snprintf(path, sizeof(path), "%s/%0240d", dir, 7);
      builder = sst_builder_create(path, options, &err);
    }
    for (i = 0; i < 50; ++i) {
      size_t kl = Key(i, key);
      int vl = sprintf(value, "long%d", i);
      EXPECT(builder != NULL &&
             sst_builder_add(builder, key, kl, value, (size_t)vl, &err));
    }
    EXPECT(builder != NULL && sst_builder_finish(builder, &err));
    if (err != NULL) TakeError(&err, "");
    sst_builder_destroy(builder);
    snprintf(pattern, sizeof(pattern), sharded ? "%s-*" : "%s", path);
    EXPECT(ReadsSet(pattern, 50, "long"));
  }
  snprintf(path, sizeof(path), "%s/%0240d", dir, 7);
  remove(path);
  snprintf(path, sizeof(path), "%s/set", dir);
  for (i = 0; i < 4; ++i) {
    snprintf(pattern, sizeof(pattern), "%s-%05d-of-00004", path, i);
    remove(pattern);
  }
  EXPECT(rmdir(dir) == 0);
  sst_options_destroy(options);
}

/* True when the table at `path` carries a Bloom filter item. */
static bool HasBloom(const char* path) {
  char* err = NULL;
  char* value = NULL;
  size_t length = 0;
  bool found;
  sst_table_t* table = sst_open(path, false, &err);
  if (table == NULL) return TakeError(&err, "") && false;
  found = sst_metadata(table, "sstable.BLOOM", 13, &value, &length, &err);
  sst_free(value);
  sst_close(table);
  return found && length > 10;
}

/* The Bloom option reaches every shard of a set and a single table; off,
 * no file carries the item. The set reads the same either way. */
static void TestBloomFilters(void) {
  char* err = NULL;
  char path[128], pattern[160], name[192];
  int bloom, shard;
  for (bloom = 0; bloom < 2; ++bloom) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    char key[32], value[32];
    int i;
    EXPECT(sst_options_set_bloom(options, bloom, &err));
    PathIn(path, sizeof(path), "bloom");
    builder = sst_builder_create_sharded(path, 3, NULL, options, &err);
    EXPECT(builder != NULL);
    for (i = 0; builder != NULL && i < 300; ++i) {
      size_t kl = Key(i, key);
      int vl = sprintf(value, "b%d", i);
      EXPECT(sst_builder_add(builder, key, kl, value, (size_t)vl, &err));
    }
    EXPECT(builder != NULL && sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
    for (shard = 0; shard < 3; ++shard) {
      sst_shard_path(path, shard, 3, name, sizeof(name));
      EXPECT(HasBloom(name) == (bloom == 1));
    }
    snprintf(pattern, sizeof(pattern), "%s-*", path);
    EXPECT(ReadsSet(pattern, 300, "b"));
    PathIn(path, sizeof(path), "single");
    builder = sst_builder_create(path, options, &err);
    EXPECT(builder != NULL && sst_builder_add(builder, "k", 1, "v", 1, &err) &&
           sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
    EXPECT(HasBloom(path) == (bloom == 1));
    sst_options_destroy(options);
    EXPECT(err == NULL);
    EmptyScratchDir();
  }
}

/* A build killed before it finished leaves its unfinished table (the one
 * temporary-file scheme: killed.sst.sstmp, which no pattern matches); the
 * next build of the same output takes it over and leaves nothing. */
static void TestKilledBuildIsCleanedUpByTheNext(void) {
  char* err = NULL;
  char path[128], key[32];
  int status = 0, i;
  pid_t child;
  PathIn(path, sizeof(path), "killed.sst");
  child = fork();
  if (child == 0) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    sst_options_set_sorted_input(options, true, &err);
    builder = sst_builder_create(path, options, &err);
    for (i = 0; builder != NULL && i < 20000; ++i) {
      size_t kl = (size_t)sprintf(key, "key%06d", i);
      sst_builder_add(builder, key, kl, "value", 5, &err);
    }
    raise(SIGKILL);
  }
  EXPECT(child > 0 && waitpid(child, &status, 0) == child);
  EXPECT(WIFSIGNALED(status) && CountFiles("killed.sst.sstmp") == 1);
  EXPECT(!Exists(path));
  {
    sst_builder_t* builder = sst_builder_create(path, NULL, &err);
    EXPECT(builder != NULL && sst_builder_add(builder, "k", 1, "v", 1, &err) &&
           sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
  }
  EXPECT(CountFiles("killed.sst.sstmp") == 0 && Exists(path));
  remove(path);
}

/* Shard i of a key-range set read as its own table: its first and last
 * keys into first/last (NUL-terminated, short keys only); false when it
 * cannot be read or is empty. */
static bool ShardBounds(const char* path, char* first, char* last) {
  char* err = NULL;
  size_t count = 0;
  char* batch;
  sst_iterator_t* it;
  sst_table_t* t = sst_open(path, false, &err);
  if (t == NULL) return TakeError(&err, "") && false;
  it = sst_iter_create(t, false, NULL, 0, NULL, 0, &err);
  batch = sst_iter_next_batch(it, SST_KEYS, SIZE_MAX, 1 << 20, &count, &err);
  if (batch != NULL && count > 0) {
    const uint64_t* o = (const uint64_t*)batch;
    memcpy(first, batch + o[0], o[1] - o[0]);
    first[o[1] - o[0]] = '\0';
    memcpy(last, batch + o[count - 1], o[count] - o[count - 1]);
    last[o[count] - o[count - 1]] = '\0';
  }
  sst_free(batch);
  sst_iter_destroy(it);
  sst_close(t);
  return count > 0;
}

/* A key-range set: cut from the data into shards of nearly equal size,
 * the chosen split points handed back; or routed by given split points. */
static void TestKeyRangeSets(void) {
  char* err = NULL;
  char path[128], name[192], first[64], last[64], key[32];
  size_t count = 0;
  int i, n = 4000;
  uint64_t offsets[3] = {0, 3, 6};
  char* points;
  sst_builder_t* b;
  PathIn(path, sizeof(path), "ranges");
  b = sst_builder_create_sharded(path, 4, "KeyRangeSharding", NULL, &err);
  EXPECT(b != NULL);
  for (i = 0; i < n; ++i) {
    size_t kl = (size_t)sprintf(key, "k%05d", (i * 7919) % n);
    EXPECT(sst_builder_add(b, key, kl, "v", 1, &err));
  }
  EXPECT(sst_builder_finish(b, &err));
  points = sst_builder_split_points(b, &count, &err);
  EXPECT(count == 3 && points != NULL);
  if (points != NULL && count == 3) {
    const uint64_t* o = (const uint64_t*)points;
    EXPECT(o[1] - o[0] == 6 && memcmp(points + o[0], "k01000", 6) == 0);
    EXPECT(memcmp(points + o[2], "k03000", 6) == 0);
  }
  sst_free(points);
  sst_builder_destroy(b);
  for (i = 0; i < 4; ++i) {
    char want_first[16], want_last[16];
    sprintf(want_first, "k%05d", i * 1000);
    sprintf(want_last, "k%05d", i * 1000 + 999);
    sst_shard_path(path, i, 4, name, sizeof(name));
    EXPECT(ShardBounds(name, first, last));
    EXPECT(strcmp(first, want_first) == 0 && strcmp(last, want_last) == 0);
  }
  /* Given split points; refused ones and refusals for other policies. */
  PathIn(path, sizeof(path), "given");
  b = sst_builder_create_sharded(path, 3, "KeyRangeSharding", NULL, &err);
  EXPECT(!sst_builder_set_split_points(b, "k02k01", offsets, 2, &err));
  EXPECT(TakeError(&err, "do not ascend"));
  EXPECT(!sst_builder_set_split_points(b, "k01", offsets, 1, &err));
  EXPECT(TakeError(&err, "1 split points for 3 shards"));
  EXPECT(sst_builder_set_split_points(b, "k01k02", offsets, 2, &err));
  for (i = 0; i < 3; ++i) {
    size_t kl = (size_t)sprintf(key, "k0%d", i);
    EXPECT(sst_builder_add(b, key, kl, "v", 1, &err));
  }
  EXPECT(sst_builder_finish(b, &err));
  sst_builder_destroy(b);
  for (i = 0; i < 3; ++i) {
    char want[8];
    sprintf(want, "k0%d", i);
    sst_shard_path(path, i, 3, name, sizeof(name));
    EXPECT(ShardBounds(name, first, last) && strcmp(first, want) == 0);
  }
  b = sst_builder_create_sharded(path, 3, NULL, NULL, &err);
  EXPECT(!sst_builder_set_split_points(b, "k01k02", offsets, 2, &err));
  EXPECT(TakeError(&err, "KeyRangeSharding"));
  sst_builder_destroy(b);
  EmptyScratchDir();
}

/* The bytes of file `path` into `out` (at most `capacity`); the length, or
 * -1 when it cannot be read. */
static long ReadAll(const char* path, char* out, size_t capacity) {
  FILE* f = fopen(path, "rb");
  size_t n;
  if (f == NULL) return -1;
  n = fread(out, 1, capacity, f);
  fclose(f);
  return (long)n;
}

/* A rebuild with the same count whose largest shard cannot be written (a
 * file-size limit) leaves every file of the earlier set byte for byte and
 * nothing of its own; the report of the earlier build named its shards. */
static void TestFailedRebuildKeepsTheEarlierSet(void) {
  static char before[4][65536], after[65536];
  long sizes[4];
  char* err = NULL;
  char path[128], name[192], key[32];
  int status = 0, i, written = 0;
  int64_t entries = 0, bytes = 0, total = 0;
  pid_t child;
  sst_builder_t* builder;
  const sst_set_report_t* report;
  PathIn(path, sizeof(path), "keep");
  builder = sst_builder_create_sharded(path, 4, NULL, NULL, &err);
  EXPECT(builder != NULL && sst_builder_set_report(builder) == NULL);
  for (i = 0; builder != NULL && i < 400; ++i) {
    size_t kl = Key(i, key);
    EXPECT(sst_builder_add(builder, key, kl, "old", 3, &err));
  }
  EXPECT(sst_builder_finish(builder, &err));
  report = sst_builder_set_report(builder);
  EXPECT(sst_set_report_shards(report) == 4);
  for (i = 0; i < 4; ++i) {
    written += sst_set_report_shard(report, i, &entries, &bytes) == 1;
    total += entries;
    sst_shard_path(path, i, 4, name, sizeof(name));
    sizes[i] = ReadAll(name, before[i], sizeof(before[i]));
    EXPECT(sizes[i] == bytes);
  }
  EXPECT(written == 4 && total == 400);
  EXPECT(sst_set_report_shard(report, 4, NULL, NULL) == -1);
  sst_builder_destroy(builder);
  child = fork();
  if (child == 0) {
    static char big[40000];
    struct rlimit limit = {30000, 30000};
    memset(big, 'b', sizeof(big));
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    builder = sst_builder_create_sharded(path, 4, NULL, NULL, &err);
    for (i = 0; builder != NULL && i < 400; ++i) {
      size_t kl = Key(i, key);
      sst_builder_add(builder, key, kl, i == 7 ? big : "new",
                      i == 7 ? sizeof(big) : 3, &err);
    }
    _exit(builder != NULL && !sst_builder_finish(builder, &err) ? 0 : 1);
  }
  EXPECT(child > 0 && waitpid(child, &status, 0) == child);
  EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (i = 0; i < 4; ++i) {
    sst_shard_path(path, i, 4, name, sizeof(name));
    EXPECT(ReadAll(name, after, sizeof(after)) == sizes[i] &&
           memcmp(after, before[i], (size_t)sizes[i]) == 0);
  }
  EXPECT(CountFiles("keep") == 4 && CountFiles(".keep") == 0);
  EmptyScratchDir();
}

/* One limit of the shard count everywhere, and removal refuses counts
 * below 1 before it touches a file. */
static void TestShardCountLimit(void) {
  char* err = NULL;
  char path[128], name[192];
  PathIn(path, sizeof(path), "lim");
  WriteShardOf(path, 0, 2);
  EXPECT(sst_remove_other_shard_counts(path, 0, &err) == -1);
  EXPECT(TakeError(&err, "shard count must be 1 to 99999, not 0"));
  EXPECT(CountFiles("lim-") == 1);
  EXPECT(sst_builder_create_sharded(path, 100000, NULL, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "shard count must be 1 to 99999, not 100000"));
  EXPECT(sst_builder_create_sharded(path, 2147483647, NULL, NULL, &err) ==
         NULL);
  EXPECT(TakeError(&err, "must be 1 to 99999"));
  EXPECT(sst_builder_create_shard(path, 0, 100000, 1, NULL, NULL, &err) ==
         NULL);
  EXPECT(TakeError(&err, "must be 1 to 99999"));
  EXPECT(sst_policy_create(NULL, 100000, &err) == NULL);
  EXPECT(TakeError(&err, "must be 1 to 99999"));
  EXPECT(sst_set_finisher_create(path, 100000, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "must be 1 to 99999"));
  EXPECT(sst_shard_path(path, 0, 100000, name, sizeof(name)) == 0);
  EXPECT(sst_shard_path(path, 4, 4, name, sizeof(name)) == 0);
  EXPECT(sst_shard_path(path, 0, 99999, name, sizeof(name)) ==
         strlen(path) + 15);
  EmptyScratchDir();
}

/* While one builder of a set lives, a second one of the same set fails at
 * once; the first one's set is what the name reads afterwards. */
static void TestSecondLiveBuildFailsAtOnce(void) {
  char* err = NULL;
  char path[128], pattern[160], key[32], value[32];
  int i;
  sst_builder_t* first;
  PathIn(path, sizeof(path), "two");
  snprintf(pattern, sizeof(pattern), "%s-*", path);
  first = sst_builder_create_sharded(path, 8, NULL, NULL, &err);
  EXPECT(first != NULL);
  EXPECT(sst_builder_create_sharded(path, 8, NULL, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "another build of"));
  EXPECT(sst_set_finisher_create(path, 8, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "another build of"));
  for (i = 0; first != NULL && i < 100; ++i) {
    size_t kl = Key(i, key);
    int vl = sprintf(value, "first%d", i);
    EXPECT(sst_builder_add(first, key, kl, value, (size_t)vl, &err));
  }
  EXPECT(sst_builder_finish(first, &err));
  sst_builder_destroy(first);
  EXPECT(ReadsSet(pattern, 100, "first"));
  EXPECT(BuildSet(path, 8, 100, "next", &err));
  EXPECT(ReadsSet(pattern, 100, "next"));
  EmptyScratchDir();
}

/* Shards written apart under the finisher's staging path, as workers of a
 * distributed build write them, are put in place by the finisher; a
 * missing shard fails the finish and leaves the earlier set. */
static void TestFinisherOfShardsWrittenApart(void) {
  char* err = NULL;
  char path[128], pattern[160], staging[256], key[32], value[32];
  int64_t counts[3] = {0, 0, 0};
  int pass, i, shard;
  PathIn(path, sizeof(path), "apart");
  snprintf(pattern, sizeof(pattern), "%s-*", path);
  for (pass = 0; pass < 2; ++pass) {
    const char* tag = pass == 0 ? "one" : "two";
    int64_t set_id = sst_new_set_id(path) + pass;
    sst_set_finisher_t* finisher = sst_set_finisher_create(path, 3, NULL, &err);
    sst_builder_t* writers[3];
    EXPECT(finisher != NULL && sst_set_finisher_report(finisher) == NULL);
    EXPECT(sst_set_finisher_staging_path(finisher, staging, sizeof(staging)) <
           sizeof(staging));
    for (i = 0; i < 3; ++i) {
      writers[i] =
          sst_builder_create_shard(staging, i, 3, set_id, NULL, NULL, &err);
      counts[i] = 0;
    }
    for (i = 0; i < 60; ++i) {
      size_t kl = Key(i, key);
      int vl = sprintf(value, "%s%d", tag, i);
      shard = sst_shard_of(key, kl, 3, NULL, &err);
      EXPECT(sst_builder_add(writers[shard], key, kl, value, (size_t)vl, &err));
      ++counts[shard];
    }
    for (i = 0; i < 3; ++i) {
      /* The second pass loses shard 1. */
      EXPECT(pass == 1 && i == 1 ? true : sst_builder_finish(writers[i], &err));
      sst_builder_destroy(writers[i]);
    }
    EXPECT(CountFiles("apart-") == (pass == 0 ? 0 : 3));
    if (pass == 0) {
      EXPECT(sst_set_finisher_finish(finisher, set_id, NULL, counts, &err));
      EXPECT(sst_set_report_shards(sst_set_finisher_report(finisher)) == 3);
    } else {
      EXPECT(!sst_set_finisher_finish(finisher, set_id, NULL, counts, &err));
      EXPECT(TakeError(&err, "its file is missing"));
    }
    sst_set_finisher_destroy(finisher);
    EXPECT(CountFiles(".apart") == 0 && CountFiles("apart.") == 0);
    EXPECT(ReadsSet(pattern, 60, "one"));
  }
  EmptyScratchDir();
}

/* Builds keys 0..n-1 with values "<tag><i>" as a published set of 4
 * shards under `name`; the version it published, or -1. */
static int64_t PublishSet(const char* name, int n, const char* tag) {
  char* err = NULL;
  char key[32], value[64];
  int i;
  int64_t version = -1;
  sst_options_t* options = sst_options_create();
  sst_builder_t* builder;
  EXPECT(sst_options_set_publish(options, true, 2, &err));
  builder = sst_builder_create_sharded(name, 4, NULL, options, &err);
  sst_options_destroy(options);
  for (i = 0; builder != NULL && i < n; ++i) {
    size_t kl = Key(i, key);
    int vl = sprintf(value, "%s%d", tag, i);
    EXPECT(sst_builder_add(builder, key, kl, value, (size_t)vl, &err));
  }
  if (builder != NULL && sst_builder_finish(builder, &err)) {
    version = sst_set_report_version(sst_builder_set_report(builder));
  }
  sst_builder_destroy(builder);
  EXPECT(err == NULL);
  return version;
}

/* A published set: NAME opens as the set, versions are listed, rollback
 * switches back, verify checks every file; existing shard files and
 * shards finished apart publish as versions too. */
static void TestPublishedSets(void) {
  char* err = NULL;
  char name[128], parts[128], staging[256], shard[192];
  const char* files[2];
  size_t count = 0;
  int i;
  sst_version_info_t* versions;
  sst_set_finisher_t* finisher;
  int64_t counts[2] = {0, 0};
  PathIn(name, sizeof(name), "pub");
  EXPECT(PublishSet(name, 100, "one") == 1);
  EXPECT(PublishSet(name, 100, "two") == 2);
  EXPECT(PublishSet(name, 100, "three") == 3);
  EXPECT(ReadsSet(name, 100, "three"));
  versions = sst_set_versions(name, &count, &err);
  EXPECT(versions != NULL && count == 2);
  if (versions != NULL && count == 2) {
    EXPECT(versions[0].version == 2 && versions[1].version == 3);
    EXPECT(versions[1].current == 1 && versions[0].current == 0);
    EXPECT(versions[1].entries == 100 && versions[1].shards == 4);
  }
  sst_free(versions);
  EXPECT(sst_verify_published(name, &err));
  EXPECT(sst_set_rollback(name, 0, &err) == 2);
  EXPECT(ReadsSet(name, 100, "two"));
  EXPECT(sst_set_rollback(name, 1, &err) == -1);
  EXPECT(TakeError(&err, "not kept"));
  EXPECT(sst_set_versions("", &count, &err) == NULL);
  EXPECT(TakeError(&err, "no set is published"));
  /* Existing shard files of one set. */
  PathIn(parts, sizeof(parts), "parts");
  EXPECT(BuildSet(parts, 2, 50, "p", &err));
  sst_shard_path(parts, 0, 2, shard, sizeof(shard));
  files[0] = strdup(shard);
  sst_shard_path(parts, 1, 2, shard, sizeof(shard));
  files[1] = strdup(shard);
  EXPECT(sst_publish_files(name, files, 1, 2, &err) == -1);
  EXPECT(TakeError(&err, "incomplete set"));
  EXPECT(sst_publish_files(name, files, 2, 2, &err) == 4);
  EXPECT(ReadsSet(name, 50, "p"));
  free((void*)files[0]);
  free((void*)files[1]);
  /* Shards finished apart, published by the finisher. */
  finisher = sst_set_finisher_create(name, 2, NULL, &err);
  EXPECT(finisher != NULL);
  sst_set_finisher_staging_path(finisher, staging, sizeof(staging));
  for (i = 0; i < 2; ++i) {
    char key[32], value[32];
    int k;
    sst_builder_t* w =
        sst_builder_create_shard(staging, i, 2, 99, NULL, NULL, &err);
    for (k = 0; k < 40; ++k) {
      size_t kl = Key(k, key);
      int vl = sprintf(value, "apart%d", k);
      if (sst_shard_of(key, kl, 2, NULL, &err) != i) continue;
      EXPECT(sst_builder_add(w, key, kl, value, (size_t)vl, &err));
      ++counts[i];
    }
    EXPECT(sst_builder_finish(w, &err));
    sst_builder_destroy(w);
  }
  EXPECT(sst_set_finisher_publish(finisher, 99, NULL, counts, 2, &err));
  EXPECT(sst_set_report_version(sst_set_finisher_report(finisher)) == 5);
  sst_set_finisher_destroy(finisher);
  EXPECT(ReadsSet(name, 40, "apart"));
  EmptyScratchDir();
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_shard_test.XXXXXX")) return 1;
  TestEmptyShardsAreSuccess();
  TestRebuildWithAnotherCount();
  TestFailureRemovesWhatItWrote();
  TestLongNames();
  TestBloomFilters();
  TestKilledBuildIsCleanedUpByTheNext();
  TestKeyRangeSets();
  TestFailedRebuildKeepsTheEarlierSet();
  TestShardCountLimit();
  TestSecondLiveBuildFailsAtOnce();
  TestFinisherOfShardsWrittenApart();
  TestPublishedSets();
  return FinishTest("sstable shard-set builder");
}
