/*
 * Test of build threads through the extended C interface, compiled as C and
 * linked against the shared library: a streaming build with N threads runs
 * N - 1 more threads while the builder lives, none once it is finished, and
 * writes the same bytes whatever N; pipelined compression, the former name
 * of two threads, likewise.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

/* ThreadCount() once it is `want`, waiting up to two seconds for it: a
 * thread whose join has returned may stay listed until the kernel has
 * reaped it. The count seen last when it never gets there. */
static int ThreadCountOnceAt(int want) {
  int n = ThreadCount(), i;
  for (i = 0; i < 2000 && n != want; ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
    n = ThreadCount();
  }
  return n;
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
    EXPECT(during - ThreadCountOnceAt(during - (kThreads[run] - 1)) ==
           kThreads[run] - 1);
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

/* Refused: the threads and pipelined compression disagree, in either
 * order; threads 2 agrees. */
static void TestPipelinedDisagreesWithThreads(void) {
  char* err = NULL;
  sst_options_t* options = sst_options_create();
  EXPECT(sst_options_set_threads(options, 4, &err));
  EXPECT(!sst_options_set_pipelined_compression(options, true, &err) &&
         err != NULL && strstr(err, "pipelined") != NULL);
  sst_free(err);
  err = NULL;
  EXPECT(sst_options_set_threads(options, 2, &err));
  EXPECT(sst_options_set_pipelined_compression(options, true, &err));
  EXPECT(!sst_options_set_threads(options, 3, &err) && err != NULL);
  sst_free(err);
  err = NULL;
  EXPECT(sst_options_set_pipelined_compression(options, false, &err));
  EXPECT(sst_options_set_threads(options, 3, &err));
  sst_options_destroy(options);
}

/* Pipelined compression, the former name of two threads, reaches the
 * streaming build: one more thread while the builder lives than once it is
 * finished, none without it; the file is the one built without. */
static void TestPipelinedCompression(void) {
  char* err = NULL;
  char key[16], value[64], path[2][128];
  char* bytes[2];
  long size[2];
  int pipelined, i;
  for (pipelined = 0; pipelined < 2; ++pipelined) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    int during;
    EXPECT(sst_options_set_codec_name(options, "snappy", &err));
    EXPECT(sst_options_set_block_size(options, 512, &err));
    EXPECT(sst_options_set_sorted_input(options, true, &err));
    EXPECT(sst_options_set_pipelined_compression(options, pipelined, &err));
    PathIn(path[pipelined], sizeof(path[0]), pipelined ? "piped" : "plain");
    builder = sst_builder_create(path[pipelined], options, &err);
    sst_options_destroy(options);
    EXPECT(builder != NULL);
    for (i = 0; i < kEntries; ++i) {
      size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
      EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
    }
    during = ThreadCount();
    EXPECT(sst_builder_finish(builder, &err));
    EXPECT(during - ThreadCountOnceAt(during - pipelined) == pipelined);
    sst_builder_destroy(builder);
    bytes[pipelined] = ReadWhole(path[pipelined], &size[pipelined]);
  }
  EXPECT(size[0] > 0 && size[0] == size[1] && bytes[0] && bytes[1] &&
         memcmp(bytes[0], bytes[1], (size_t)size[0]) == 0);
  for (i = 0; i < 2; ++i) {
    free(bytes[i]);
    remove(path[i]);
  }
}

int main(void) {
  if (!MakeScratchDir("/tmp/sstable_c_threads_test.XXXXXX")) return 1;
  TestBuildThreads();
  TestPipelinedDisagreesWithThreads();
  TestPipelinedCompression();
  return FinishTest("sstable extended C interface: build threads");
}
