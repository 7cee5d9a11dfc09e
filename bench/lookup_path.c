/* The program bench/lookup_path.sh steps through: builds a small table
 * through the C interface, opens it (its block cache starts empty) and
 * looks one key up, so that the lookup reads its block from the file.
 * With "bloom" the table carries a Bloom filter, which the lookup asks first.
 *   lookup_path DIR [bloom] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file/sstable/public/sstable_c_ext.h"

static int fail(char* err) {
  fprintf(stderr, "%s\n", err ? err : "failed");
  sst_free(err);
  return 1;
}

int main(int argc, char** argv) {
  char path[4096], key[32];
  char* err = NULL;
  if (argc < 2 || argc > 3) return 2;
  snprintf(path, sizeof path, "%s/lookup_path.sst", argv[1]);
  sst_options_t* o = sst_options_create();
  if (argc == 3 && strcmp(argv[2], "bloom") == 0 &&
      !sst_options_set_bloom(o, true, &err)) {
    return fail(err);
  }
  sst_builder_t* b = sst_builder_create(path, o, &err);
  if (b == NULL) return fail(err);
  sst_options_destroy(o);
  for (int i = 0; i < 1000; ++i) {
    const int n = snprintf(key, sizeof key, "key%06d", i);
    if (!sst_builder_add(b, key, n, "value", 5, &err)) return fail(err);
  }
  if (!sst_builder_finish(b, &err)) return fail(err);
  sst_builder_destroy(b);

  sst_table_t* t = sst_open(path, false, &err);
  if (t == NULL) return fail(err);
  char* value = NULL;
  size_t length = 0;
  const int found = sst_get(t, "key000500", 9, &value, &length, &err);
  if (found != 1) return fail(err);
  sst_free(value);
  sst_close(t);
  return 0;
}
