// file::sstable::WalkAhead: a walk of a table iterator in a thread of its
// own, which copies the entries into buffers that the calling thread hands
// to its sink in the same order. The caller's work per entry (its sink:
// the spilling builder's final table or a merge's temporary table) then
// overlaps the walk's own (the merge of several tables, the reading and
// decoding of their blocks).
//
// At most kBuffers buffers of about kBufferBytes of entries are in flight.
// The thread is started and joined within the call; when the system
// refuses it, the calling thread walks the iterator itself.
//
// Thread-safety: the iterator is used by the walking thread alone while
// the call runs, and by the caller before and after it.
#ifndef FILE_SSTABLE_INTERNAL_WALK_AHEAD_H_
#define FILE_SSTABLE_INTERNAL_WALK_AHEAD_H_

#include <functional>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/sstable/public/sstable.h"

namespace file {
namespace sstable {

// Receives the walked entries in order; false stops the walk.
typedef std::function<bool(const base::StringPiece& key,
                           const base::StringPiece& value)>
    WalkSink;

// Bytes of keys and values one buffer gathers before it is handed over.
const size_t kWalkAheadBufferBytes = 256 << 10;
// Buffers in flight.
const int kWalkAheadBuffers = 4;

// Hands every entry of `it`, from where it stands to its end, to `sink` in
// order, adding the entries handed to *count. False when `sink` refused
// an entry (the walk stops there). The iterator's status() tells whether
// the walk ended early.
bool WalkAhead(SSTable::Iterator* it, const WalkSink& sink, int64* count);

// Walks that used a thread of their own so far in this process.
int64 WalksAhead();

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_WALK_AHEAD_H_
