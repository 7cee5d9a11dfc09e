/*
 * Test of pipelined compression through the extended C interface, compiled
 * as C and linked against the shared library: the streaming build runs one
 * more thread while the builder lives and writes the same bytes as without.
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

/* Pipelined compression reaches the streaming build: one more thread while
 * the builder lives, none after it; the file is the one built without. */
static void TestPipelinedCompression(void) {
  char* err = NULL;
  char key[16], value[64], path[2][128];
  char* bytes[2];
  long size[2];
  int pipelined, i;
  const int before = ThreadCount();
  for (pipelined = 0; pipelined < 2; ++pipelined) {
    sst_options_t* options = sst_options_create();
    sst_builder_t* builder;
    EXPECT(sst_options_set_codec_name(options, "snappy", &err));
    EXPECT(sst_options_set_sorted_input(options, true, &err));
    EXPECT(sst_options_set_pipelined_compression(options, pipelined, &err));
    PathIn(path[pipelined], sizeof(path[0]), pipelined ? "piped" : "plain");
    builder = sst_builder_create(path[pipelined], options, &err);
    sst_options_destroy(options);
    EXPECT(builder != NULL && ThreadCount() == before + pipelined);
    for (i = 0; i < kEntries; ++i) {
      size_t kl = EntryKey(i, key), vl = EntryValue(i, value);
      EXPECT(sst_builder_add(builder, key, kl, value, vl, &err));
    }
    EXPECT(sst_builder_finish(builder, &err));
    sst_builder_destroy(builder);
    EXPECT(ThreadCount() == before);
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
  if (!MakeScratchDir("/tmp/sstable_c_pipeline_test.XXXXXX")) return 1;
  TestPipelinedCompression();
  return FinishTest("sstable extended C interface: pipelined compression");
}
