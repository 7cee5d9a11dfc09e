// Writes the seed corpus of sstable_reader_fuzz: small valid tables of every
// codec. Build and run by hand from the repository root:
//   g++ -std=c++17 -I. file/sstable/internal/testdata/make_fuzz_corpus.cc \
//     -llzo2 -lsnappy -lz -o /tmp/make_fuzz_corpus &&
//   /tmp/make_fuzz_corpus file/sstable/internal/testdata/sstable_reader_fuzz_corpus
#include <cstdio>
#include <string>

#include "file/sstable/internal/sstable_test_util.h"

using namespace file::sstable::testing;  // NOLINT(build/namespaces)

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* const names[] = {"lzo", "zlib", "none", "gzip", "snappy"};
  Entries small = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  Entries dups = {{"", "e"}, {"k", "1"}, {"k", "2"}, {"k", "3"},
                  {std::string("k\0", 2), ""}, {"z", "last"}};
  for (int codec = 0; codec < 5; ++codec) {
    TableOptions one;
    one.codec = codec;
    TableOptions many;
    many.codec = codec;
    many.block_size = 20;
    many.meta = {{"SSTableSetID", "s1"}, {"ShardID", "0"}};
    const std::pair<const char*, std::string> tables[] = {
        {"small", BuildTable(small, one)}, {"dups", BuildTable(dups, many)}};
    for (const auto& t : tables) {
      std::string path = std::string(argv[1]) + "/" + t.first + "_" +
                         names[codec] + ".sst";
      FILE* f = fopen(path.c_str(), "wb");
      if (f == nullptr) return 1;
      fwrite(t.second.data(), 1, t.second.size(), f);
      fclose(f);
    }
  }
  return 0;
}
