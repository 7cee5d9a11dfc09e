// Table builders: objects that receive key/value entries and metadata items
// and write table files when they are flushed.
//
// SSTableBuildOption is the plain option record (codec, minimum block size,
// output path, sharding policy name, optional block checksums and Bloom
// filter, build threads); each builder keeps its own copy.
// SSTableBuilder is the base class; on its own it builds nothing.
// SingleSSTableBuilder accepts entries in any order, holds them all in memory
// and sorts them at Flush. UnsortedSSTableBuilder streams entries that the
// caller delivers in ascending key order, holding one data block at a time.
//
// Every file-writing builder writes into a temporary file (by default the
// output path followed by ".sstmp") and renames it onto the output path only
// once the table is complete, so an unfinished table is never visible under
// its final name: the one scheme of file::TemporaryFile
// (file/temporary_file.h), which owns the name, the lock, the rename and the
// removal. The caller owns every builder it creates.
//
// Thread-safety: a builder is used by one thread at a time; builders share
// no state except the process-wide flags, which are read on every use.
#ifndef FILE_SSTABLE_PUBLIC_SSTABLE_BUILDER_H_
#define FILE_SSTABLE_PUBLIC_SSTABLE_BUILDER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string_piece.h"
#include "file/file_base.h"
#include "file/sstable/public/shard_set.h"

namespace util {
class ShardingPolicy;
class KeyRangeSharding;
}  // namespace util

namespace file {

class TemporaryFile;
namespace sstable {
class BackgroundSpill;
class EntrySort;
class TableWriter;
}  // namespace sstable

// Options of a table build. Plain copyable value.
class SSTableBuildOption {
 public:
  // Codec kUnCompress, block size 65536, empty path and policy name.
  SSTableBuildOption();

  void SetPath(const std::string& path) { path_ = path; }
  std::string GetPath() const { return path_; }

  // Stored widened with its sign: -1 reads back as the largest size_t.
  void SetBlockSize(int size) { min_block_size_ = size; }
  size_t GetBlockSize() const { return static_cast<size_t>(min_block_size_); }

  // Codec number of Compression_Codec; 5 (kUnknown) or more ends the
  // process. Negative numbers pass here and are refused by the data block.
  void SetCompressionCodec(int codec);
  int GetCompressionCodec() const { return codec_; }

  void SetShardingPolicy(const std::string& name) { sharding_policy_ = name; }
  const std::string& ShardingPolicy() const { return sharding_policy_; }

  // The temporary file that the file-writing builders write (under its
  // lock) and rename once onto the path. Empty (the default): the name
  // from the flags (SSTableBuilder::TemporaryPath). Used only for the path
  // it was given with: shard and batch builders, which write other paths,
  // keep the flags' names.
  void SetTemporaryPath(const std::string& path) { temporary_path_ = path; }
  const std::string& GetTemporaryPath() const { return temporary_path_; }

  // Whether the builders record the XXH3 checksum of every stored data
  // block in the metadata item "sstable.BLOCK_XXH3_64" (see
  // file/sstable/internal/block_checksums.h), which readers check when they
  // load a block. Off by default (the plain layout); the flag
  // sstable_block_checksums turns it on for every build.
  void SetWriteBlockChecksums(bool on) { write_block_checksums_ = on; }
  bool WriteBlockChecksums() const { return write_block_checksums_; }

  // Whether the builders record a Bloom filter of the table's keys in the
  // metadata item "sstable.BLOOM" (see file/sstable/internal/bloom_filter.h),
  // which lets lookups of keys it rules out skip the data blocks. Off by
  // default (the plain layout); the flag sstable_bloom_filters turns it on
  // for every build.
  void SetWriteBloomFilter(bool on) { write_bloom_filter_ = on; }
  bool WriteBloomFilter() const { return write_bloom_filter_; }

  // Whether the streaming builder (UnsortedSSTableBuilder) computes the
  // XXH3-64 of the whole file as it writes it (FileHash), so that a
  // published set's manifest needs no second read of the shard. Off by
  // default.
  void SetComputeFileHash(bool on) { compute_file_hash_ = on; }
  bool ComputeFileHash() const { return compute_file_hash_; }

  // The most threads one build may use.
  static constexpr int kMaxBuildThreads = 256;

  // Threads that work on each table a builder writes: N in [1,
  // kMaxBuildThreads], or 0 (the default) for the flag
  // sstable_build_threads (default 1). With 1 the caller's thread does
  // everything and no thread is started. With N > 1 the caller fills the
  // data blocks while N - 1 worker threads compress (and, with block
  // checksums, hash) them and write them in order, in writes of 256 KiB or
  // more (an uncompressed table: one worker, which writes them); the
  // sorted builder also sorts with N threads; the file is the same byte
  // for byte whatever N. About 2N + 15 slots of at least 64 KiB of blocks
  // are in flight, each with its compressed copy: some 4N + 30 times the
  // larger of the block size and 64 KiB of memory. The
  // workers live while the table is written (the sorted builder's Flush,
  // the streaming builder's life until Flush) and are joined before Flush
  // returns or the builder is destroyed. A failed write in a worker is
  // reported by a later Add of the streaming builder or by Flush, with its
  // reason in the builder's status(). Any other number ends the process.
  void SetBuildThreads(int threads);
  // The option, or the flag when the option is 0 (a flag outside [1,
  // kMaxBuildThreads] is clamped into it; a flag of 1 with the flag
  // sstable_pipelined_compression gives kPipelinedThreads).
  int BuildThreads() const;

  // The build threads of pipelined compression: the caller fills the data
  // blocks while one worker compresses and writes them.
  static constexpr int kPipelinedThreads = 2;

  // The former name of two build threads, kept for its callers: the same
  // as SetBuildThreads(on ? kPipelinedThreads : 1). It and SetBuildThreads
  // set one value, so the later of the two calls wins.
  void SetPipelinedCompression(bool on) {
    SetBuildThreads(on ? kPipelinedThreads : 1);
  }
  // Whether a worker thread compresses the blocks: BuildThreads() > 1.
  bool PipelinedCompression() const { return BuildThreads() > 1; }

 private:
  int codec_;
  int64 min_block_size_;
  std::string path_;
  std::string sharding_policy_;
  int build_threads_ = 0;
  bool write_block_checksums_ = false;
  bool write_bloom_filter_ = false;
  bool compute_file_hash_ = false;
  std::string temporary_path_;
};

// Base of all builders. The base operations build nothing: Add and Flush
// return false and AddMetaData ignores its arguments.
class SSTableBuilder {
 public:
  explicit SSTableBuilder(const SSTableBuildOption& option);
  virtual ~SSTableBuilder();

  // Adds one entry; false when the builder cannot take it.
  virtual bool Add(const std::string& key, const std::string& value);
  // Adds one user metadata item for the file info.
  virtual void AddMetaData(const std::string& key, const std::string& value);
  // Writes the table; true only when it is complete under its final path.
  virtual bool Flush();

  // Add without copying the caller's bytes into temporary strings; the
  // base version forwards to Add.
  virtual bool AddPiece(const base::StringPiece& key,
                        const base::StringPiece& value);

  // Add, ending the process when it fails.
  void AddOrDie(const std::string& key, const std::string& value);

  // Adds one of the library's own items (a key under "sstable.", such as
  // a key-range set's split points), which AddMetaData refuses; a repeated
  // key replaces the earlier value. The base version ignores it.
  virtual void AddLibraryMetaData(const std::string& key,
                                  const std::string& value);

  // OK, or the first failure of this builder, set where it happened and
  // naming the output path once: "cannot write PATH: File too large",
  // "cannot rename TEMPORARY onto PATH: ...", "no entries: no table
  // written". The errno of a failed system call is carried in the status
  // (Status::error_number()). Read it when Add or Flush returned false.
  const Status& status() const { return status_; }

  // Whether AddMetaData refuses `key`: the four keys of the file info's own
  // items ("hfile.LASTKEY", "hfile.AVG_KEY_LEN", "hfile.AVG_VALUE_LEN",
  // "hfile.COMPARATOR"), which a user item would override on reading, and
  // every key under "sstable." (the library's own items, such as the block
  // checksums).
  static bool IsReservedMetaKey(const std::string& key);

  // Temporary file of the final path `path`, from the flags as they are
  // now: `path` + ".sstmp", or in the flag temp_sstable_dir the path's
  // fingerprint + ".sstmp". A last component too long for ".sstmp" to fit
  // the file-name limit is shortened (File::ShortenLastComponent).
  static std::string TemporaryPath(const std::string& path);

 protected:
  // The option's temporary path when `path` is the option's path and one
  // was set, else TemporaryPath(path).
  std::string GetTempSSTablePath(const std::string& path);
  // Renames the temporary file of `path` onto `path` under the file's lock
  // (FileBase::MoveTemporary); false (nothing logged, temporary file kept)
  // when the rename fails. The file object must be closed first.
  bool MoveToRealPath(const std::string& path);
  // How the builders finish: flushes the open temporary file `temp` and
  // renames it onto `path` while it is still open and locked
  // (TemporaryFile::Publish), then closes it; false with the cause as
  // status() on a failure, the temporary file kept.
  bool PublishTemporary(TemporaryFile* temp, const std::string& path);
  // False, with an ERROR line naming the key, when `key` is reserved.
  static bool AcceptMetaKey(const std::string& key);
  // Records `failure` as status() unless a failure was recorded before
  // (the first one is the cause); returns false.
  bool SetFailure(const Status& failure);
  // SetFailure of the file-layer status `cause` as "cannot write " + the
  // output path + ": " + its cause.
  bool WriteFailed(const Status& cause);
  // The failure of a build that received no entry.
  static Status NoEntries();
  // Whether this build records block checksums: the option or the flag
  // sstable_block_checksums.
  bool WritesBlockChecksums() const;
  // Whether this build records a Bloom filter of its keys: the option or
  // the flag sstable_bloom_filters.
  bool WritesBloomFilter() const;

  SSTableBuildOption option_;

 private:
  Status status_;

  SSTableBuilder(const SSTableBuilder&) = delete;
  void operator=(const SSTableBuilder&) = delete;
};

// Builds one table from entries in any order: every entry is kept in memory
// and the entries are stably sorted by key at Flush. The output path must
// not be empty. Flush may be called once.
class SingleSSTableBuilder : public SSTableBuilder {
 public:
  explicit SingleSSTableBuilder(const SSTableBuildOption& option);
  ~SingleSSTableBuilder() override;

  // Keeps a copy of the entry; always true (entries added after Flush are
  // never written).
  bool Add(const std::string& key, const std::string& value) override;
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override;
  // The first value given for a key stays; a reserved key is refused
  // (IsReservedMetaKey) with an ERROR line.
  void AddMetaData(const std::string& key, const std::string& value) override;
  void AddLibraryMetaData(const std::string& key,
                          const std::string& value) override;
  // Sorts and writes the table. False with a log line (and the reason in
  // status()) when there is no entry or a file operation fails; the
  // temporary file is then removed.
  bool Flush() override;

 private:
  friend class CompositedSingleSSTableBuilder;
  friend class sstable::BackgroundSpill;
  friend class sstable::EntrySort;

  // One held entry: key bytes followed by value bytes in the arena.
  struct Entry {
    const char* data;
    uint32 key_size;
    uint32 value_size;
  };
  class Arena;

  // Fills data_index_ with the held entries in stable key order.
  void SortEntries();
  struct Gathered;

  // Writes the held entries, file info, index and trailer to `file`.
  bool WriteTable(FileBase* file, const std::vector<const Entry*>& sorted);
  // Adds the entries to the writer in sorted order: one by one, or copied
  // into sequential buffers by `threads` threads first.
  bool AddSorted(const std::vector<const Entry*>& sorted);
  bool AddGathered(const std::vector<const Entry*>& sorted, int threads);
  // Removes the temporary file (under its lock; one a live build of the
  // same path holds stays); returns false.
  bool FailureEnd();
  // Sorts and writes the table into `file` (taken over and closed) in
  // place: no temporary file, no rename. False when there is no entry or
  // a write fails ("cannot write " + `what` + ": " + the cause in
  // status()). Counts as the builder's one Flush.
  bool FlushInto(FileBase* file, const std::string& what);

  std::vector<const Entry*> data_index_;
  std::unique_ptr<Arena> arena_;
  std::vector<Entry> d_data_;
  std::map<std::string, std::string> file_info_meta_;
  // The table's temporary file while Flush writes it.
  std::unique_ptr<TemporaryFile> temp_;
  // Cuts and writes the blocks and the table's tail; made by Flush.
  std::unique_ptr<sstable::TableWriter> writer_;
  bool flushed_;
};

// Builds one table from entries delivered in ascending key order (not
// checked), holding only the data block being filled. The temporary file is
// created by the constructor; when that fails the builder starts failed.
class UnsortedSSTableBuilder : public SSTableBuilder {
 public:
  explicit UnsortedSSTableBuilder(const SSTableBuildOption& option);
  ~UnsortedSSTableBuilder() override;

  // Appends the entry to the current block, writing the block first when it
  // is full. False once the builder has failed.
  bool Add(const std::string& key, const std::string& value) override;
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override;
  // The first value given for a key stays; a reserved key is refused
  // (IsReservedMetaKey) with an ERROR line.
  void AddMetaData(const std::string& key, const std::string& value) override;
  void AddLibraryMetaData(const std::string& key,
                          const std::string& value) override;
  // Writes the last block, file info, index and trailer and moves the file
  // onto the output path. A second Flush after a successful one ends the
  // process.
  bool Flush() override;

  // After a successful Flush of a build with
  // SSTableBuildOption::SetComputeFileHash: true with the XXH3-64 of the
  // whole file in *hash; false otherwise.
  bool FileHash(uint64* hash) const;

 private:
  class HashingFile;

  // The table's temporary file, open from construction until a successful
  // Flush renames it.
  std::unique_ptr<TemporaryFile> file_base_;
  // Between the writer and the file when the file's hash is computed.
  std::unique_ptr<HashingFile> hashing_;
  bool hashed_ = false;
  uint64 file_hash_ = 0;
  bool failed_;
  std::map<std::string, std::string> file_info_meta_;
  // Cuts and writes the blocks and the table's tail; null when the
  // temporary file could not be opened.
  std::unique_ptr<sstable::TableWriter> writer_;
};

// Builds one sorted table from entries in any order and of any total size.
// Entries are collected in a sorted batch until their key and value bytes
// reach the batch size; the batch is then written as a temporary table named
// after the flag tmp_dir_and_prefix and the output path (batch codec from the
// flag codec, 64 KiB blocks). Its file is created exclusively and, on Linux,
// unlinked at once and read back through its descriptor, so that no two
// builders share one and a killed process leaves none behind. Whenever the
// temporary tables reach the fan-in (the flag sstable_merge_fan_in, 64, within
// the budget of open table files, sstable_max_open_files), the Add that wrote
// the batch merges the newest of them into one temporary table: the newest of
// the lowest level (a batch is level 0, a merge one above its inputs), and
// when that is a single table, those of the level above too. A build of any
// size thus holds at most fan-in temporary tables (one descriptor each, about
// twice that while merging), rewrites each entry about log_fan-in(batches)
// times, and no merge reads more than the fan-in. Flush merges the remaining
// tables in key order into the output table (the caller's codec and block
// size) and removes them. Equal keys come out by value, entries equal in key
// and value in batch order, each batch's in arrival order: every merge takes
// consecutive tables, so the table is the same byte for byte whatever the
// fan-in. Each table is read through a cache of two blocks. With one build
// thread, memory is bounded by one batch, written by the Add that fills it.
// With build threads N > 1, a full batch is sorted and written (through the
// parallel writer, as are the merges) by a thread of its own while the next
// batch fills; the next full batch waits for it, so memory is bounded by two
// batches. Each merge is then walked by a thread of its own
// (sstable::WalkAhead) while the calling thread writes its entries. The merges
// that follow a batch run in the calling thread before the next batch is handed
// over: the same merges, the same bytes as one thread. A failed write in that
// thread fails the next Add or Flush with its reason; the thread is joined
// before Flush returns, when a build fails and by the destructor. Every failure
// removes the temporary tables, and so does destroying the builder without
// Flush; a build never reports success after losing an entry. Flush may be
// called once.
class CompositedSingleSSTableBuilder : public SSTableBuilder {
 public:
  // Batch size of the one-argument constructor: 512 MiB.
  static const int64 kDefaultBatchSize = 536870912;

  // Batches of 512 MiB of key and value bytes.
  explicit CompositedSingleSSTableBuilder(const SSTableBuildOption& option);
  // Batches of `total_in_memory` bytes; 0 or less spills every entry. With
  // build threads N > 1 up to two batches are held (one being written).
  CompositedSingleSSTableBuilder(const SSTableBuildOption& option,
                                 int64 total_in_memory);
  ~CompositedSingleSSTableBuilder() override;

  // Adds the entry to the current batch and writes the batch once it is
  // full, merging temporary tables when they reach the fan-in. False
  // (temporary tables removed, builder failed) when the batch cannot be
  // written or named, or a merge fails.
  bool Add(const std::string& key, const std::string& value) override;
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override;
  // A repeated key replaces the earlier value; a reserved key is refused
  // (IsReservedMetaKey) with an ERROR line.
  void AddMetaData(const std::string& key, const std::string& value) override;
  void AddLibraryMetaData(const std::string& key,
                          const std::string& value) override;
  // Writes the last batch (skipped when empty), merges all batches into the
  // output table and removes them. False without any entry, after a failed
  // Add, or when any step fails.
  bool Flush() override;

  // Receives merged entries; false stops the walk.
  typedef std::function<bool(const base::StringPiece& key,
                             const base::StringPiece& value)>
      EntrySink;
  // Flush without an output table: hands every entry, merged in key order
  // as Flush would write them, to `sink`, then removes the batches. False
  // as Flush, or when `sink` refuses an entry. Instead of Flush, once.
  bool FlushEntries(const EntrySink& sink);

  // What the merges of temporary tables have done so far: merges run (the
  // final one included), the most tables one of them read, and the entries
  // written into intermediate temporary tables (the final merge's not
  // counted).
  struct MergeCounts {
    int64 merges = 0;
    int widest = 0;
    int64 rewritten = 0;
  };
  const MergeCounts& merge_counts() const { return merge_counts_; }

 private:
  // One temporary table. Its file is created exclusively and unlinked at
  // once where the system lets the process reopen it by descriptor, so
  // that the kernel frees it whenever the process ends; it is then read
  // through "/proc/self/fd/<fd>". Elsewhere it keeps its name until it is
  // removed.
  struct TempTable {
    std::string path;  // Where the table is opened.
    std::string name;  // The file's name while it still has one.
    int fd = -1;       // Keeps the file alive; -1 once closed.
    int level = 0;     // 0 for a batch; a merge is one above its inputs.
  };

  // Starts the next batch builder.
  void StartBatch();
  // Writes the full current batch as a new temporary table and merges the
  // newest tables down below the fan-in: at once with one build thread;
  // with more, the batch is written by a thread of its own (background_)
  // once the previous one has been written and merged.
  bool SpillFullBatch();
  // Writes the current batch as a new temporary table.
  bool SpillBatch();
  // Waits for the batch written in the background, if any; false (its
  // failure recorded as status()) when its write failed.
  bool WaitForBackground();
  // Creates the file of a new temporary table into *table; false with an
  // ERROR line when none can be made.
  bool CreateTempTable(TempTable* table);
  // Merges every temporary table into the output table, first merging the
  // newest while more than the fan-in remain.
  bool MergeBatches();
  // Merges the newest temporary tables, at most the fan-in at a time, until
  // at most `most` remain; false when a merge fails.
  bool MergeDownTo(size_t most);
  // How many of the newest temporary tables the next merge takes (at
  // least 2 when there are 2, at most `fan_in`).
  size_t NewestToMerge(size_t fan_in) const;
  // Replaces the `count` newest temporary tables by one temporary table of
  // their merged entries.
  bool MergeNewest(size_t count);
  // Writes the merged entries of `group` as the temporary table `out`.
  bool MergeGroup(std::vector<TempTable>* group, TempTable* out);
  // Writes the last batch unless it is empty; false (builder failed) when
  // it cannot be written or nothing was added.
  bool SpillLastBatch();
  // Hands the merged entries of the temporary tables to `sink`; false
  // (ERROR line) when the walk fails or reads fewer entries than were added.
  bool CopyMerged(const EntrySink& sink);
  // FlushEntries of a build that spilled nothing: hands the sorted
  // entries of the one batch to `sink` straight from memory.
  bool WalkBatch(const EntrySink& sink);
  // Walks `tables` as one merged view in key order into `sink`, adding the
  // entries walked to *count; false (ERROR line) when the view cannot be
  // opened or the walk fails, or when `sink` refuses an entry.
  bool WalkMerged(std::vector<TempTable>* tables, const EntrySink& sink,
                  int64* count);
  // Removes the temporary tables and marks the builder failed.
  bool Fail();
  // Removes the output's partial temporary file after a failed merge.
  void RemoveFinalTemporary();
  // What failure messages call a temporary table of this build.
  std::string TempTableWhat() const;
  // Closes the descriptor of `table` and removes its name, if it has one
  // (an unlinked table is freed once nothing else has it open).
  static void ReleaseTempTable(TempTable* table);
  // Removes every temporary table in temps_.
  void DeleteTmpFiles();

  int64 total_byte_;
  int64 curr_byte_;
  std::vector<TempTable> temps_;
  std::map<std::string, std::string> file_info_meta_;
  std::unique_ptr<SingleSSTableBuilder> builder_;
  // The previous batch while a thread of its own writes it (the last
  // entry of temps_); null with one build thread.
  std::unique_ptr<sstable::BackgroundSpill> background_;
  const int64 batch_write_size_;
  // Stored entries in the current batch and in all batches: pairs with an
  // empty key and value are not counted, as a table does not store them.
  int64 batch_entries_;
  int64 stored_entries_;
  MergeCounts merge_counts_;
  bool failed_;
  bool flushed_;
};

// Writes one logical table as N shard tables
// GetShardingPath(path, i, N), routing each key with the sharding policy
// named in the options. Every shard carries the caller's metadata and the
// four set items (kShardID, kShardTotalNum, kShardPolicy, kSSTableSetID)
// that let the merged view open the files as one set. The entries of all
// shards share one spilling builder (CompositedSingleSSTableBuilder, each
// key behind its shard's index), and Flush writes the shard files one after
// another from its merged walk, so a build holds the descriptors of one
// spilling build plus one shard file, however many shards there are. The
// shards are written under staged names and installed together by a
// ShardSetFinisher (shard_set.h) once every one is complete: a shard that
// fails leaves every file under the set's names as it was, and the
// builder holds the set's lock from construction on, so a second live
// build of the same set fails at once (status()). A shard count outside 1
// to ShardSetFinisher::kMaxShards or an unregistered policy ends the
// process at construction. A shard that received no entry writes no file
// and makes Flush return false.
class ShardingSSTableBuilder : public SSTableBuilder {
 public:
  // Batches of the spilling builder's default batch size per shard.
  ShardingSSTableBuilder(int shard_num, const SSTableBuildOption& option);
  // Batches of `total_in_memory` bytes of all shards' entries (0 or less
  // spills every entry).
  ShardingSSTableBuilder(int shard_num, const SSTableBuildOption& option,
                         int64 total_in_memory);
  ~ShardingSSTableBuilder() override;

  // Adds the entry to the shard the policy names. False when that shard
  // fails, when the builder could not take the set's lock (status()), or
  // (ERROR line) when the policy names no shard in [0, N).
  bool Add(const std::string& key, const std::string& value) override;
  bool AddPiece(const base::StringPiece& key,
                const base::StringPiece& value) override;
  // Stored for every shard; a repeated key replaces the earlier value; a
  // reserved key is refused (IsReservedMetaKey) with an ERROR line.
  void AddMetaData(const std::string& key, const std::string& value) override;
  // Writes the shards in index order, also after one fails, and installs
  // them only when all succeeded; true then.
  bool Flush() override;

  // What a front end may ask of a set build beyond the defaults (which
  // keep the behaviour described above). Plain copyable value.
  struct Settings {
    // Entries arrive in ascending key order (not checked). When the shard
    // count is within the budget of open table files
    // (sstable_max_open_files), each shard streams into its own file as its
    // entries arrive (opened at its first entry), with no spilling and
    // constant memory; beyond it the shared spilling builder is used.
    bool sorted_input = false;
    // A shard that received no entry writes no file, and Flush succeeds
    // when every entry was written.
    bool allow_empty_shards = false;
    // Flush removes the files of earlier sets that would join the new one
    // (ShardSetFinisher::Options::replace_earlier_sets).
    bool replace_earlier_sets = false;
    // Flush publishes the set under the output path with versions
    // (ShardSetFinisher::Options::publish, published_set.h), keeping the
    // newest `keep_versions`.
    bool publish = false;
    int keep_versions = 2;
    // The temporary file of the shard at the given final path (empty
    // function: SSTableBuilder::TemporaryPath).
    std::function<std::string(const std::string& shard_path)> temporary_path;
  };
  // Replaces the settings; before the first Add.
  void Configure(const Settings& settings);
  // Whether Flush wrote shard `shard` (in [0, N)) under its final path.
  bool ShardWritten(int shard) const;
  // status().message(): why the first shard that failed failed ("cannot
  // write PATH: CAUSE" or "cannot rename TEMPORARY onto PATH: CAUSE");
  // empty when none did.
  std::string FailureReason() const;
  // What Flush did: the finisher's report (ShardSetReport).
  const ShardSetReport& Report() const { return report_; }

  // Key-range sets (policy "KeyRangeSharding"): routes by these n - 1
  // ascending split points (before the first Add). False (ERROR line) for
  // another policy, after the first Add, or for points that do not ascend
  // or do not number n - 1. Without split points a key-range build cuts
  // its sorted entries into n shards of nearly equal bytes of keys and
  // values, never between two entries of one key (a shard whose range
  // holds no key is empty); the split points are then the first keys of
  // shards 1 to n - 1 (a trailing empty shard's is one past the last key),
  // and Flush needs n open files at once (at most the budget of open table
  // files). Every shard carries the split points (item
  // util::KeyRangeSharding::kSplitPointsKey).
  bool SetSplitPoints(const std::vector<std::string>& points);
  // The split points routed by, or chosen by Flush.
  const std::vector<std::string>& SplitPoints() const { return split_points_; }

  // For the policies that read keys as hexadecimal text (DocIDSharding,
  // DocIDRangeSharding, TavrinWordIDSharding): how many keys added were
  // not hexadecimal text (util::IsHexadecimalKey), the first of them in
  // *first (may be null). Flush logs one WARNING line saying so.
  int64 NonHexadecimalKeys(std::string* first) const {
    if (first != nullptr) *first = first_non_hex_;
    return non_hex_keys_;
  }

  // Replaces the set id (before Flush).
  void SetSetID(int64 id) { set_id_ = id; }
  int64 GetSetID() const { return set_id_; }

  // "<path>-<index>-of-<count>", both numbers zero-padded to five digits.
  static std::string GetShardingPath(const std::string& path, int shard_index,
                                     int shard_num);
  // A fresh set id for a set written at `path`: the fingerprint of
  // "<path>/<milliseconds since the epoch>".
  static int64 NewSetID(const std::string& path);
  // ShardSetFinisher::RemoveOtherShardCounts without the list of kept
  // files.
  static bool RemoveOtherShardCounts(const std::string& path, int shard_num,
                                     std::vector<std::string>* removed);

 private:
  // Creates the policy, the set id and the spilling builder of all shards
  // with batches of `batch_size` bytes.
  void Init(int64 batch_size);
  // The metadata items of shard `shard`: the caller's and the set items.
  std::map<std::string, std::string> ShardItems(int shard) const;
  // Shard of `key`, or -1 (ERROR line) when the policy's result lies
  // outside [0, N).
  int ShardOf(const std::string& key) const;
  // Records the first failure of a shard file or of the spilled entries
  // as status(); false.
  bool RecordFailure();
  // The result of Flush: true when `ok`, else false with the first
  // failure recorded as status().
  bool Finished(bool ok);

  // Writes the shard files of one build (shard_files.h).
  class ShardFiles;
  // The shard files, made at the first use.
  ShardFiles* Files();
  // Holds a new entry of `shard` in its own in-memory builder; once the
  // held bytes reach the batch size, moves every held entry into entries_.
  bool Hold(int shard, const base::StringPiece& key,
            const base::StringPiece& value);
  // Moves the held entries of every shard, tagged, into entries_.
  bool SpillHeld();
  // Writes the shards from their in-memory builders (nothing spilled),
  // ShardsAtOnce() at a time; the result of FinishSet.
  bool FlushHeld();
  // Shards written at once from memory: the build's threads, at most the
  // shard count and the budget of open table files (sstable_max_open_files).
  int ShardsAtOnce() const;
  // The build threads of each of `at_once` shards written at once.
  int ThreadsPerShard(int at_once) const;
  // Flush of a key-range build without split points: cuts the sorted
  // entries into the shards, all open until the split points are known.
  bool FlushCut();
  // Counts `key` when the policy reads keys as hexadecimal text and it is
  // not such text.
  void CheckHexadecimal(const std::string& key);
  // The WARNING line of NonHexadecimalKeys, when there were such keys.
  void WarnNonHexadecimal() const;
  // The policy as a key-range policy, or null for another policy.
  util::KeyRangeSharding* KeyRanges() const;
  // Installs the set through the finisher when every shard was written
  // under its staged name (`staged`), else removes them; Flush's result.
  bool FinishSet(bool staged);

  int shard_num_;
  int64 set_id_;
  Settings settings_;
  // Holds the set's lock (null when another live build holds it: the
  // builder then starts failed, status() saying so); names the staged shards
  // and installs them.
  std::unique_ptr<ShardSetFinisher> finisher_;
  ShardSetReport report_;
  // Whether the shards stream into their own files as entries arrive
  // (sorted input within the budget of open files), chosen by Configure.
  bool streaming_ = false;
  // The shard files: written in turn at Flush, or streamed into.
  std::unique_ptr<ShardFiles> files_;
  std::unique_ptr<util::ShardingPolicy> sharding_policy_;
  std::map<std::string, std::string> file_info_meta_;
  // Until the entries outgrow one batch, each shard's entries are held by
  // the shard's own in-memory builder, so that each shard sorts alone: a
  // sort per shard stays in the processor's caches, where one sort of all
  // shards' entries, tagged, would not.
  std::vector<std::unique_ptr<CompositedSingleSSTableBuilder>> held_;
  int64 held_bytes_ = 0;
  int64 batch_size_ = 0;
  bool spilled_ = false;
  // After that, every shard's entries, each key behind its shard's index
  // (four bytes, most significant first): they merge grouped by shard, in
  // index order.
  std::unique_ptr<CompositedSingleSSTableBuilder> entries_;
  std::string key_scratch_;  // AddPiece's key, reused between calls
  // Key-range sets: the split points; whether Flush chooses them (none
  // given); the bytes of keys and values added, which it cuts evenly.
  std::vector<std::string> split_points_;
  bool cutting_ = false;
  int64 cut_total_ = 0;
  bool added_ = false;
  // Hexadecimal policies: keys that were not hexadecimal text.
  bool reads_hex_ = false;
  int64 non_hex_keys_ = 0;
  std::string first_non_hex_;
};

}  // namespace file

#endif  // FILE_SSTABLE_PUBLIC_SSTABLE_BUILDER_H_
