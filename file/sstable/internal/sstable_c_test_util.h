/*
 * Support shared by the tests of the C interfaces, compiled as C: the
 * EXPECT macro that counts failed expectations, a scratch directory with
 * paths in it, and the closing summary. Every definition is static, for
 * the one test program that includes this header.
 * Thread-safety: single-threaded test code.
 */
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_C_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_C_TEST_UTIL_H_

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_failures = 0;

#define EXPECT(cond)                                                         \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                        \
      ++g_failures;                                                          \
    }                                                                        \
  } while (0)

static char g_dir[64];

/* Writes the path of `name` in the scratch directory to `out`. */
static void PathIn(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", g_dir, name);
}

/* Makes the scratch directory from `pattern` (ending in "XXXXXX"); false
 * with a message when it cannot be made. */
static bool MakeScratchDir(const char* pattern) {
  snprintf(g_dir, sizeof(g_dir), "%s", pattern);
  if (mkdtemp(g_dir) == NULL) {
    perror("mkdtemp");
    return false;
  }
  return true;
}

/* Removes the scratch directory (emptied by the test) and prints the
 * outcome; returns the exit status of the test program. */
static int FinishTest(const char* what) {
  rmdir(g_dir);
  if (g_failures != 0) {
    fprintf(stderr, "%d expectation(s) failed\n", g_failures);
    return 1;
  }
  printf("%s: all checks passed\n", what);
  return 0;
}

#endif /* FILE_SSTABLE_INTERNAL_SSTABLE_C_TEST_UTIL_H_ */
