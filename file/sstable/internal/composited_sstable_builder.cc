// The spilling builder: sorted batches written as temporary tables, the
// newest merged together whenever their count reaches the fan-in, and all
// merged in key order into the output table at Flush.

#include <gflags/gflags.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/file_base.h"
#include "file/sstable/internal/background_spill.h"
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/table_file_cache.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/internal/walk_ahead.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/temporary_file.h"

DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);
DEFINE_int32(sstable_merge_fan_in, 64,
             "most temporary tables the spilling builder keeps and merges at "
             "once (at most the budget of open table files, "
             "sstable_max_open_files); when its batches reach this many, the "
             "newest are merged into one");

namespace file {

namespace {

// Codec of the temporary tables, from the flag codec.
int TempTableCodec() { return Compression_Codec::CodecFromFlag(FLAGS_codec); }

// Block size of the temporary tables, whatever the caller's.
const int kTempTableBlockSize = 65536;
// Blocks each temporary table caches during a merge.
const int kMergeBlockCacheSize = 2;

// Most temporary tables held and merged at once: the flag, within the
// budget of open table files (a merge holds each input's descriptor and the
// view's file of it), and at least 2.
size_t FanIn() {
  return static_cast<size_t>(std::max(
      2, std::min(FLAGS_sstable_merge_fan_in, sstable::TableFile::Budget())));
}

}  // namespace

const int64 CompositedSingleSSTableBuilder::kDefaultBatchSize;

CompositedSingleSSTableBuilder::CompositedSingleSSTableBuilder(
    const SSTableBuildOption& option)
    : CompositedSingleSSTableBuilder(option, kDefaultBatchSize) {}

CompositedSingleSSTableBuilder::CompositedSingleSSTableBuilder(
    const SSTableBuildOption& option, int64 total_in_memory)
    : SSTableBuilder(option),
      total_byte_(0),
      curr_byte_(0),
      batch_write_size_(total_in_memory),
      batch_entries_(0),
      stored_entries_(0),
      failed_(false),
      flushed_(false) {
  // Checked here rather than by the final builder at Flush, after all the
  // input has been spilled.
  CHECK(!option_.GetPath().empty());
  StartBatch();
}

CompositedSingleSSTableBuilder::~CompositedSingleSSTableBuilder() {
  // The batch in the background is written into a table removed below.
  background_.reset();
  // Nobody else knows the temporary names: tables of a build abandoned
  // before Flush would stay on disk for good.
  DeleteTmpFiles();
}

void CompositedSingleSSTableBuilder::StartBatch() {
  SSTableBuildOption batch_option;
  // The batch is written in place into its temporary table (FlushInto);
  // the path only names the build.
  batch_option.SetPath(option_.GetPath());
  batch_option.SetBlockSize(kTempTableBlockSize);
  batch_option.SetCompressionCodec(TempTableCodec());
  // A batch sorts and writes with the build's threads (the same bytes).
  batch_option.SetBuildThreads(option_.BuildThreads());
  builder_.reset(new SingleSSTableBuilder(batch_option));
  curr_byte_ = 0;
  batch_entries_ = 0;
}

bool CompositedSingleSSTableBuilder::CreateTempTable(TempTable* table) {
  std::string base = option_.GetPath();
  ReplaceSubstringsAfterOffset(&base, 0, "/", "_");
  std::string name;
  const int fd = File::CreateTempFile(FLAGS_tmp_dir_and_prefix + base, &name);
  if (fd < 0) {
    const int error = errno;
    LOG(ERROR) << "no free name for a temporary table of " << option_.GetPath();
    return SetFailure(Status::IOError("", error).WithContext(
        "cannot create a temporary table of " + option_.GetPath() + " at " +
        FLAGS_tmp_dir_and_prefix));
  }
  table->fd = fd;
  table->name = name;
  table->path = name;
  // Reopened by descriptor when the system offers it (Linux /proc): the
  // name can go at once, and a killed process leaves nothing behind.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  struct stat own, seen;
  if (fstat(fd, &own) == 0 && stat(by_fd.c_str(), &seen) == 0 &&
      own.st_dev == seen.st_dev && own.st_ino == seen.st_ino &&
      unlink(name.c_str()) == 0) {
    table->name.clear();
    table->path = by_fd;
  }
  return true;
}

bool CompositedSingleSSTableBuilder::SpillBatch() {
  // The batch's memory goes with `batch`.
  std::unique_ptr<SingleSSTableBuilder> batch(std::move(builder_));
  TempTable table;
  if (!CreateTempTable(&table)) return false;
  temps_.push_back(table);
  const Status written = sstable::BackgroundSpill::WriteBatch(
      batch.get(), table.path, TempTableWhat());
  return written.ok() || SetFailure(written);
}

bool CompositedSingleSSTableBuilder::SpillFullBatch() {
  // Below the fan-in, so that the last batch still finds room at Flush.
  if (option_.BuildThreads() <= 1) {
    return SpillBatch() && MergeDownTo(FanIn() - 1);
  }
  // The merges after the previous batch run first, as they would have
  // right after it: the same tables merge as with one thread, and a merge
  // never reads a table still being written.
  if (!WaitForBackground() || !MergeDownTo(FanIn() - 1)) return false;
  TempTable table;
  if (!CreateTempTable(&table)) return false;
  temps_.push_back(table);
  background_.reset(new sstable::BackgroundSpill(std::move(builder_),
                                                 table.path, TempTableWhat()));
  return true;
}

bool CompositedSingleSSTableBuilder::WaitForBackground() {
  if (background_ == nullptr) return true;
  const Status written = background_->Wait();
  background_.reset();
  return written.ok() || SetFailure(written);
}

bool CompositedSingleSSTableBuilder::Add(const std::string& key,
                                         const std::string& value) {
  return AddPiece(key, value);
}

bool CompositedSingleSSTableBuilder::AddPiece(const base::StringPiece& key,
                                              const base::StringPiece& value) {
  if (failed_ || flushed_) return false;
  // A batch whose write failed in the background fails the build here.
  if (background_ != nullptr && background_->Failed()) {
    WaitForBackground();
    return Fail();
  }
  const int64 bytes = static_cast<int64>(key.size() + value.size());
  total_byte_ += bytes;
  curr_byte_ += bytes;
  builder_->AddPiece(key, value);
  // A batch of pairs with an empty key and value only would make a table
  // without entries: it waits for a stored entry.
  if (bytes == 0) return true;
  ++batch_entries_;
  ++stored_entries_;
  if (curr_byte_ < batch_write_size_) return true;
  if (!SpillFullBatch()) return Fail();
  StartBatch();
  return true;
}

void CompositedSingleSSTableBuilder::AddLibraryMetaData(
    const std::string& key, const std::string& value) {
  file_info_meta_[key] = value;
}

void CompositedSingleSSTableBuilder::AddMetaData(const std::string& key,
                                                 const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_[key] = value;
}

bool CompositedSingleSSTableBuilder::SpillLastBatch() {
  CHECK(!flushed_) << "do not flush twice!";
  flushed_ = true;
  // A failed Add has already removed the temporary tables.
  if (failed_) return false;
  // The previous batch is written and merged as after any spill.
  if (!WaitForBackground() || !MergeDownTo(FanIn() - 1)) return Fail();
  if (batch_entries_ > 0) {
    if (!SpillBatch()) return Fail();
  } else if (temps_.empty()) {
    LOG(WARNING) << "CompositedSingleSSTableBuilder flush with no data";
    SetFailure(NoEntries());
    return Fail();
  }
  // Otherwise the last Add closed a batch, or the batch holds only pairs a
  // table does not store: nothing more to write.
  builder_.reset();
  return true;
}

bool CompositedSingleSSTableBuilder::Flush() {
  return SpillLastBatch() && MergeBatches();
}

bool CompositedSingleSSTableBuilder::FlushEntries(const EntrySink& sink) {
  // Nothing spilled: the batch is walked in memory, never written.
  if (temps_.empty() && !failed_ && !flushed_ && batch_entries_ > 0) {
    return WalkBatch(sink);
  }
  if (!SpillLastBatch()) return false;
  if (!MergeDownTo(FanIn()) || !CopyMerged(sink)) return Fail();
  DeleteTmpFiles();
  return true;
}

bool CompositedSingleSSTableBuilder::WalkBatch(const EntrySink& sink) {
  flushed_ = true;
  builder_->SortEntries();
  int64 walked = 0;
  for (const SingleSSTableBuilder::Entry* e : builder_->data_index_) {
    if (e->key_size == 0 && e->value_size == 0) continue;  // not stored
    if (!sink(base::StringPiece(e->data, e->key_size),
              base::StringPiece(e->data + e->key_size, e->value_size))) {
      return Fail();
    }
    ++walked;
  }
  builder_.reset();
  CHECK_EQ(walked, stored_entries_);
  return true;
}

bool CompositedSingleSSTableBuilder::MergeDownTo(size_t most) {
  const size_t fan_in = FanIn();
  while (temps_.size() > most) {
    if (!MergeNewest(NewestToMerge(fan_in))) return false;
  }
  return true;
}

size_t CompositedSingleSSTableBuilder::NewestToMerge(size_t fan_in) const {
  // The newest tables of the lowest level. While the fan-in stays the
  // same, levels never rise towards the newest table: a merge takes the
  // newest tables, and every older one is at least one level above them.
  const auto run_from = [this](size_t end) {
    size_t begin = end - 1;
    while (begin > 0 && temps_[begin - 1].level == temps_[end - 1].level) {
      --begin;
    }
    return begin;
  };
  size_t begin = run_from(temps_.size());
  // One table alone at the lowest level merges with the level above it.
  if (begin + 1 == temps_.size() && begin > 0) begin = run_from(begin);
  return std::min(temps_.size() - begin, fan_in);
}

bool CompositedSingleSSTableBuilder::MergeBatches() {
  bool ok = MergeDownTo(FanIn());
  if (ok) {
    UnsortedSSTableBuilder final_builder(option_);
    ok = CopyMerged([&final_builder](const base::StringPiece& key,
                                     const base::StringPiece& value) {
      return final_builder.AddPiece(key, value);
    });
    if (ok) {
      // The items were checked when they were added.
      for (const auto& item : file_info_meta_) {
        final_builder.AddLibraryMetaData(item.first, item.second);
      }
      ok = final_builder.Flush();
    }
    if (!ok) SetFailure(final_builder.status());
  }
  if (!ok) {
    RemoveFinalTemporary();
    return Fail();
  }
  DeleteTmpFiles();
  return true;
}

bool CompositedSingleSSTableBuilder::MergeNewest(size_t count) {
  CHECK_GE(count, 2u) << "a merge of one table changes nothing";
  // The newest tables are consecutive in creation order, so equal keys
  // leave this merge and the later ones as one merge of all batches would
  // order them.
  std::vector<TempTable> group(temps_.end() - count, temps_.end());
  temps_.resize(temps_.size() - count);
  TempTable merged;
  for (const TempTable& table : group) {
    merged.level = std::max(merged.level, table.level + 1);
  }
  // Once created, the merged table is removed with the others on failure.
  const bool created = CreateTempTable(&merged);
  if (created) temps_.push_back(merged);
  const bool ok = created && MergeGroup(&group, &temps_.back());
  for (TempTable& table : group) ReleaseTempTable(&table);
  return ok;
}

bool CompositedSingleSSTableBuilder::MergeGroup(std::vector<TempTable>* group,
                                                TempTable* out) {
  FileBase* opened_file = nullptr;
  const Status opened =
      FileBase::Open(out->path, FileBase::kWrite, &opened_file);
  std::unique_ptr<FileBase> file(opened_file);
  if (!opened.ok()) {
    LOG(ERROR) << "open file error: " << out->path;
    return SetFailure(opened.WithContext("cannot write " + TempTableWhat()));
  }
  sstable::TableWriter writer(TempTableCodec(), kTempTableBlockSize, file.get(),
                              option_.BuildThreads());
  int64 count = 0;
  const bool ok = WalkMerged(
      group,
      [&writer](const base::StringPiece& key, const base::StringPiece& value) {
        return writer.Add(key, value);
      },
      &count);
  merge_counts_.rewritten += count;
  if (ok && writer.Finish(std::map<std::string, std::string>())) return true;
  if (!writer.status().ok()) {
    SetFailure(writer.status().WithContext("cannot write " + TempTableWhat()));
  }
  return false;
}

bool CompositedSingleSSTableBuilder::CopyMerged(const EntrySink& sink) {
  int64 merged = 0;
  if (!WalkMerged(&temps_, sink, &merged)) return false;
  // A walk that ended early without a status (a damaged table that the
  // reader took for a shorter one) must not pass for a complete build.
  if (merged != stored_entries_) {
    const std::string reason = "merge of the temporary tables of " +
                               option_.GetPath() + " read " +
                               std::to_string(merged) + " entries instead of " +
                               std::to_string(stored_entries_);
    LOG(ERROR) << reason;
    return SetFailure(Status::Corruption(reason));
  }
  return true;
}

bool CompositedSingleSSTableBuilder::WalkMerged(std::vector<TempTable>* tables,
                                                const EntrySink& sink,
                                                int64* count) {
  std::vector<std::string> paths;
  paths.reserve(tables->size());
  for (const TempTable& table : *tables) paths.push_back(table.path);
  // The tables keep their descriptors until the walk ends: a file that the
  // budget of open table files closes is reopened through them.
  MergedSSTable view;
  bool opened;
  {
    // Each table is walked once, in order: a block in use and the next
    // are all its cache needs, whatever the flag gives other tables.
    sstable::ScopedBlockCacheSize small_caches(kMergeBlockCacheSize);
    opened = view.Open(paths, SSTable::ON_DISK, true);
  }
  if (!opened) {
    LOG(ERROR) << "error open sstable!";
    return SetFailure(Status::IOError(
        "cannot read back the temporary tables of " + option_.GetPath()));
  }
  ++merge_counts_.merges;
  merge_counts_.widest =
      std::max(merge_counts_.widest, static_cast<int>(tables->size()));
  // Equal entries of different tables come out in table order, the order
  // of the batches: the entries of consecutive tables merged early then
  // come out as one merge of all batches would give them.
  std::unique_ptr<SSTable::Iterator> it(view.SeekInLoadOrder(std::string()));
  if (option_.BuildThreads() > 1) {
    // The merge and the reading of the tables run in a thread of their
    // own while this one writes the merged entries.
    if (!sstable::WalkAhead(it.get(), sink, count)) return false;
  } else {
    for (; !it->done(); it->Next(), ++*count) {
      if (!sink(it->key_piece(), it->value_piece())) return false;
    }
  }
  if (!it->status().ok()) {
    const Status failed = it->status().WithContext(
        "merge of the temporary tables of " + option_.GetPath() + " failed");
    LOG(ERROR) << failed.message();
    return SetFailure(failed);
  }
  return true;
}

std::string CompositedSingleSSTableBuilder::TempTableWhat() const {
  return "a temporary table of " + option_.GetPath() + " at " +
         FLAGS_tmp_dir_and_prefix;
}

void CompositedSingleSSTableBuilder::RemoveFinalTemporary() {
  // The streaming builder leaves its partial file behind on failure. It is
  // removed under its lock, and left alone while another live writer of
  // the same output holds it.
  TemporaryFile::RemoveLeftover(GetTempSSTablePath(option_.GetPath()));
}

bool CompositedSingleSSTableBuilder::Fail() {
  failed_ = true;
  builder_.reset();
  background_.reset();  // Waits: its table is removed below.
  DeleteTmpFiles();
  return false;
}

void CompositedSingleSSTableBuilder::ReleaseTempTable(TempTable* table) {
  if (table->fd >= 0) close(table->fd);
  table->fd = -1;
  // A table whose write failed may have no file: nothing to report.
  if (!table->name.empty() && remove(table->name.c_str()) != 0 &&
      errno != ENOENT) {
    LOG(ERROR) << "delete file failed: " << table->name;
  }
  table->name.clear();
}

void CompositedSingleSSTableBuilder::DeleteTmpFiles() {
  for (TempTable& table : temps_) ReleaseTempTable(&table);
  temps_.clear();
}

}  // namespace file
