// The spilling builder: sorted batches written as temporary tables, merged
// in key order into the output table at Flush.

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
#include "file/sstable/internal/on_disk_sstable.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);
DEFINE_int32(sstable_merge_fan_in, 64,
             "most temporary tables the spilling builder merges at once; "
             "more are first merged in groups of this many, in passes");

namespace file {

namespace {

// Codec of the temporary tables, from the flag codec: "lzo", "zlib" and
// "none" name theirs, any other text means uncompressed.
int TempTableCodec() {
  if (FLAGS_codec == "lzo") return Compression_Codec::kLzo;
  if (FLAGS_codec == "zlib") return Compression_Codec::kZlib;
  return Compression_Codec::kUnCompress;
}

// Block size of the temporary tables, whatever the caller's.
const int kTempTableBlockSize = 65536;
// Blocks each temporary table caches during the final merge.
const int kMergeBlockCacheSize = 2;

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
    LOG(ERROR) << "no free name for a temporary table of " << option_.GetPath();
    return false;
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
  std::unique_ptr<SingleSSTableBuilder> batch(std::move(builder_));
  TempTable table;
  if (!CreateTempTable(&table)) return false;
  temps_.push_back(table);
  FileBase* file = FileBase::Open(table.path, FileBase::kWrite);
  if (file == nullptr) {
    LOG(ERROR) << "open file error: " << table.path;
    return false;
  }
  // The batch's entries are on disk once this returns (or lost); its memory
  // goes with `batch`.
  if (!batch->FlushInto(file)) {
    LOG(ERROR) << "cannot write a temporary table of " << option_.GetPath()
               << ": " << FileBase::LastErrorText();
    return false;
  }
  return true;
}

bool CompositedSingleSSTableBuilder::Add(const std::string& key,
                                         const std::string& value) {
  return AddPiece(key, value);
}

bool CompositedSingleSSTableBuilder::AddPiece(const base::StringPiece& key,
                                              const base::StringPiece& value) {
  if (failed_ || flushed_) return false;
  const int64 bytes = static_cast<int64>(key.size() + value.size());
  total_byte_ += bytes;
  curr_byte_ += bytes;
  builder_->AddPiece(key, value);
  ++batch_entries_;
  if (bytes > 0) ++stored_entries_;
  if (curr_byte_ < batch_write_size_) return true;
  if (!SpillBatch()) return Fail();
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
  if (batch_entries_ > 0) {
    if (!SpillBatch()) return Fail();
  } else if (temps_.empty()) {
    LOG(WARNING) << "CompositedSingleSSTableBuilder flush with no data";
    return Fail();
  }
  // Otherwise the last Add closed a batch: nothing more to write.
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
  if (!MergeToFanIn() || !CopyMerged(sink)) return Fail();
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

bool CompositedSingleSSTableBuilder::MergeToFanIn() {
  const size_t fan_in = std::max(2, FLAGS_sstable_merge_fan_in);
  bool ok = true;
  while (ok && temps_.size() > fan_in) ok = MergePass(fan_in);
  return ok;
}

bool CompositedSingleSSTableBuilder::MergeBatches() {
  bool ok = MergeToFanIn();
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
  }
  if (!ok) {
    RemoveFinalTemporary();
    return Fail();
  }
  DeleteTmpFiles();
  return true;
}

bool CompositedSingleSSTableBuilder::MergePass(size_t fan_in) {
  std::vector<TempTable> inputs;
  inputs.swap(temps_);
  bool ok = true;
  size_t i = 0;
  for (; ok && i < inputs.size(); i += fan_in) {
    const size_t end = std::min(inputs.size(), i + fan_in);
    if (end - i == 1) {
      temps_.push_back(inputs[i]);
      continue;
    }
    TempTable merged;
    if (!CreateTempTable(&merged)) break;
    temps_.push_back(merged);
    std::vector<TempTable> group(inputs.begin() + i, inputs.begin() + end);
    ok = MergeGroup(&group, &temps_.back());
    for (TempTable& table : group) ReleaseTempTable(&table);
  }
  if (i < inputs.size()) ok = false;
  // Tables not reached are removed with the others.
  for (; i < inputs.size(); ++i) temps_.push_back(inputs[i]);
  return ok;
}

bool CompositedSingleSSTableBuilder::MergeGroup(std::vector<TempTable>* group,
                                                TempTable* out) {
  std::unique_ptr<FileBase> file(FileBase::Open(out->path, FileBase::kWrite));
  if (!file) {
    LOG(ERROR) << "open file error: " << out->path;
    return false;
  }
  sstable::TableWriter writer(TempTableCodec(), kTempTableBlockSize,
                              file.get());
  int64 count = 0;
  const bool ok = WalkMerged(
      group,
      [&writer](const base::StringPiece& key, const base::StringPiece& value) {
        return writer.Add(key, value);
      },
      &count);
  return ok && writer.Finish(std::map<std::string, std::string>());
}

bool CompositedSingleSSTableBuilder::CopyMerged(const EntrySink& sink) {
  int64 merged = 0;
  if (!WalkMerged(&temps_, sink, &merged)) return false;
  // A walk that ended early without a status (a damaged table that the
  // reader took for a shorter one) must not pass for a complete build.
  if (merged != stored_entries_) {
    LOG(ERROR) << "merge of the temporary tables of " << option_.GetPath()
               << " read " << merged << " entries instead of "
               << stored_entries_;
    return false;
  }
  return true;
}

bool CompositedSingleSSTableBuilder::WalkMerged(std::vector<TempTable>* tables,
                                                const EntrySink& sink,
                                                int64* count) {
  std::vector<std::string> paths;
  paths.reserve(tables->size());
  for (const TempTable& table : *tables) paths.push_back(table.path);
  MergedSSTable view;
  bool opened;
  {
    // Each table is walked once, in order: a block in use and the next
    // are all its cache needs, whatever the flag gives other tables.
    sstable::ScopedBlockCacheSize small_caches(kMergeBlockCacheSize);
    opened = view.Open(paths, SSTable::ON_DISK, true);
  }
  // The view holds every table open now (or failed): the descriptors are
  // no longer needed.
  for (TempTable& table : *tables) {
    if (table.fd >= 0) close(table.fd);
    table.fd = -1;
  }
  if (!opened) {
    LOG(ERROR) << "error open sstable!";
    return false;
  }
  std::unique_ptr<SSTable::Iterator> it(view.NewIterator());
  for (; !it->done(); it->Next(), ++*count) {
    if (!sink(it->key_piece(), it->value_piece())) return false;
  }
  if (!it->status().ok()) {
    LOG(ERROR) << "merge of the temporary tables of " << option_.GetPath()
               << " failed: " << it->status().ToString();
    return false;
  }
  return true;
}

void CompositedSingleSSTableBuilder::RemoveFinalTemporary() {
  // The streaming builder leaves its partial file behind on failure. It is
  // removed under its lock, and left alone while another live writer of
  // the same output holds it.
  const std::string temp = GetTempSSTablePath(option_.GetPath());
  std::unique_ptr<FileBase> held(FileBase::OpenTemporary(temp));
  if (held) remove(temp.c_str());
}

bool CompositedSingleSSTableBuilder::Fail() {
  failed_ = true;
  builder_.reset();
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
