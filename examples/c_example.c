/* Builds a table through the binary-safe C interface, then walks it in
 * batches.
 *   c_example DIR */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "file/sstable/public/sstable_c_ext.h"

/* Prints the library's message, or "failed" when there is none, then frees it and returns 1. This
   ends the ownership of err, so callers can write return fail(err) and must not touch the string
   again. */
static int fail(char* err) {
  fprintf(stderr, "%s\n", err ? err : "failed");
  sst_free(err);
  return 1;
}

int main(int argc, char** argv) {
  char path[4096];
  char* err = NULL;
  if (argc != 2) return 2;
  snprintf(path, sizeof path, "%s/c.sst", argv[1]);

  sst_options_t* o = sst_options_create();
  if (!sst_options_set_codec_name(o, "snappy", &err)) return fail(err);
  sst_builder_t* b = sst_builder_create(path, o, &err);
  if (b == NULL) return fail(err);
  /* The length is passed explicitly because strlen would stop at the zero byte and report 1
     instead of 4. */
  sst_builder_add(b, "k\0ey", 4, "v1", 2, &err); /* keys hold any byte */
  sst_builder_add(b, "apple", 5, "red", 3, &err);
  if (!sst_builder_finish(b, &err)) return fail(err);
  sst_builder_destroy(b);
  sst_options_destroy(o);

  sst_table_t* t = sst_open(path, false, &err);
  if (t == NULL) return fail(err);
  sst_iterator_t* it = sst_iter_create(t, false, "", 0, NULL, 0, &err);
  if (it == NULL) return fail(err);
  size_t n;
  char* batch;
  while ((batch = sst_iter_next_batch(it, SST_ENTRIES, 1024, 1 << 20, &n,
                                      &err)) != NULL) {
    /* The batch begins with an array of offsets counted from its own start. Key i ends where value
       i begins, and value i ends where key i + 1 begins, so two entries use off[0] to off[4]. */
    const uint64_t* off = (const uint64_t*)batch;
    for (size_t i = 0; i < n; ++i) {
      printf("%zu-byte key, value %.*s\n", (size_t)(off[2 * i + 1] - off[2 * i]),
             (int)(off[2 * i + 2] - off[2 * i + 1]), batch + off[2 * i + 1]);
    }
    sst_free(batch);
  }
  if (err != NULL) return fail(err); /* the walk stopped on a failure */
  sst_iter_destroy(it);
  sst_close(t);
  return 0;
}
