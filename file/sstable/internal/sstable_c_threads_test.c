/*
 * Test of build threads through the extended C interface, compiled as C and
 * linked against the shared library: a streaming build with N threads runs
 * N - 1 more threads while the builder lives, none once it is finished, and
 * writes the same bytes whatever N.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file/sstable/internal/sstable_c_ext_test_util.h"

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

/* The thread count reaches the streaming build: once its first blocks are
 * cut, N - 1 more threads while the builder lives than once it is
 * finished; the file is the one built with one thread. Counts outside 1 to
 * 256 are refused. (Counted against the count after the finish, since a
 * sanitizer's runtime starts a thread of its own with the first thread the
 * process makes.) */
static void TestBuildThreads(void) {
  static const int kThreads[] = {1, 2, 3, 8};
  enum { kRuns = sizeof(kThreads) / sizeof(kThreads[0]) };
  char* err = NULL;
  char key[16], value[64], path[kRuns][128];
  char* bytes[kRuns];
  long size[kRuns];
  int run, i;
  sst_options_t* options = sst_options_create();
  EXPECT(!sst_options_set_threads(options, 0, &err) && err != NULL);
  sst_free(err);
  err = NULL;
  EXPECT(!sst_options_set_threads(options, 257, &err) && err != NULL);
  sst_free(err);
  err = NULL;
  sst_options_destroy(options);
  for (run = 0; run < kRuns; ++run) {
    sst_builder_t* builder;
    char name[16];
    int during;
    options = sst_options_create();
    EXPECT(sst_options_set_codec_name(options, "snappy", &err));
    EXPECT(sst_options_set_block_size(options, 512, &err));
    EXPECT(sst_options_set_sorted_input(options, true, &err));
    EXPECT(sst_options_set_threads(options, kThreads[run], &err));
    snprintf(name, sizeof(name), "threads%d", kThreads[run]);
    PathIn(path[run], sizeof(path[0]), name);
    builder = sst_builder_create(path[run], options, &err);
    sst_options_destroy(options);
    EXPECT(builder != NULL);
    for (i = 0; i < kEntries; ++i) {
      size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
      EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
    }
    during = ThreadCount();
    EXPECT(sst_builder_finish(builder, &err));
    EXPECT(during - ThreadCount() == kThreads[run] - 1);
    sst_builder_destroy(builder);
    bytes[run] = ReadWhole(path[run], &size[run]);
  }
  for (run = 0; run < kRuns; ++run) {
    EXPECT(size[run] > 0 && size[run] == size[0] && bytes[run] && bytes[0] &&
           memcmp(bytes[run], bytes[0], (size_t)size[0]) == 0);
  }
  for (run = 0; run < kRuns; ++run) {
    free(bytes[run]);
    remove(path[run]);
  }
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_threads_test.XXXXXX")) return 1;
  TestBuildThreads();
  return FinishTest("sstable extended C interface: build threads");
}
