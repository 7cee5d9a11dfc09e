/* Builds and reads a table through the installed C header. */
#include <stdio.h>
#include <string.h>

#include "file/sstable/public/sstable_c.h"

/* Writes one pair to the path given as the only argument, reads it back and exits 0 only if value
   and entry count match; the length is tested first, so memcmp never reads an empty value. */
int main(int argc, char** argv) {
  SingleSSTableBuilder* builder;
  SSTable* table;
  ByteArray value;
  int ok;
  if (argc != 2) return 2;
  builder = CreateSSTableBuilder(argv[1]);
  SetKV(builder, "k", "v");
  BuildSSTable(builder);
  table = OpenSSTable(argv[1]);
  if (table == NULL) return 1;
  value = SSTableGetValue(table, "k");
  ok = value.length == 1 && memcmp(value.data, "v", 1) == 0 &&
       GetEntryCount(table) == 1;
  FreeByteArray(value);
  CloseSSTable(table);
  if (!ok) return 1;
  printf("c consumer ok\n");
  return 0;
}
