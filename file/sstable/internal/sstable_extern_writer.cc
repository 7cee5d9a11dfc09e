// TableWriter of the extended C interface: one table under a private build
// name, renamed onto its final path when complete.

#include "file/sstable/internal/sstable_extern_writer.h"

#include <dirent.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/file_base.h"
#include "file/sstable/public/sstable_c_ext.h"

namespace file {
namespace sstable {
namespace cext {
namespace {

// The hidden name of builds of `final_path` without its random part: "."
// + its base name + ".part.", so that a pattern for the final names (such
// as "set-*") never matches a build in progress. A long base name is cut
// (with a fingerprint) so that the whole name stays within NAME_MAX.
std::string HiddenPrefix(const std::string& final_path) {
  const std::string path = File::ShortenLastComponent(final_path, 1 + 22);
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".part.";
}

// A build name of its own for `final_path`: the hidden prefix and 16 random
// hexadecimal digits.
std::string BuildPath(const std::string& final_path) {
  std::random_device device;
  const uint64 r = (static_cast<uint64>(device()) << 32) ^ device() ^
                   static_cast<uint64>(getpid());
  return HiddenPrefix(final_path) +
         StringPrintf("%016llx", static_cast<unsigned long long>(r));
}

// Removes the unfinished tables that builds of `final_path` killed before
// they finished left beside it (".NAME.part.*.sstmp"). Each is removed only
// while its lock is held, so the table of a live build is never touched.
void RemoveAbandonedBuilds(const std::string& final_path) {
  const std::string prefix = HiddenPrefix(final_path);
  const size_t slash = prefix.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string name =
      prefix.substr(slash == std::string::npos ? 0 : slash + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    const std::string found = entry->d_name;
    if (found.compare(0, name.size(), name) != 0 ||
        !EndsWith(found, ".sstmp", true)) {
      continue;
    }
    const std::string path = slash == std::string::npos ? found : dir + found;
    std::unique_ptr<FileBase> file(FileBase::OpenTemporary(path));
    if (file) unlink(path.c_str());  // Still under the lock.
  }
  closedir(d);
}

const size_t kMaxItemSize = std::numeric_limits<int32>::max();

}  // namespace

TableWriter::TableWriter(const std::string& final_path,
                         const sst_options_t& options)
    : final_path_(final_path),
      build_path_(BuildPath(final_path)),
      sorted_input_(options.sorted_input),
      count_(0),
      finished_(false) {
  RemoveAbandonedBuilds(final_path);
  SSTableBuildOption option;
  option.SetPath(build_path_);
  option.SetCompressionCodec(options.codec);
  option.SetBlockSize(static_cast<int>(options.block_size));
  option.SetWriteBlockChecksums(options.block_checksums);
  option.SetWriteBloomFilter(options.bloom);
  option.SetPipelinedCompression(options.pipelined_compression);
  if (options.sorted_input) {
    builder_.reset(new UnsortedSSTableBuilder(option));
  } else if (options.memory_limit > 0) {
    builder_.reset(
        new CompositedSingleSSTableBuilder(option, options.memory_limit));
  } else {
    builder_.reset(new SingleSSTableBuilder(option));
  }
}

TableWriter::~TableWriter() {
  builder_.reset();
  if (!finished_) RemoveBuildFiles();
}

bool TableWriter::ok(std::string* reason) const {
  if (builder_ != nullptr) return true;
  *reason = make_error_;
  return false;
}

bool TableWriter::Add(const base::StringPiece& key,
                      const base::StringPiece& value, std::string* reason,
                      int* code) {
  *code = SST_INVALID_ARGUMENT;
  if (finished_) {
    *reason = "the table was already built";
    return false;
  }
  if (key.empty() && value.empty()) {
    *reason = "an entry with an empty key and an empty value cannot be stored";
    return false;
  }
  if (key.size() > kMaxItemSize || value.size() > kMaxItemSize) {
    *reason = "key or value longer than 2^31-1 bytes";
    return false;
  }
  if (sorted_input_) {
    if (count_ > 0 && key < base::StringPiece(last_key_)) {
      *reason = "key out of order for sorted input";
      return false;
    }
    last_key_.assign(key.data(), key.size());
  }
  if (!builder_->AddPiece(key, value)) {
    *reason = "the builder refused the entry";  // a spill failed to write
    *code = SST_IO_ERROR;
    return false;
  }
  ++count_;
  return true;
}

void TableWriter::AddMetaData(const std::string& key,
                              const std::string& value) {
  builder_->AddMetaData(key, value);
}

bool TableWriter::Finish(std::string* reason) {
  if (finished_) {
    *reason = "the table was already built";
    return false;
  }
  finished_ = true;
  if (!builder_->Flush()) {
    *reason = "cannot write " + final_path_;
    RemoveBuildFiles();
    return false;
  }
  if (rename(build_path_.c_str(), final_path_.c_str()) != 0) {
    *reason = "cannot rename " + build_path_ + " onto " + final_path_ + ": " +
              strerror(errno);
    RemoveBuildFiles();
    return false;
  }
  return true;
}

void TableWriter::RemoveBuildFiles() const {
  remove(SSTableBuilder::TemporaryPath(build_path_).c_str());
  remove(build_path_.c_str());
}

}  // namespace cext
}  // namespace sstable
}  // namespace file
