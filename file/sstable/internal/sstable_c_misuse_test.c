/*
 * Test of the extended C interface's refusals, compiled as C and linked
 * against the shared library: null handles, bad options, failed and misused
 * builds, files that are no table, reserved metadata keys and malformed
 * packed entries each reported with a reason; log lines routed to a handler.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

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

/* Arguments outside what each call takes are refused with a reason and
 * change nothing: a batch of parts that are no part, a null key, negative
 * counts and sizes for the flags that hold them, a shard of no set. */
static void TestRefusedArguments(void) {
  static const char* const kCountFlags[] = {
      "on_disk_sstable_block_cache", "on_disk_sstable_shared_cache_bytes",
      "sstable_max_open_files", "sstable_builder_kept_arena_mb"};
  static const int kBadParts[] = {-1, 0, 4, -4, 7};
  static const struct {
    int shard, shards;
  } kNoShard[] = {{7, 4}, {4, 4}, {-1, 4}, {0, 0}, {0, -2}};
  char* err = NULL;
  char path[128], name[64], *before, *after, *batch;
  size_t count, i;
  sst_table_t* table;
  sst_iterator_t* it;
  PathIn(path, sizeof(path), "refusals.sst");
  EXPECT(BuildTable(path, "none", 4096));
  table = sst_open(path, false, &err);
  it = sst_iter_create(table, false, NULL, 0, NULL, 0, &err);
  EXPECT(it != NULL);
  for (i = 0; i < sizeof(kBadParts) / sizeof(kBadParts[0]); ++i) {
    count = 99;
    batch = sst_iter_next_batch(it, kBadParts[i], 10, 1 << 20, &count, &err);
    EXPECT(batch == NULL && count == 0 && TakeError(&err, "bad batch"));
  }
  /* The refusals consumed nothing: the walk still starts at entry 0. */
  batch = sst_iter_next_batch(it, SST_KEYS, kEntries, 1 << 20, &count, &err);
  EXPECT(batch != NULL && count == kEntries && err == NULL);
  sst_free(batch);
  sst_iter_destroy(it);
  sst_close(table);
  EXPECT(sst_shard_of(NULL, 2, 4, NULL, &err) == -1);
  EXPECT(TakeError(&err, "null key"));
  EXPECT(sst_shard_of(NULL, 0, 4, NULL, &err) >= 0 && err == NULL);
  for (i = 0; i < sizeof(kCountFlags) / sizeof(kCountFlags[0]); ++i) {
    before = sst_get_flag(kCountFlags[i], &err);
    EXPECT(before != NULL);
    EXPECT(!sst_set_flag(kCountFlags[i], "-1", &err));
    EXPECT(TakeError(&err, kCountFlags[i]));
    EXPECT(!sst_set_flag(kCountFlags[i], "-5", &err));
    EXPECT(TakeError(&err, "-5"));
    after = sst_get_flag(kCountFlags[i], &err);
    EXPECT(after != NULL && before != NULL && strcmp(before, after) == 0);
    EXPECT(sst_set_flag(kCountFlags[i], "0", &err) && err == NULL);
    EXPECT(before == NULL || sst_set_flag(kCountFlags[i], before, &err));
    sst_free(before);
    sst_free(after);
  }
  for (i = 0; i < sizeof(kNoShard) / sizeof(kNoShard[0]); ++i) {
    memset(name, 'x', sizeof(name));
    EXPECT(sst_shard_path("p", kNoShard[i].shard, kNoShard[i].shards, name,
                          sizeof(name)) == 0);
    EXPECT(name[0] == '\0');
  }
  EXPECT(sst_shard_path("p", 3, 4, name, sizeof(name)) == 16);
  EXPECT(strcmp(name, "p-00003-of-00004") == 0);
  remove(path);
}

/* Builds 3000 entries into `path` (sorted input or not); returns the
 * reason of the failed build in a new string (NULL when it succeeded),
 * under a file size limit of 20000 bytes when `small_files` (in a child). */
static char* FailedBuild(const char* path, bool sorted, bool small_files,
                         int entries) {
  char* err = NULL;
  char key[16], reason[512];
  int fds[2], i, wstatus;
  ssize_t n = 0;
  pid_t pid;
  EXPECT(pipe(fds) == 0);
  pid = fork();
  if (pid == 0) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    bool ok = true;
    if (small_files) {
      struct rlimit limit = {20000, 20000};
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    sst_options_set_sorted_input(options, sorted, &err);
    builder = sst_builder_create(path, options, &err);
    for (i = 0; ok && i < entries; ++i) {
      snprintf(key, sizeof(key), "k%06d", i);
      ok =
          sst_builder_add(builder, key, strlen(key),
                          "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", 40, &err);
    }
    ok = ok && sst_builder_finish(builder, &err);
    if (!ok && err != NULL) n = write(fds[1], err, strlen(err));
    _exit(n >= 0 ? 0 : 1);
  }
  close(fds[1]);
  memset(reason, 0, sizeof(reason));
  n = read(fds[0], reason, sizeof(reason) - 1);
  close(fds[0]);
  waitpid(pid, &wstatus, 0);
  EXPECT(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  return n > 0 ? strdup(reason) : NULL;
}

/* A failed build's reason names the output path once and the system's
 * cause, from the builder's own status. */
static void TestFailureReasons(void) {
  char path[128], want[256];
  char* reason;
  int sorted;
  for (sorted = 0; sorted < 2; ++sorted) {
    PathIn(path, sizeof(path), "fsz.sst");
    reason = FailedBuild(path, sorted, true, 3000);
    snprintf(want, sizeof(want), "cannot write %s: File too large", path);
    EXPECT(reason != NULL && strcmp(reason, want) == 0);
    free(reason);
    EXPECT(access(path, F_OK) != 0);
    PathIn(path, sizeof(path), "no/such/t.sst");
    reason = FailedBuild(path, sorted, false, 10);
    snprintf(want, sizeof(want), "cannot write %s: No such file or directory",
             path);
    EXPECT(reason != NULL && strcmp(reason, want) == 0);
    free(reason);
  }
  PathIn(path, sizeof(path), "empty.sst");
  reason = FailedBuild(path, false, false, 0);
  EXPECT(reason != NULL && strcmp(reason, "no entries: no table written") == 0);
  free(reason);
}

/* Reads the whole file at `path` into a new array; its size in *size. */
static char* ReadWhole(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  char* data;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  data = (char*)malloc((size_t)*size + 1);
  if (fread(data, 1, (size_t)*size, f) != (size_t)*size) *size = -1;
  fclose(f);
  return data;
}

/* Builds 3000 entries with `options` at `path`; true when built. */
static bool BuildWith(const char* path, const sst_options_t* options) {
  char* err = NULL;
  char key[16];
  int i;
  bool ok = true;
  sst_builder_t* builder = sst_builder_create(path, options, &err);
  for (i = 0; builder != NULL && ok && i < 3000; ++i) {
    snprintf(key, sizeof(key), "k%06d", i);
    ok = sst_builder_add(builder, key, strlen(key), "value", 5, &err);
  }
  ok = builder != NULL && ok && sst_builder_finish(builder, &err);
  sst_builder_destroy(builder);
  if (err) TakeError(&err, "");
  return ok;
}

/* The library's one table of build options, as the C setters see it: each
 * limit refused one past either end with the limit in the reason, and
 * accepted at both ends; the defaults are the table's. */
static void TestOptionLimitsAndDefaults(void) {
  static const struct {
    const char* what;
    int which; /* 0 block size, 1 memory limit, 2 threads, 3 codec */
    int64_t min, max;
  } kLimits[] = {
      {"block size must be 1 to 1073741824", 0, 1, (int64_t)1 << 30},
      {"memory limit must be 0 to 9223372036854775807", 1, 0, INT64_MAX},
      {"threads must be 1 to 256", 2, 1, 256},
      {"codec number must be 0 to 4", 3, 0, 4},
  };
  char* err = NULL;
  char path[128], other[128];
  char *a, *b;
  long a_size = 0, b_size = 0;
  size_t i;
  int end;
  sst_options_t* options = sst_options_create();
  for (i = 0; i < sizeof(kLimits) / sizeof(kLimits[0]); ++i) {
    for (end = 0; end < 4; ++end) {
      if (end == 3 && kLimits[i].max == INT64_MAX) continue; /* no past */
      const int64_t v = end == 0   ? kLimits[i].min - 1
                        : end == 1 ? kLimits[i].min
                        : end == 2 ? kLimits[i].max
                                   : kLimits[i].max + 1;
      const bool valid = end == 1 || end == 2;
      bool ok;
      switch (kLimits[i].which) {
        case 0:
          ok = sst_options_set_block_size(options, v, &err);
          break;
        case 1:
          ok = sst_options_set_memory_limit(options, v, &err);
          break;
        case 2:
          ok = sst_options_set_threads(options, (int)v, &err);
          break;
        default:
          ok = sst_options_set_codec(options, (int)v, &err);
          break;
      }
      EXPECT(ok == valid);
      EXPECT(valid ? err == NULL : TakeError(&err, kLimits[i].what));
    }
  }
  sst_options_destroy(options);
  EXPECT(sst_builder_create_sharded("p", 0, NULL, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "shard count must be 1 to 99999, not 0"));
  EXPECT(sst_builder_create_sharded("p", 100000, NULL, NULL, &err) == NULL);
  EXPECT(TakeError(&err, "shard count must be 1 to 99999, not 100000"));
  /* Sorted input with a memory limit: refused when the builder is made. */
  options = sst_options_create();
  EXPECT(sst_options_set_sorted_input(options, true, &err));
  EXPECT(sst_options_set_memory_limit(options, 4096, &err));
  PathIn(path, sizeof(path), "sorted-limit.sst");
  EXPECT(sst_builder_create(path, options, &err) == NULL);
  EXPECT(TakeError(&err, "a memory limit has no use"));
  sst_options_destroy(options);
  /* The defaults: the same file as the table's defaults given by hand
   * (4096-byte blocks, no compression), another one than 64 KiB blocks. */
  PathIn(path, sizeof(path), "defaults.sst");
  EXPECT(BuildWith(path, NULL));
  options = sst_options_create();
  EXPECT(sst_options_set_block_size(options, 4096, &err));
  EXPECT(sst_options_set_codec_name(options, "none", &err));
  PathIn(other, sizeof(other), "explicit.sst");
  EXPECT(BuildWith(other, options));
  a = ReadWhole(path, &a_size);
  b = ReadWhole(other, &b_size);
  EXPECT(a != NULL && b != NULL && a_size > 0 && a_size == b_size &&
         memcmp(a, b, (size_t)a_size) == 0);
  free(b);
  EXPECT(sst_options_set_block_size(options, 65536, &err));
  EXPECT(BuildWith(other, options));
  b = ReadWhole(other, &b_size);
  EXPECT(b != NULL && (a_size != b_size || memcmp(a, b, (size_t)a_size) != 0));
  free(a);
  free(b);
  sst_options_destroy(options);
  remove(path);
  remove(other);
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_misuse_test.XXXXXX")) return 1;
  TestOptionLimitsAndDefaults();
  TestFailureReasons();
  TestRefusedArguments();
  TestMisuseAndFailures();
  TestLogRouting();
  TestReservedMetadata();
  TestAddPacked();
  return FinishTest("sstable extended C interface: misuse and failures");
}
