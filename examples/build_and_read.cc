// Builds a small table from entries in any order, then looks keys up and
// walks it in key order.
//   build_and_read DIR
#include <cstdio>
#include <memory>
#include <string>

#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/fruit.sst";

  file::SSTableBuildOption option;
  option.SetPath(path);
  option.SetCompressionCodec(file::Compression_Codec::kSnappy);
  file::SingleSSTableBuilder builder(option);  // sorts at Flush
  builder.Add("kiwi", "green");
  builder.Add("banana", "yellow");
  builder.Add("apple", std::string("r\0ed", 4));  // values are any bytes
  builder.AddMetaData("owner", "examples");
  if (!builder.Flush()) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  std::unique_ptr<file::SSTable> table(
      file::SSTable::Open(path, file::SSTable::ON_DISK));
  if (table == nullptr) return 1;
  std::string value;
  file::Status s = table->Get("banana", &value);  // OK, NotFound or a failure
  printf("banana -> %s (%s)\n", value.c_str(), s.ok() ? "found" : "absent");
  printf("cherry %s\n", table->Get("cherry", &value).ok() ? "found" : "absent");
  printf("owner = %s, %lld entries\n", table->GetMetaData("owner").c_str(),
         static_cast<long long>(table->EntryCount()));

  std::unique_ptr<file::SSTable::Iterator> it(table->NewIterator());
  for (; !it->done(); it->Next()) {
    printf("%s: %zu bytes\n", it->key().c_str(), it->value().size());
  }
  return it->status().ok() ? 0 : 1;
}
