// UnsortedSSTableBuilder: the streaming builder, which hands each entry
// (in ascending key order) to the table writer as it comes, holding only the
// data block being filled, and can hash the file it writes.

#include <xxhash.h>

#include <string>

#include "base/logging.h"
#include "file/file_base.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/public/sstable_builder.h"
#include "file/temporary_file.h"

namespace file {

// ------------------------------------------------- UnsortedSSTableBuilder

// Forwards to the builder's file, folding every byte written into an
// XXH3-64 of the file. The table writer only appends; a seek makes the
// hash unknown.
class UnsortedSSTableBuilder::HashingFile : public FileBase {
 public:
  explicit HashingFile(FileBase* inner)
      : inner_(inner), state_(XXH3_createState()) {
    XXH3_64bits_reset(state_);
  }
  ~HashingFile() override { XXH3_freeState(state_); }

  Status Write(const void* data, size_type length) override {
    const Status status = inner_->Write(data, length);
    if (status.ok()) XXH3_64bits_update(state_, data, length);
    return status;
  }
  Status WriteGathered(const base::StringPiece* pieces, size_t count) override {
    const Status status = inner_->WriteGathered(pieces, count);
    for (size_t i = 0; i < count && status.ok(); ++i) {
      XXH3_64bits_update(state_, pieces[i].data(), pieces[i].size());
    }
    return status;
  }
  Status Read(size_type length, std::string* result) override {
    return inner_->Read(length, result);
  }
  Status Seek(size_type offset, SeekPos whence) override {
    appended_only_ = false;
    return inner_->Seek(offset, whence);
  }
  Status Flush() override { return inner_->Flush(); }
  size_type Position() const override { return inner_->Position(); }
  bool Eof() const override { return inner_->Eof(); }

  // The hash of the bytes written; false after a seek.
  bool Hash(uint64* hash) const {
    if (!appended_only_) return false;
    *hash = XXH3_64bits_digest(state_);
    return true;
  }

 protected:
  Status OpenInternal(const std::string&, Mode) override {
    return Status::Unsupported("a hashing view of an open file");
  }
  bool IsSeekable() const override { return false; }

 private:
  FileBase* const inner_;
  XXH3_state_t* const state_;
  bool appended_only_ = true;
};

UnsortedSSTableBuilder::UnsortedSSTableBuilder(const SSTableBuildOption& option)
    : SSTableBuilder(option), failed_(false) {
  sstable::DataBlock::CheckCodec(option.GetCompressionCodec());
  CHECK(!option_.GetPath().empty());
  file_base_.reset(new TemporaryFile(GetTempSSTablePath(option_.GetPath())));
  const Status opened = file_base_->Open();
  if (!opened.ok()) {
    // The environment (missing directory, permissions) is not a programming
    // error: start failed so that Add and Flush report it.
    LOG(ERROR) << "open file error: " << option_.GetPath() << " ("
               << opened.Cause() << ")";
    WriteFailed(opened);
    failed_ = true;
    return;
  }
  FileBase* file = file_base_->file();
  if (option_.ComputeFileHash()) {
    hashing_.reset(new HashingFile(file));
    file = hashing_.get();
  }
  writer_.reset(new sstable::TableWriter(option_.GetCompressionCodec(),
                                         option_.GetBlockSize(), file,
                                         option_.BuildThreads()));
  if (WritesBlockChecksums()) writer_->EnableBlockChecksums();
  if (WritesBloomFilter()) writer_->EnableBloomFilter();
}

UnsortedSSTableBuilder::~UnsortedSSTableBuilder() {
  writer_.reset();  // Before the file it writes to.
}

bool UnsortedSSTableBuilder::FileHash(uint64* hash) const {
  if (!hashed_) return false;
  *hash = file_hash_;
  return true;
}

bool UnsortedSSTableBuilder::Add(const std::string& key,
                                 const std::string& value) {
  return AddPiece(key, value);
}

bool UnsortedSSTableBuilder::AddPiece(const base::StringPiece& key,
                                      const base::StringPiece& value) {
  if (failed_) return false;
  if (!writer_->Add(key, value)) {
    failed_ = true;
    WriteFailed(writer_->status());
    writer_.reset();  // A failed builder keeps no worker thread.
    return false;
  }
  return true;
}

void UnsortedSSTableBuilder::AddLibraryMetaData(const std::string& key,
                                                const std::string& value) {
  file_info_meta_[key] = value;
}

void UnsortedSSTableBuilder::AddMetaData(const std::string& key,
                                         const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_.insert(std::make_pair(key, value));
}

bool UnsortedSSTableBuilder::Flush() {
  if (failed_) return false;
  CHECK(file_base_.get()) << "don't call Flush twice!";
  if (!writer_->Finish(file_info_meta_)) return WriteFailed(writer_->status());
  writer_.reset();
  if (hashing_ != nullptr) hashed_ = hashing_->Hash(&file_hash_);
  hashing_.reset();
  // The writer has handed every byte to the system.
  const bool published = PublishTemporary(file_base_.get(), option_.GetPath());
  file_base_.reset();
  if (published) return true;
  hashed_ = false;
  return false;
}

}  // namespace file
