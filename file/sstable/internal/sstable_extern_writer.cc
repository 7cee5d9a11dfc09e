// TableWriter of the extended C interface: one table under a private build
// name, renamed onto its final path when complete.

#include "file/sstable/internal/sstable_extern_writer.h"

#include <gflags/gflags.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "base/hash.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "file/file.h"
#include "file/sstable/public/sstable_c_ext.h"


namespace file {
namespace sstable {
namespace cext {
namespace {

// A hidden name beside the final path: "." + its base name + ".part." + 16
// random hexadecimal digits, so that a pattern for the final names (such
// as "set-*") never matches a build a killed process left behind.
std::string BuildPath(const std::string& final_path) {
  std::random_device device;
  const uint64 r = (static_cast<uint64>(device()) << 32) ^ device() ^
                   static_cast<uint64>(getpid());
  const std::string suffix =
      StringPrintf(".part.%016llx", static_cast<unsigned long long>(r));
  // A long base name is cut (with a fingerprint) to stay within NAME_MAX.
  const std::string path =
      File::ShortenLastComponent(final_path, 1 + suffix.size());
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + suffix;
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
  SSTableBuildOption option;
  option.SetPath(build_path_);
  option.SetCompressionCodec(options.codec);
  option.SetBlockSize(static_cast<int>(options.block_size));
  option.SetWriteBlockChecksums(options.block_checksums);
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
