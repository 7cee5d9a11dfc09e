// file::sstable::BlockReader: reads the stored bytes of a table's data
// blocks. The range of a block comes from the data index and is checked
// against the file's real size; the bytes come from one positional read
// into a buffer of their own, from a walk's read-ahead window, or, once the
// file is mapped (Map), as a view into the read-only mapping; then they are
// checked against the block's checksum when the table carries checksums.
// Decoding and parsing are the caller's.
//
// Ownership: the reader owns the table's file and its mapping; the trailer,
// data index and checksums it is given belong to the table and outlive it.
// Blocks viewing the mapping must be destroyed before the reader.
// Thread-safety: Read and MappedBytes may run in many threads at once (on
// file kinds without positional reads, they pass one file mutex); Map runs
// before any of them.
#ifndef FILE_SSTABLE_INTERNAL_BLOCK_READER_H_
#define FILE_SSTABLE_INTERNAL_BLOCK_READER_H_

#include <cstring>
#include <memory>
#include <string>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_file_cache.h"

namespace file {
namespace sstable {

class BlockReader {
 public:
  // Largest compressed block whose stored bytes go to the calling thread's
  // kept buffer; larger ones get a buffer of their own, so that a thread
  // keeps at most this much.
  static const int64 kKeptReadBytes = 256 << 10;

  // Reads the blocks of the table at `path` from `file`, whose size is
  // `file_size`, as `trailer` and `index` place them.
  BlockReader(const std::string& path, std::unique_ptr<TableFile> file,
              int64 file_size, const FileTrailer* trailer,
              const DataIndex* index, const BlockChecksums* checksums);
  ~BlockReader();

  // The stored bytes of block `block_id` into *stored, as a view into the
  // mapping when the file is mapped, else with one positional read into a
  // buffer of exactly the stored length: a new one for uncompressed blocks
  // (parsed in place), and for compressed ones of up to kKeptReadBytes a
  // buffer the calling thread keeps, valid until its next Read (on file
  // kinds without
  // positional reads, a seek and a read under *file_mu, which may be null
  // when calls do not overlap). A block id outside the index is fatal.
  // Corruption when the range lies outside the file or, when the table
  // carries block checksums and the flag check_block_checksums is on, when
  // the bytes do not match their checksum ("checksum mismatch"). With a
  // `window` (a walk's), an unmapped block is taken from the window, which
  // is first refilled with the block and its neighbours in the walk's
  // direction when it does not hold the block; the outcome is the same as
  // without.
  file::Status Read(int block_id, BlockBytes* stored, base::Mutex* file_mu,
                    ReadAheadWindow* window = nullptr) const;

  // Maps the whole file read-only, so that Read hands out views into the
  // mapping, and closes the file. False (reads go on as before) when the
  // path is not a local file, no longer holds the validated trailer, or the
  // mapping fails. Call once, before any Read.
  bool Map();
  bool mapped() const { return map_ != nullptr; }
  // A view of block `block_id` in the mapping; false when the mapping no
  // longer holds it (see CheckMapped). Precondition: mapped(), and a Read of
  // the block succeeded.
  bool MappedBytes(int block_id, BlockBytes* stored) const;
  // OK while the mapping still holds the `size` bytes of a block at `block`
  // (a view into the mapping): an uncompressed block must start with the
  // data block magic, and a block that reaches into the file's last page
  // needs the trailer the table was validated with. Truncating a mapped
  // file within its last page makes the rest of that page read as zeros
  // (pages before it keep their bytes, pages after it cannot be read at
  // all), so the trailer then always differs. Corruption otherwise.
  // Precondition: mapped(). Cheap: the magic lies in the block's first
  // bytes, which every reader of the block reads next; only the blocks of
  // the last page read the trailer.
  file::Status CheckMapped(const char* block, size_t size) const;
  // CheckMapped(block, size).ok(), without building a status.
  bool MappedIntact(const char* block, size_t size) const {
    return (!uncompressed_ || (size >= BlockInfo::kMagicSize &&
                               memcmp(block, BlockInfo::kDataBlockMagic,
                                      BlockInfo::kMagicSize) == 0)) &&
           (block + size <= last_page_ || TrailerIntact());
  }

 private:
  // True while the mapping's last bytes are the trailer kept at Map.
  bool TrailerIntact() const;
  // Stored range [*offset, *offset + *length) of block `block_id`, or
  // Corruption when it does not lie inside the file.
  file::Status BlockRange(int block_id, int64* offset, int64* length) const;
  // Reads `length` bytes at `offset` into *stored, in the buffer that
  // ReadBuffer gives.
  file::Status ReadBytes(int64 offset, int64 length, BlockBytes* stored,
                         base::Mutex* file_mu) const;
  // A buffer of `length` bytes for a block's stored bytes, set in *stored
  // (see Read for whose it is).
  char* ReadBuffer(int64 length, BlockBytes* stored) const;
  // The `length` bytes at `offset` from *window, refilled around them when
  // it does not hold them: a view for compressed blocks (decoded into
  // a buffer of their own), a copy for uncompressed ones (parsed in place).
  // False, and the caller reads the block alone, for a block of more than
  // half a window and when the window cannot be filled (so a failure is
  // exactly the plain read's).
  bool ReadFromWindow(int64 offset, int64 length, BlockBytes* stored,
                      ReadAheadWindow* window) const;
  // Reads into *window the block at [offset, offset + length) and the data
  // that follows it (or, for a backward window, that precedes it); false
  // when the read fails or comes back short.
  bool FillWindow(int64 offset, int64 length, ReadAheadWindow* window) const;

  const std::string path_;
  const std::unique_ptr<TableFile> file_;
  const int64 file_size_;
  const FileTrailer* const trailer_;
  // Where the data blocks end: the file info's offset.
  const int64 data_end_;
  const DataIndex* const index_;
  const BlockChecksums* const checksums_;
  // The read-only mapping of the whole file, or null.
  const char* map_;
  // The trailer's bytes as the table validated them (kept once mapped),
  // and where the mapping's last page starts.
  std::string mapped_trailer_;
  const char* last_page_;
  // Whether the blocks are stored uncompressed (and start with the magic).
  const bool uncompressed_;

  DISALLOW_COPY_AND_ASSIGN(BlockReader);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_BLOCK_READER_H_
