// file::sstable::EntrySort: the stable sort of the entries a
// SingleSSTableBuilder holds, by key (unsigned byte-wise, a proper prefix
// first); entries with equal keys keep their arrival order exactly, whatever
// the number of threads.
//
// One thread: a stable LSD radix sort on the eight key bytes after the
// prefix common to all keys, then, within each run of equal bytes, a radix
// sort on the next eight bytes (long runs) or a stable sort by whole key.
// T threads: the entries are cut into T runs of consecutive arrival order,
// each sorted so by one thread; the sorted runs are then cut by T - 1
// splitter keys drawn from samples of the runs into T parts of about equal
// size, and each thread merges one part, taking equal keys from the earlier
// run first. Since every key equal to a splitter falls in one part and runs
// hold consecutive arrivals, the result is the one-thread order. The extra
// threads are started and joined within Sort.
//
// Thread-safety: Sort reads the entries and writes only its outputs.
#ifndef FILE_SSTABLE_INTERNAL_ENTRY_SORT_H_
#define FILE_SSTABLE_INTERNAL_ENTRY_SORT_H_

#include <vector>

#include "base/basictypes.h"
#include "file/sstable/public/sstable_builder.h"

namespace file {
namespace sstable {

class EntrySort {
 public:
  typedef SingleSSTableBuilder::Entry Entry;

  // Position of a held entry and the eight key bytes it is sorted by.
  struct SortKey {
    uint64 prefix;
    size_t index;
  };

  // Fewest entries a sorting thread gets; smaller inputs use fewer threads.
  static constexpr size_t kMinEntriesPerThread = 32768;

  // Fills *order with pointers to `entries` in stable key order, with up to
  // `threads` threads (the caller's included), each sorting at least
  // `min_per_thread` entries. *keys and *scratch are working space, resized
  // as needed (a caller may keep their capacity).
  static void Sort(const std::vector<Entry>& entries, int threads,
                   std::vector<SortKey>* keys, std::vector<SortKey>* scratch,
                   std::vector<const Entry*>* order,
                   size_t min_per_thread = kMinEntriesPerThread);

  // Sorts of this process that used more than one thread so far.
  static int64 MultiThreadedSorts();
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_ENTRY_SORT_H_
