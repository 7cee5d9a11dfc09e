// Test support for the table readers: an independent writer of the table
// file layout (its own integer, vint and codec framing code, calling zlib,
// snappy and LZO directly, so that it shares nothing with the library's block
// classes), a model of the expected answers, and temporary files.
// Header-only; for tests, fuzz seeds and benchmarks.
#ifndef FILE_SSTABLE_INTERNAL_SSTABLE_TEST_UTIL_H_
#define FILE_SSTABLE_INTERNAL_SSTABLE_TEST_UTIL_H_

#include <lzo/lzo1x.h>
#include <snappy.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace file {
namespace sstable {
namespace testing {

typedef std::vector<std::pair<std::string, std::string> > Entries;

enum { kLzo = 0, kZlib = 1, kUnCompress = 2, kGzip = 3, kSnappy = 4 };

inline void PutInt32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

inline void PutInt64(std::string* out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// The Hadoop writable vint of a 32-bit value.
inline void PutVint(std::string* out, int32_t v) {
  if (v >= -112 && v <= 127) {
    out->push_back(static_cast<char>(v));
    return;
  }
  int base = -112;
  uint32_t u = static_cast<uint32_t>(v);
  if (v < 0) {
    u = ~u;
    base = -120;
  }
  int n = 1;
  while (n < 4 && (u >> (8 * n)) != 0) ++n;
  out->push_back(static_cast<char>(base - n));
  for (int i = n - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
}

// Hadoop block-compressor framing: input length, output length, output;
// one chunk per header.
inline std::string FrameChunks(const std::string& in, size_t chunk, int codec) {
  std::string out;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    const size_t n = std::min(chunk, in.size() - pos);
    std::string c;
    if (codec == kSnappy) {
      snappy::Compress(in.data() + pos, n, &c);
    } else {
      static bool lzo_ready = (lzo_init() == LZO_E_OK);
      if (!lzo_ready) abort();
      std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
      c.resize(n + n / 16 + 64 + 3);
      lzo_uint c_len = 0;
      lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data() + pos),
                       n, reinterpret_cast<unsigned char*>(&c[0]), &c_len,
                       wrk.data());
      c.resize(c_len);
    }
    PutInt32(&out, static_cast<uint32_t>(n));
    PutInt32(&out, static_cast<uint32_t>(c.size()));
    out += c;
  }
  return out;
}

// zlib format (windowBits 15) or gzip format (windowBits 31).
inline std::string Deflate(const std::string& in, int window_bits) {
  z_stream s = z_stream();
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string Encode(const std::string& block, int codec) {
  switch (codec) {
    case kLzo:
      return FrameChunks(block, 262144, kLzo);
    case kSnappy:
      return FrameChunks(block, 218422, kSnappy);
    case kZlib:
      return Deflate(block, 15);
    case kGzip:
      return block.empty() ? std::string() : Deflate(block, 31);
    default:
      return block;
  }
}

struct TableOptions {
  int codec = kUnCompress;
  // A block is cut once its uncompressed size reaches this many bytes.
  size_t block_size = 65536;
  Entries meta;  // user metadata items, in this order
};

// Where the parts of a written table are (for tests that damage them).
struct TableLayout {
  std::vector<int64_t> block_offsets;
  std::vector<std::string> first_keys;
  int64_t file_info_offset = 0;
  int64_t data_index_offset = 0;
};

// Writes the whole table file into a string. Entries are written in the
// given order; a pair of empty key and empty value is dropped, as writers do.
inline std::string BuildTable(const Entries& entries, const TableOptions& opt,
                              TableLayout* layout = nullptr) {
  TableLayout local;
  if (layout == nullptr) layout = &local;
  std::string file, index, block, first_key;
  int64_t total_uncompressed = 0, key_bytes = 0, value_bytes = 0;
  int count = 0;
  auto flush = [&]() {
    if (block.empty()) return;
    layout->block_offsets.push_back(static_cast<int64_t>(file.size()));
    layout->first_keys.push_back(first_key);
    if (index.empty()) index = "IDXBLK)+";
    PutInt64(&index, file.size());
    PutInt32(&index, static_cast<uint32_t>(block.size()));
    PutVint(&index, static_cast<int32_t>(first_key.size()));
    index += first_key;
    total_uncompressed += block.size();
    file += Encode(block, opt.codec);
    block.clear();
  };
  std::string last_key;
  for (const auto& e : entries) {
    if (e.first.empty() && e.second.empty()) continue;
    if (block.empty()) {
      block = "DATABLK*";
      first_key = e.first;
    }
    PutInt32(&block, static_cast<uint32_t>(e.first.size()));
    PutInt32(&block, static_cast<uint32_t>(e.second.size()));
    block += e.first;
    block += e.second;
    key_bytes += e.first.size();
    value_bytes += e.second.size();
    last_key = e.first;
    ++count;
    if (block.size() >= opt.block_size) flush();
  }
  flush();
  layout->file_info_offset = static_cast<int64_t>(file.size());
  std::string info;
  PutInt32(&info, 4 + static_cast<uint32_t>(opt.meta.size()));
  auto item = [&info](const std::string& k, const std::string& v) {
    PutVint(&info, static_cast<int32_t>(k.size()));
    info += k;
    info.push_back('\x01');
    PutVint(&info, static_cast<int32_t>(v.size()));
    info += v;
  };
  std::string avg_key, avg_value;
  PutInt32(&avg_key, count ? static_cast<uint32_t>(key_bytes / count) : 0);
  PutInt32(&avg_value, count ? static_cast<uint32_t>(value_bytes / count) : 0);
  item("hfile.AVG_KEY_LEN", avg_key);
  item("hfile.AVG_VALUE_LEN", avg_value);
  item("hfile.COMPARATOR", "com.quorvel.util.Bytes$ByteArrayComparator");
  item("hfile.LASTKEY", last_key);
  for (const auto& m : opt.meta) item(m.first, m.second);
  file += info;
  layout->data_index_offset = static_cast<int64_t>(file.size());
  file += index;
  file += "TRABLK\"$";
  PutInt64(&file, layout->file_info_offset);
  PutInt64(&file, layout->data_index_offset);
  PutInt32(&file, static_cast<uint32_t>(layout->block_offsets.size()));
  PutInt64(&file, 0);
  PutInt32(&file, 0);
  PutInt64(&file, total_uncompressed);
  PutInt32(&file, count);
  PutInt32(&file, opt.codec);
  PutInt32(&file, 1);
  return file;
}

// A file under the test temporary directory, removed by the destructor.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    const char* dir = getenv("TEST_TMPDIR");
    std::string tmpl = std::string(dir ? dir : "/tmp") + "/sstable_test_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) abort();
    path_ = name.data();
    size_t done = 0;
    while (done < contents.size()) {
      ssize_t n = write(fd, contents.data() + done, contents.size() - done);
      if (n <= 0) abort();
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TempFile(const TempFile&) = delete;
  void operator=(const TempFile&) = delete;
};

// Model answers over entries in file order (sorted by key for a valid table).
// Index of the first entry whose key is not less than `key`.
inline size_t ModelLowerBound(const Entries& sorted, const std::string& key) {
  size_t i = 0;
  while (i < sorted.size() && sorted[i].first < key) ++i;
  return i;
}

}  // namespace testing
}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_SSTABLE_TEST_UTIL_H_
