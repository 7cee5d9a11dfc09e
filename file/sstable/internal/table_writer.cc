#include "file/sstable/internal/table_writer.h"

#include "base/logging.h"
#include "file/sstable/public/types.h"

namespace file {
namespace sstable {

TableWriter::TableWriter(int codec, uint64 block_size, FileBase* file)
    : codec_(codec),
      block_size_(block_size),
      file_(file),
      block_(codec),
      block_started_(false),
      entry_count_(0),
      index_count_(0),
      key_length_(0),
      value_length_(0),
      total_bytes_(0),
      offset_(0) {
  CHECK(file_ != nullptr);
}

TableWriter::~TableWriter() {}

bool TableWriter::Add(const base::StringPiece& key,
                      const base::StringPiece& value) {
  const uint64 size = static_cast<uint64>(block_.GetUncompressedBufferSize());
  if (size > 0 && size >= block_size_) {
    if (!WriteBlock()) return false;
    block_started_ = false;
  }
  if (!block_started_) {
    first_key_.assign(key.data(), key.size());
    block_started_ = true;
  }
  block_.AddItem(key, value);
  key_length_ += key.size();
  value_length_ += value.size();
  last_key_.assign(key.data(), key.size());
  ++entry_count_;
  return true;
}

bool TableWriter::WriteBlock() {
  ++index_count_;
  const bool ok = block_.WriteToFile(file_);
  if (ok && checksums_) {
    const base::StringPiece stored = block_.StoredBytes();
    checksums_->Add(stored.data(), stored.size());
  }
  const int64 stored = block_.GetCompressedBufferSize();
  const int64 uncompressed = block_.GetUncompressedBufferSize();
  index_.AddDataBlockInfo(stored, uncompressed, base::StringPiece(first_key_));
  total_bytes_ += uncompressed;
  offset_ += stored;
  block_.ClearItems();
  if (!ok) LOG(ERROR) << "fwrite error.";
  return ok;
}

bool TableWriter::Finish(const std::map<std::string, std::string>& meta) {
  return WriteBlock() && WriteTail(meta);
}

bool TableWriter::WriteTail(const std::map<std::string, std::string>& meta) {
  FileInfo info;
  for (const auto& item : meta) info.AddItem(item.first, item.second);
  if (checksums_) info.AddItem(kBlockChecksumsKey, checksums_->Encode());
  info.set_last_key(last_key_);
  if (entry_count_ != 0) {
    info.set_avg_key_len(static_cast<int32>(key_length_ / entry_count_));
    info.set_avg_value_len(static_cast<int32>(value_length_ / entry_count_));
  }
  const int64 file_info_offset = offset_;
  const int64 data_index_offset =
      offset_ + static_cast<int64>(info.ToString().size());
  if (!info.WriteToFile(file_)) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  if (!index_.WriteToFile(file_)) {
    LOG(ERROR) << "fwrite error, size: " << index_.SerializedSize();
    return false;
  }
  FileTrailer trailer;
  trailer.set_file_info_offset(file_info_offset);
  trailer.set_data_index_offset(data_index_offset);
  trailer.set_data_index_count(index_count_);
  trailer.set_total_uncompressed_bytes(total_bytes_);
  trailer.set_entry_count(entry_count_);
  trailer.set_compression_codec(codec_);
  // Buffered bytes that cannot be handed to the system (disk full, file
  // size limit) would otherwise leave a damaged table behind a successful
  // result.
  if (!trailer.WriteToFile(file_) || !file_->Flush().ok()) {
    LOG(ERROR) << "fwrite error.";
    return false;
  }
  return true;
}

}  // namespace sstable
}  // namespace file
