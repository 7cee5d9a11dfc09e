// Fuzz target for the table readers: the input is a table file. It is opened
// as an on-disk table (reading its file, then mapping it) and as an
// in-memory table, iterated forwards and backwards, and probed with lookups,
// seeks and the static queries. Any input must end in a failure result or a
// valid answer, never a crash, hang or huge allocation; reading and mapping
// must give the same answers and statuses, with the default block cache and
// with a cache of one block.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/scoped_ptr.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/public/sstable.h"
#include "util/compression/decode_limit.h"

namespace {

std::string* g_path = nullptr;

void WriteFile(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path->c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

// Walks a table, touching every entry; returns a few of its keys. Appends
// what it saw to *seen.
std::vector<std::string> Walk(const file::SSTable& table, bool reverse,
                              std::string* seen) {
  std::vector<std::string> keys;
  scoped_ptr<file::SSTable::Iterator> it(reverse ? table.NewReverseIterator()
                                                 : table.NewIterator());
  size_t bytes = 0;
  for (; !it->done(); it->Next()) {
    bytes += it->key_piece().size() + it->value_piece().size();
    if (keys.size() < 8) keys.push_back(it->key());
  }
  if (bytes == 0) keys.push_back("");
  *seen += std::to_string(bytes) + it->status().ToString() + "|";
  return keys;
}

// Appends the answers to *seen.
void Probe(const file::SSTable& table, const std::vector<std::string>& keys,
           std::string* seen) {
  std::string value;
  for (const std::string& key : keys) {
    *seen += table.Get(key, &value).ToString() + value;
    *seen += table.Lookup(key + std::string(1, '\0'), &value) ? "1" : "0";
    scoped_ptr<file::SSTable::Iterator> it(table.Seek(key));
    for (int i = 0; i < 3 && !it->done(); ++i) it->Next();
    it->SeekKey(key);
    *seen += it->done() ? "-" : it->key();
    *seen += it->status().ToString() + "|";
  }
  *seen += table.Lookup("", &value) ? "1" : "0";
  *seen += table.Lookup("\xff\xff\xff\xff", &value) ? "1" : "0";
  *seen += table.GetMetaData("ShardID");
  *seen += std::to_string(table.EntryCount());
}

// Everything an on-disk table answers, read or mapped, with a block cache
// of `cache` blocks.
std::string OnDiskAnswers(bool mmap, int cache) {
  FLAGS_on_disk_sstable_mmap = mmap;
  FLAGS_on_disk_sstable_block_cache = cache;
  scoped_ptr<file::SSTable> disk(
      file::SSTable::Open(*g_path, file::SSTable::ON_DISK));
  FLAGS_on_disk_sstable_mmap = false;
  FLAGS_on_disk_sstable_block_cache = 128;
  std::string seen = disk.get() == nullptr ? "null" : "open";
  if (disk.get() != nullptr) {
    std::vector<std::string> keys = Walk(*disk, false, &seen);
    std::vector<std::string> back = Walk(*disk, true, &seen);
    keys.insert(keys.end(), back.begin(), back.end());
    Probe(*disk, keys, &seen);
    seen += disk->GetStatus().ToString();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  logging::SetMinLogLevel(logging::LOG_FATAL);
  // Blocks of a fuzzed table are tiny: no decoder needs more than 16 MiB.
  util::internal::SetMaxUncompressedSizeForTest(16 << 20);
  const char* dir = getenv("TMPDIR");
  g_path = new std::string(std::string(dir ? dir : "/tmp") +
                           "/sstable_reader_fuzz." + std::to_string(getpid()));
  atexit([] { unlink(g_path->c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(data, size);
  int count = 0;
  std::string value;
  file::SSTable::GetEntryCount(*g_path, &count);
  file::SSTable::GetMetaData(*g_path, "SSTableSetID", &value);
  // A one-block cache makes mapped lookups revisit evicted blocks, which
  // they answer without parsing again.
  for (int cache : {128, 1}) {
    if (OnDiskAnswers(false, cache) != OnDiskAnswers(true, cache)) abort();
  }
  scoped_ptr<file::SSTable> mem(
      file::SSTable::Open(*g_path, file::SSTable::IN_MEMORY));
  std::string seen;
  if (mem.get() != nullptr) Probe(*mem, Walk(*mem, false, &seen), &seen);
  return 0;
}
