// The spilling builder: sorted batches written as temporary tables, merged
// in key order into the output table at Flush.

#include <gflags/gflags.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/file_base.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/merged_sstable.h"
#include "file/sstable/public/sstable.h"
#include "file/sstable/public/sstable_builder.h"

DECLARE_string(tmp_dir_and_prefix);
DECLARE_string(codec);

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
  if (!StartBatch()) failed_ = true;
}

CompositedSingleSSTableBuilder::~CompositedSingleSSTableBuilder() {
  // Nobody else knows the temporary names: tables of a build abandoned
  // before Flush would stay on disk for good.
  if (!flushed_ && !failed_) DeleteTmpFiles();
}

bool CompositedSingleSSTableBuilder::StartBatch() {
  std::string base = option_.GetPath();
  ReplaceSubstringsAfterOffset(&base, 0, "/", "_");
  const std::string path = File::MakeTempFile(FLAGS_tmp_dir_and_prefix + base);
  if (path.empty()) {
    LOG(ERROR) << "no free name for a temporary table of " << option_.GetPath();
    return false;
  }
  paths_.push_back(path);
  SSTableBuildOption batch_option;
  batch_option.SetPath(path);
  batch_option.SetBlockSize(kTempTableBlockSize);
  batch_option.SetCompressionCodec(TempTableCodec());
  builder_.reset(new SingleSSTableBuilder(batch_option));
  curr_byte_ = 0;
  batch_entries_ = 0;
  return true;
}

bool CompositedSingleSSTableBuilder::SpillBatch() {
  const bool ok = builder_->Flush();
  // The batch's entries are on disk now (or lost): release their memory.
  builder_.reset();
  return ok;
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
  if (!SpillBatch() || !StartBatch()) return Fail();
  return true;
}

void CompositedSingleSSTableBuilder::AddMetaData(const std::string& key,
                                                 const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_[key] = value;
}

bool CompositedSingleSSTableBuilder::Flush() {
  CHECK(!flushed_) << "do not flush twice!";
  flushed_ = true;
  // A failed Add has already removed the temporary tables.
  if (failed_) return false;
  if (batch_entries_ == 0 && paths_.size() > 1) {
    // The last Add closed a batch: nothing to write, the data is spilled.
    builder_.reset();
    paths_.pop_back();
  } else if (!SpillBatch()) {
    // Also the case of a build without any entry: the sorted builder logs
    // it and writes nothing.
    return Fail();
  }
  return MergeBatches();
}

bool CompositedSingleSSTableBuilder::MergeBatches() {
  bool ok = true;
  {
    UnsortedSSTableBuilder final_builder(option_);
    ok = CopyMerged(&final_builder);
    if (ok) {
      for (const auto& item : file_info_meta_) {
        final_builder.AddMetaData(item.first, item.second);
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

bool CompositedSingleSSTableBuilder::CopyMerged(SSTableBuilder* out) {
  MergedSSTable view;
  if (!view.Open(paths_, SSTable::ON_DISK, true)) {
    LOG(ERROR) << "error open sstable!";
    return false;
  }
  int64 merged = 0;
  std::unique_ptr<SSTable::Iterator> it(view.NewIterator());
  for (; !it->done(); it->Next(), ++merged) {
    if (!out->AddPiece(it->key_piece(), it->value_piece())) return false;
  }
  if (!it->status().ok()) {
    LOG(ERROR) << "merge of the temporary tables of " << option_.GetPath()
               << " failed: " << it->status().ToString();
    return false;
  }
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

void CompositedSingleSSTableBuilder::DeleteTmpFiles() {
  for (const std::string& path : paths_) {
    // A batch that was never written (the current one, or one whose write
    // failed) has no file: nothing is left behind, nothing to report.
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
      LOG(ERROR) << "delete file failed: " << path;
    }
  }
}

}  // namespace file
