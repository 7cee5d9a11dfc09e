// Builds a shard set of 4 files, then opens it by pattern as one merged
// view: a lookup reads only the shard its key belongs to, a walk merges
// the shards in key order.
//   shard_set DIR
#include <cstdio>
#include <memory>
#include <string>

#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string base = std::string(argv[1]) + "/users";

  file::SSTableBuildOption option;
  option.SetPath(base);  // shards base-00000-of-00004 ... base-00003-of-00004
  option.SetShardingPolicy("FingerprintSharding");
  file::ShardingSSTableBuilder builder(4, option);
  for (int i = 0; i < 1000; ++i) {
    builder.Add("user" + std::to_string(i), "value" + std::to_string(i));
  }
  if (!builder.Flush()) {
    fprintf(stderr, "cannot write the set %s\n", base.c_str());
    return 1;
  }

  file::MergedSSTable view;
  if (!view.OpenByPatterns(base + "-*", file::SSTable::ON_DISK,
                           /*ignore_bad_files=*/false)) {
    return 1;
  }
  std::string value;
  if (!view.Get("user42", &value).ok()) return 1;
  printf("user42 -> %s\n", value.c_str());
  int64_t n = 0;
  std::unique_ptr<file::SSTable::Iterator> it(view.NewIterator());
  for (; !it->done(); it->Next()) ++n;
  printf("%lld entries in key order over 4 shards\n", static_cast<long long>(n));
  return it->status().ok() && n == 1000 ? 0 : 1;
}
