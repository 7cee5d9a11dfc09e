#include "file/sstable/public/sstable_builder.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/flags.h"
#include "base/hash.h"
#include "base/logging.h"
#include "file/file.h"
#include "file/file_base.h"
#include "file/sstable/internal/block_checksums.h"
#include "file/sstable/internal/bloom_filter.h"
#include "file/sstable/internal/chunk_prefaulter.h"
#include "file/sstable/internal/entry_sort.h"
#include "file/sstable/internal/key_bytes.h"
#include "file/sstable/internal/sstable_internal.h"
#include "file/sstable/internal/table_writer.h"
#include "file/sstable/internal/worker_threads.h"
#include "file/sstable/public/compression_codec.h"
#include "file/sstable/public/types.h"
#include "file/temporary_file.h"

DEFINE_bool(output_path_as_temp_sstable_dir, true,
            "use sstable output path for temp sstable dir");
DEFINE_string(temp_sstable_dir, "/tmp",
              "dir for the temp sstable file that is generated in sstable "
              "building phrase");
DEFINE_string(tmp_dir_and_prefix, "/tmp/tmp_sstable",
              "dir and prefix for the CompositedSingleSSTableBuilder's middle "
              "temp sstables");
DEFINE_string(codec, "lzo", "codec used, may be zlib, none, lzo");
DEFINE_int32(sstable_build_threads, 1,
             "threads that compress and write the data blocks of each table "
             "a build writes, the caller's included (1: the caller alone); "
             "read when a build's option leaves it to the flag");
DEFINE_bool(sstable_pipelined_compression, false,
            "builds whose threads come from the flag sstable_build_threads "
            "use two threads (the caller and one that compresses and writes "
            "the blocks) when that flag is 1");
DEFINE_int32(sstable_builder_kept_arena_mb, 0,
             "megabytes of held-entry memory that a finished in-memory "
             "builder leaves to the next builder of the same thread (0: "
             "none); saves faulting fresh pages in for each table where a "
             "thread builds table after table under an allocator that "
             "returns freed memory at once");
DEFINE_validator(sstable_builder_kept_arena_mb, &base::NonNegativeInt32Flag);

namespace file {

namespace {

typedef sstable::EntrySort::SortKey SortKey;

// Bytes of memory a thread keeps for its next builder in one vector, and in
// arena chunks (--sstable_builder_kept_arena_mb).
size_t KeptLimit() {
  return static_cast<size_t>(std::max(FLAGS_sstable_builder_kept_arena_mb, 0))
         << 20;
}

// A vector whose capacity a thread's finished builders leave to the next
// builder of the thread; kSlot tells apart vectors of one element type.
template <typename T, int kSlot>
std::vector<T>* KeptVector() {
  static thread_local std::vector<T> kept;
  return &kept;
}

// Empties *v and gives it the capacity the thread kept, if any.
template <typename T, int kSlot = 0>
void TakeKept(std::vector<T>* v) {
  v->clear();
  std::vector<T>* kept = KeptVector<T, kSlot>();
  if (kept->capacity() > v->capacity()) v->swap(*kept);
}

// Leaves the capacity of *v to the thread's next builder when it is within
// KeptLimit() and more than the thread keeps already.
template <typename T, int kSlot = 0>
void KeepForThread(std::vector<T>* v) {
  std::vector<T>* kept = KeptVector<T, kSlot>();
  if (v->capacity() * sizeof(T) > KeptLimit() ||
      v->capacity() <= kept->capacity()) {
    return;
  }
  v->clear();
  kept->swap(*v);
}

}  // namespace

// ------------------------------------------------------ SSTableBuildOption

SSTableBuildOption::SSTableBuildOption()
    : codec_(Compression_Codec::kUnCompress), min_block_size_(65536) {}

void SSTableBuildOption::SetBuildThreads(int threads) {
  CHECK(threads >= 0 && threads <= kMaxBuildThreads)
      << "build threads out of range: " << threads;
  build_threads_ = threads;
}

int SSTableBuildOption::BuildThreads() const {
  if (build_threads_ > 0) return build_threads_;
  const int flag =
      std::min(std::max(FLAGS_sstable_build_threads, 1), kMaxBuildThreads);
  if (flag == 1 && FLAGS_sstable_pipelined_compression) {
    return kPipelinedThreads;
  }
  return flag;
}

void SSTableBuildOption::SetCompressionCodec(int codec) {
  CHECK(codec < Compression_Codec::kUnknown);
  codec_ = codec;
}

// ---------------------------------------------------------- SSTableBuilder

SSTableBuilder::SSTableBuilder(const SSTableBuildOption& option)
    : option_(option) {}

SSTableBuilder::~SSTableBuilder() {}

bool SSTableBuilder::Add(const std::string& /*key*/,
                         const std::string& /*value*/) {
  return false;
}

void SSTableBuilder::AddLibraryMetaData(const std::string& /*key*/,
                                        const std::string& /*value*/) {}

void SSTableBuilder::AddMetaData(const std::string& /*key*/,
                                 const std::string& /*value*/) {}

bool SSTableBuilder::Flush() { return false; }

bool SSTableBuilder::AddPiece(const base::StringPiece& key,
                              const base::StringPiece& value) {
  return Add(key.as_string(), value.as_string());
}

void SSTableBuilder::AddOrDie(const std::string& key,
                              const std::string& value) {
  CHECK(Add(key, value)) << "add entry error!";
}

std::string SSTableBuilder::TemporaryPath(const std::string& path) {
  return FLAGS_output_path_as_temp_sstable_dir
             ? TemporaryFile::NameBeside(path)
             : TemporaryFile::NameIn(FLAGS_temp_sstable_dir, path);
}

std::string SSTableBuilder::GetTempSSTablePath(const std::string& path) {
  if (!option_.GetTemporaryPath().empty() && path == option_.GetPath()) {
    return option_.GetTemporaryPath();
  }
  return TemporaryPath(path);
}

bool SSTableBuilder::IsReservedMetaKey(const std::string& key) {
  return key == sstable::FileInfo::AVG_KEY_LEN ||
         key == sstable::FileInfo::AVG_VALUE_LEN ||
         key == sstable::FileInfo::COMPARATOR ||
         key == sstable::FileInfo::LASTKEY ||
         key.compare(0, strlen(sstable::kLibraryMetaPrefix),
                     sstable::kLibraryMetaPrefix) == 0;
}

bool SSTableBuilder::WritesBlockChecksums() const {
  return option_.WriteBlockChecksums() || FLAGS_sstable_block_checksums;
}

bool SSTableBuilder::WritesBloomFilter() const {
  return option_.WriteBloomFilter() || FLAGS_sstable_bloom_filters;
}

bool SSTableBuilder::AcceptMetaKey(const std::string& key) {
  if (!IsReservedMetaKey(key)) return true;
  LOG(ERROR) << "reserved metadata key refused, item not written: " << key;
  return false;
}

bool SSTableBuilder::SetFailure(const Status& failure) {
  if (status_.ok()) status_ = failure;
  return false;
}

bool SSTableBuilder::WriteFailed(const Status& cause) {
  return SetFailure(cause.WithContext("cannot write " + option_.GetPath()));
}

Status SSTableBuilder::NoEntries() {
  return Status::IOError("no entries: no table written");
}

bool SSTableBuilder::MoveToRealPath(const std::string& path) {
  const std::string temp = GetTempSSTablePath(path);
  const Status status = TemporaryFile::Publish(temp, path);
  if (status.ok()) return true;
  return SetFailure(
      status.WithContext("cannot rename " + temp + " onto " + path));
}

bool SSTableBuilder::PublishTemporary(TemporaryFile* temp,
                                      const std::string& path) {
  const Status flushed = temp->file()->Flush();
  if (!flushed.ok()) return WriteFailed(flushed);
  const Status status = temp->Publish(path);
  if (status.ok()) return true;
  return SetFailure(
      status.WithContext("cannot rename " + temp->name() + " onto " + path));
}

// --------------------------------------------------- SingleSSTableBuilder

// Append-only storage of held entries in large chunks, so that adding an
// entry costs no allocation of its own; chunks never move. Chunks of the
// standard size go back to the thread's kept chunks when the arena ends, up
// to --sstable_builder_kept_arena_mb, and new chunks come from there first.
// With build threads, the chunks of a large arena come mapped from a
// ChunkPrefaulter, until StopPrefaulting.
class SingleSSTableBuilder::Arena {
 public:
  explicit Arena(int threads)
      : prefault_(threads > 1), cur_(nullptr), left_(0) {}
  ~Arena() {
    std::vector<std::unique_ptr<char[]>>* kept = KeptChunks();
    const size_t limit =
        static_cast<size_t>(std::max(FLAGS_sstable_builder_kept_arena_mb, 0));
    for (size_t i = 0; i < chunks_.size() && kept->size() < limit; ++i) {
      if (sizes_[i] == kChunkSize) kept->push_back(std::move(chunks_[i]));
    }
  }

  // Copies key then value into the arena; returns where they start.
  const char* Store(const base::StringPiece& key,
                    const base::StringPiece& value) {
    const size_t n = key.size() + value.size();
    if (n > left_) NewChunk(n);
    char* p = cur_;
    if (!key.empty()) memcpy(p, key.data(), key.size());
    if (!value.empty()) memcpy(p + key.size(), value.data(), value.size());
    cur_ += n;
    left_ -= n;
    return p;
  }

  // Joins the prefaulting thread, if any; later chunks are allocated.
  void StopPrefaulting() {
    prefaulter_.reset();
    prefault_ = false;
  }

 private:
  static constexpr size_t kChunkSize = 1 << 20;
  // Chunks an arena fills before it starts a prefaulting thread, and the
  // chunks that thread keeps ready.
  static constexpr size_t kChunksBeforePrefault = 8;
  static constexpr size_t kChunksAhead = 4;

  // The chunks this thread's finished arenas left (freed at thread exit).
  static std::vector<std::unique_ptr<char[]>>* KeptChunks() {
    static thread_local std::vector<std::unique_ptr<char[]>> kept;
    return &kept;
  }

  void NewChunk(size_t needed) {
    const size_t size = std::max(needed, kChunkSize);
    std::vector<std::unique_ptr<char[]>>* kept = KeptChunks();
    if (size == kChunkSize && !kept->empty()) {
      chunks_.push_back(std::move(kept->back()));
      kept->pop_back();
    } else if (size == kChunkSize && prefault_ &&
               chunks_.size() >= kChunksBeforePrefault) {
      if (prefaulter_ == nullptr) {
        prefaulter_.reset(
            new sstable::ChunkPrefaulter(kChunkSize, kChunksAhead));
      }
      chunks_.push_back(prefaulter_->Take());
    } else {
      chunks_.emplace_back(new char[size]);
    }
    sizes_.push_back(size);
    cur_ = chunks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> sizes_;  // of chunks_
  bool prefault_;
  // Declared after the chunks: joined before they are freed.
  std::unique_ptr<sstable::ChunkPrefaulter> prefaulter_;
  char* cur_;
  size_t left_;
};

SingleSSTableBuilder::SingleSSTableBuilder(const SSTableBuildOption& option)
    : SSTableBuilder(option),
      arena_(new Arena(option.BuildThreads())),
      flushed_(false) {
  sstable::DataBlock::CheckCodec(option.GetCompressionCodec());
  CHECK(!option_.GetPath().empty());
  TakeKept(&d_data_);
  TakeKept(&data_index_);
}

SingleSSTableBuilder::~SingleSSTableBuilder() {
  KeepForThread(&d_data_);
  KeepForThread(&data_index_);
}

bool SingleSSTableBuilder::Add(const std::string& key,
                               const std::string& value) {
  return AddPiece(key, value);
}

bool SingleSSTableBuilder::AddPiece(const base::StringPiece& key,
                                    const base::StringPiece& value) {
  Entry e;
  e.data = arena_->Store(key, value);
  e.key_size = static_cast<uint32>(key.size());
  e.value_size = static_cast<uint32>(value.size());
  d_data_.push_back(e);
  return true;
}

void SingleSSTableBuilder::AddLibraryMetaData(const std::string& key,
                                              const std::string& value) {
  file_info_meta_[key] = value;
}

void SingleSSTableBuilder::AddMetaData(const std::string& key,
                                       const std::string& value) {
  if (!AcceptMetaKey(key)) return;
  file_info_meta_.insert(std::make_pair(key, value));
}

bool SingleSSTableBuilder::FailureEnd() {
  writer_.reset();  // Before the file it writes to.
  if (temp_ != nullptr) {
    temp_->Abandon();
  } else {
    TemporaryFile::RemoveLeftover(GetTempSSTablePath(option_.GetPath()));
  }
  temp_.reset();
  return false;
}

namespace {

// Entries one gathering pass copies, in slices of the threads.
const size_t kGatherWindow = 1 << 16;

// Sorted order visits the held bytes at random: entries are fetched this
// many places ahead (about the number of cache misses the processor keeps
// in flight).
const size_t kAhead = 8;

template <typename Entry>
void PrefetchEntry(const Entry* e) {
  __builtin_prefetch(e->data);
  const size_t bytes = e->key_size + e->value_size;
  if (bytes > 64) __builtin_prefetch(e->data + bytes - 1);
}

}  // namespace

// The held entries of one slice of a gathering window, copied in sorted
// order: their bytes one after another, and each entry's key and value
// sizes.
struct SingleSSTableBuilder::Gathered {
  std::string bytes;
  std::vector<std::pair<uint32, uint32>> sizes;
};

bool SingleSSTableBuilder::WriteTable(FileBase* file,
                                      const std::vector<const Entry*>& sorted) {
  const int threads = option_.BuildThreads();
  writer_.reset(new sstable::TableWriter(
      option_.GetCompressionCodec(), option_.GetBlockSize(), file, threads));
  if (WritesBlockChecksums()) writer_->EnableBlockChecksums();
  if (WritesBloomFilter()) writer_->EnableBloomFilter();
  const bool ok = threads > 1 && sorted.size() >= 2 * kGatherWindow
                      ? AddGathered(sorted, threads)
                      : AddSorted(sorted);
  return ok && writer_->Finish(file_info_meta_);
}

bool SingleSSTableBuilder::AddSorted(const std::vector<const Entry*>& sorted) {
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + kAhead < sorted.size()) PrefetchEntry(sorted[i + kAhead]);
    const Entry* e = sorted[i];
    if (!writer_->Add(
            base::StringPiece(e->data, e->key_size),
            base::StringPiece(e->data + e->key_size, e->value_size))) {
      return false;
    }
  }
  return true;
}

// The random reads of sorted order are the slow part of the writing: they
// are spread over the threads, which copy each window of kGatherWindow
// entries in slices into sequential buffers; the calling thread then adds
// the slices in order from there.
bool SingleSSTableBuilder::AddGathered(const std::vector<const Entry*>& sorted,
                                       int threads) {
  std::vector<Gathered> slices(threads);
  for (size_t begin = 0; begin < sorted.size(); begin += kGatherWindow) {
    const size_t end = std::min(sorted.size(), begin + kGatherWindow);
    sstable::ParallelFor(threads, [&](int t) {
      Gathered* g = &slices[t];
      g->bytes.clear();
      g->sizes.clear();
      const size_t b = begin + (end - begin) * t / threads;
      const size_t e = begin + (end - begin) * (t + 1) / threads;
      for (size_t i = b; i < e; ++i) {
        if (i + kAhead < e) PrefetchEntry(sorted[i + kAhead]);
        const Entry* entry = sorted[i];
        g->bytes.append(entry->data, entry->key_size + entry->value_size);
        g->sizes.emplace_back(entry->key_size, entry->value_size);
      }
    });
    for (const Gathered& g : slices) {
      const char* p = g.bytes.data();
      for (const auto& size : g.sizes) {
        if (!writer_->Add(base::StringPiece(p, size.first),
                          base::StringPiece(p + size.first, size.second))) {
          return false;
        }
        p += size.first + size.second;
      }
    }
  }
  return true;
}

// Fills data_index_ with the held entries in stable key order, sorted by
// the build's threads, in working space the thread may keep.
void SingleSSTableBuilder::SortEntries() {
  // No entry is added any more.
  arena_->StopPrefaulting();
  std::vector<SortKey> keys, scratch;
  TakeKept<SortKey, 0>(&keys);
  TakeKept<SortKey, 1>(&scratch);
  sstable::EntrySort::Sort(d_data_, option_.BuildThreads(), &keys, &scratch,
                           &data_index_);
  KeepForThread<SortKey, 1>(&scratch);
  KeepForThread<SortKey, 0>(&keys);
}

bool SingleSSTableBuilder::Flush() {
  CHECK(!flushed_) << "do not flush twice!";
  flushed_ = true;
  SortEntries();
  if (data_index_.empty()) {
    LOG(WARNING) << "SingleSSTableBuilder flush with no data, just ignore.";
    SetFailure(NoEntries());
    return FailureEnd();
  }
  temp_.reset(new TemporaryFile(GetTempSSTablePath(option_.GetPath())));
  const Status opened = temp_->Open();
  if (!opened.ok()) {
    LOG(ERROR) << "open file error: " << temp_->name() << " (" << opened.Cause()
               << ")";
    temp_.reset();  // What is at the path is not ours to remove.
    return WriteFailed(opened);
  }
  if (!WriteTable(temp_->file(), data_index_)) {
    WriteFailed(writer_->status());
    return FailureEnd();
  }
  writer_.reset();  // The writer has handed every byte to the system.
  const bool published = PublishTemporary(temp_.get(), option_.GetPath());
  temp_.reset();
  return published;
}

bool SingleSSTableBuilder::FlushInto(FileBase* file, const std::string& what) {
  CHECK(!flushed_) << "do not flush twice!";
  flushed_ = true;
  std::unique_ptr<FileBase> owned(file);
  SortEntries();
  bool ok = !data_index_.empty() && WriteTable(file, data_index_);
  if (data_index_.empty()) {
    SetFailure(NoEntries());
  } else if (!ok) {
    SetFailure(writer_->status().WithContext("cannot write " + what));
  }
  writer_.reset();  // Before the file it writes to.
  if (ok) {
    const Status flushed = file->Flush();
    ok =
        flushed.ok() || SetFailure(flushed.WithContext("cannot write " + what));
  }
  return ok;
}

}  // namespace file
