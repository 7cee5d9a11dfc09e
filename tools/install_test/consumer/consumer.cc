// Builds a table through the installed C++ headers and reads it back.
#include <cstdio>
#include <memory>
#include <string>

#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

// Adds two keys out of order, flushes them to the path given as the only argument and reopens the
// table from disk, exiting 0 only if it holds two entries and "alpha" yields "1". Flush has to
// succeed before the table is opened.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(4);  // snappy
  file::SingleSSTableBuilder builder(option);
  builder.Add("beta", "2");
  builder.Add("alpha", "1");
  if (!builder.Flush()) return 1;
  std::unique_ptr<file::SSTable> table(
      file::SSTable::Open(path, file::SSTable::ON_DISK));
  std::string value;
  if (!table || table->EntryCount() != 2 || !table->Lookup("alpha", &value) ||
      value != "1") {
    return 1;
  }
  printf("c++ consumer ok\n");
  return 0;
}
