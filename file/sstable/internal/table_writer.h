// file::sstable::TableWriter: what the file-writing builders share. It takes
// entries in the order they are to be stored, cuts them into data blocks,
// writes each block when it is cut, and at the end writes the file info,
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
// Pipelined compression (optional, for compressing codecs): a cut block is
// handed to one background thread that compresses and writes it while the
// caller goes on adding entries. Blocks are written strictly in order by
// that one thread, so the file is byte for byte the one written without
// pipelining. At most kMaxPending cut blocks wait, so memory stays bounded.
// A failed write is seen by the caller at a later Add or at Finish (the
// writer stops writing at the first failure, as without pipelining).
//
// Ownership: the builder owns the file; the writer writes to it and is
// destroyed before the file is closed. Thread-safety: one caller thread at
// a time; the background thread touches only the block being written, the
// file, the index and the running sizes, which the caller reads only after
// Finish has waited for it.
#ifndef FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_
#define FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_

#include <map>
#include <memory>
#include <string>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/data_block.h"

namespace file {
namespace sstable {

class TableWriter {
 public:
  // Writes a table with codec number `codec` and minimum block size
  // `block_size` into `file` (not owned; must not be null). With
  // `pipelined` and a compressing codec, blocks are compressed and written
  // by a background thread.
  TableWriter(int codec, uint64 block_size, FileBase* file,
              bool pipelined = false);
  ~TableWriter();

  // Adds one entry, first writing the current block when the cut rule says
  // so. False (with the line "fwrite error.") when that write (or, when
  // pipelined, an earlier one) failed.
  bool Add(const base::StringPiece& key, const base::StringPiece& value);

  // Writes the last block (also when it is empty), then the file info with
  // `meta` in key order, the data index and the trailer, and hands the
  // buffered bytes to the system. False with one ERROR line on the first
  // failed write.
  bool Finish(const std::map<std::string, std::string>& meta);

  // Records the checksum of every data block written from now on and
  // writes them at Finish as the metadata item of block_checksums.h. Call
  // before the first Add.
  void EnableBlockChecksums() { checksums_.reset(new BlockChecksums); }

  // Records every key added from now on and writes their Bloom filter at
  // Finish as the metadata item of bloom_filter.h, after the checksums.
  // Call before the first Add.
  void EnableBloomFilter() { bloom_.reset(new BloomFilterBuilder); }

  // Data blocks that background threads of all writers in this process
  // have compressed and written so far (0 while no writer pipelines).
  static int64 PipelinedBlockCount();

 private:
  class Pipeline;

  // Hands the current block to the file (directly, or to the pipeline) and
  // starts a new one; false when a write failed.
  bool CutBlock();
  // The one path by which a data block reaches the file: serialises (and
  // compresses) `block`, writes it, records it in the index under
  // `first_key` and empties it. The index entry is added whatever the
  // outcome; false (with "fwrite error.") when compression or the write
  // failed. Runs on the caller's thread, or on the pipeline's.
  bool WriteBlock(BlockBuilder* block, const std::string& first_key);
  // File info, data index and trailer after the data blocks.
  bool WriteTail(const std::map<std::string, std::string>& meta);

  const int codec_;
  const uint64 block_size_;
  FileBase* const file_;
  BlockBuilder block_;
  DataIndex index_;
  // First key of the block being filled; whether it was set for it.
  std::string first_key_;
  bool block_started_;
  std::string last_key_;
  int entry_count_;
  int index_count_;
  int64 key_length_;
  int64 value_length_;
  int64 total_bytes_;
  // Bytes written so far.
  int64 offset_;
  // Checksums of the written blocks, when enabled; touched only by the
  // thread that writes blocks, read by WriteTail.
  std::unique_ptr<BlockChecksums> checksums_;
  // The keys' filter, when enabled; touched only by the caller's thread.
  std::unique_ptr<BloomFilterBuilder> bloom_;
  // The background compressor, or null.
  std::unique_ptr<Pipeline> pipeline_;

  TableWriter(const TableWriter&) = delete;
  void operator=(const TableWriter&) = delete;
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_TABLE_WRITER_H_
