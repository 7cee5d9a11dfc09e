// file::sstable::TableWriter: what the file-writing builders share. It takes
// entries in the order they are to be stored, cuts them into data blocks,
// stores each block when it is cut, and at the end writes the file info,
// the data index and the trailer.
//
// The block-cut rule: a block is cut before the entry that finds its
// uncompressed size (magic included) at least the option's block size,
// and only once it holds at least one item. So blocks exceed the minimum
// by up to one entry, and a block size of 0 gives one entry per block.
// The first key recorded for a block is the key of the first entry given
// to it (also when the block drops that entry, a pair of empty key and
// empty value).
//
// A cut block goes to the file in two steps: it is encoded (compressed,
// and hashed when block checksums are recorded), then stored (written and
// entered in the data index). With one thread (the default) the caller
// does both at the cut. With N threads, the caller only fills blocks while
// N - 1 worker threads (one for the uncompressed codec, whose blocks need
// no encoding) encode the cut blocks in any order (handed over in slots of
// at least 64 KiB of blocks, so that small blocks do not cost a hand-over
// each) and store them: blocks are stored in cut order by one worker at a
// time, gathered into writes of 256 KiB or more, so the file is byte for
// byte the one of one thread. At most kBlocksPerWorker slots per worker,
// one more and 16 (1 MiB of blocks) are in flight (waiting, being encoded, or
// encoded and waiting to be written); when all are, the caller encodes
// waiting blocks itself (so a build whose workers get no core runs near one
// thread's pace) or waits for room, so memory stays bounded. The first
// failure in any thread (compression or write) stops storing; the caller
// sees it at its next cut or at Finish, with that thread's reason in
// status(). The workers start at the first cut before the last one (a
// table of one block starts none) and are joined by Finish, whatever its
// result, or by the destructor.
//
// Ownership: the builder owns the file; the writer writes to it and is
// destroyed before the file is closed. Thread-safety: one caller thread at
// a time; a worker touches a cut block only while it is in flight, and the
// file, the index and the running sizes only while it holds the one store
// turn; the caller reads them only after Finish has waited for the workers.
#ifndef FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_
#define FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/data_block.h"

namespace util {
class Compression;
}  // namespace util

namespace file {
namespace sstable {

class TableWriter {
 public:
  // Slots of cut blocks in flight per worker thread (besides one more).
  static constexpr int kBlocksPerWorker = 2;

  // Writes a table with codec number `codec` and minimum block size
  // `block_size` into `file` (not owned; must not be null), with `threads`
  // threads: the caller's and threads - 1 workers (1 or less: none; the
  // uncompressed codec: one).
  TableWriter(int codec, uint64 block_size, FileBase* file, int threads = 1);
  ~TableWriter();

  // Adds one entry, first storing the current block when the cut rule says
  // so. False (with the line "fwrite error.") when that store (or, with
  // workers, an earlier one) failed.
  bool Add(const base::StringPiece& key, const base::StringPiece& value);

  // Stores the last block (also when it is empty), joins the workers, then
  // writes the file info with `meta` in key order, the data index and the
  // trailer, and hands the buffered bytes to the system. False with one
  // ERROR line on the first failed write.
  bool Finish(const std::map<std::string, std::string>& meta);

  // OK, or why the first failed write failed: the file's status with the
  // errno of the failed call, or an IOError for a block that could not be
  // compressed. Read it after Add or Finish returned false.
  const Status& status() const { return status_; }

  // Records the checksum of every data block written from now on and
  // writes them at Finish as the metadata item of block_checksums.h. Call
  // before the first Add.
  void EnableBlockChecksums();

  // Records every key added from now on and writes their Bloom filter at
  // Finish as the metadata item of bloom_filter.h, after the checksums.
  // Call before the first Add.
  void EnableBloomFilter() { bloom_.reset(new BloomFilterBuilder); }

  // Worker threads this writer started so far (0 with one thread).
  int worker_count() const;

  // Data blocks that worker threads of all writers in this process have
  // encoded so far (not those the callers encoded while helping).
  static int64 OffThreadBlockCount();
  // Data blocks that worker threads of all writers in this process have
  // stored so far (with workers, every block of a table).
  static int64 OffThreadStoredBlockCount();

 private:
  class Workers;

  // One cut block on its way to the file.
  struct CutBlock {
    std::string items;         // uncompressed bytes, magic included
    std::string first_key;     // key of its first entry
    std::string compressed;    // the codec's output buffer
    base::StringPiece stored;  // the bytes to write: items or compressed
    uint64 checksum = 0;       // of `stored`, when checksums are recorded
    bool ok = false;           // encoded without failure
  };

  // Hands the current block on to be encoded and stored (at once, or by
  // the workers, started here at the first cut unless it is the `last`)
  // and starts a new one; false when a store failed.
  bool Cut(bool last);
  // The first step of a block: encodes block->items with `codec` (null
  // for kUnCompress). Any thread; reads only the writer's settings.
  void Encode(util::Compression* codec, CutBlock* block) const;
  // Records `failure` as status() unless one was recorded; false.
  bool Fail(const Status& failure);
  // The second step, the one way data blocks reach the file: writes the
  // stored bytes of `blocks` (in cut order, those before the first that
  // failed to encode) in one gathered write and records every block in the
  // index under its first key (whatever the outcome); false (with "fwrite
  // error.") when encoding or the write failed. Blocks are stored in cut
  // order by one thread at a time.
  bool Store(const std::vector<const CutBlock*>& blocks);
  // File info, data index and trailer after the data blocks.
  bool WriteTail(const std::map<std::string, std::string>& meta);

  const int codec_;
  const uint64 block_size_;
  FileBase* const file_;
  BlockBuilder block_;
  // The block being encoded and stored when there is no worker, and the
  // run of it alone.
  CutBlock direct_;
  std::vector<const CutBlock*> direct_run_;
  // The pieces of a gathered write (the storing thread's alone).
  std::vector<base::StringPiece> pieces_;
  DataIndex index_;
  // First key of the block being filled; whether it was set for it.
  std::string first_key_;
  bool block_started_;
  std::string last_key_;       // Set by Finish.
  bool last_dropped_ = false;  // The last entry was a pair the block drops.
  int entry_count_;
  int index_count_;
  int64 key_length_;
  int64 value_length_;
  int64 total_bytes_;
  // Bytes written so far.
  int64 offset_;
  // Whether blocks are hashed as they are encoded.
  bool hash_blocks_;
  // Checksums of the stored blocks, when enabled; touched only by the
  // thread that stores blocks, read by WriteTail.
  std::unique_ptr<BlockChecksums> checksums_;
  // The keys' filter, when enabled; touched only by the caller's thread.
  std::unique_ptr<BloomFilterBuilder> bloom_;
  // Threads asked for (until the workers start: then the caller's and
  // theirs); the worker threads, or null.
  int threads_;
  std::unique_ptr<Workers> workers_;
  // The first failure; written by the thread that holds the store turn
  // before the failure is reported, read by the caller after that.
  Status status_;

  TableWriter(const TableWriter&) = delete;
  void operator=(const TableWriter&) = delete;
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_
