// Throughput of the four block codecs on 64 KiB blocks of mixed data, each
// beside the raw library call on the same bytes, so that the cost of the
// adapters' framing and buffer handling is visible.
//
//   <codec>/compress/adapter     util::Compression::Compress
//   <codec>/compress/raw         the library call alone, preallocated output
//   <codec>/uncompress/adapter   util::Compression::Uncompress
//   <codec>/uncompress/to_array  util::Compression::UncompressToArray (a new
//                                array per block, as a table reader needs)
//   <codec>/uncompress/raw       the library call alone, preallocated output
//
// Figures are input (uncompressed) bytes per second.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <snappy.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/compression/compression.h"

namespace {

// Every throughput figure multiplies iterations by this size, so each generated block must have
// exactly this length.
const size_t kBlockSize = 64 << 10;
// The timed loops cycle through the blocks with i++ % kBlocks, so iteration 17 starts again at
// block 0; the input set is 16 x 64 KiB = 1 MiB.
const int kBlocks = 16;

// Key/value-like text with some incompressible runs, like a data block.
std::string MixedBlock(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < kBlockSize) {
    s += "key" + std::to_string(rng() % 100000) + "\tvalue-";
    s.append(rng() % 24, static_cast<char>('a' + rng() % 26));
    // About one line in eight gets 0 to 39 random bytes, which keeps the block from compressing
    // like pure text.
    if (rng() % 8 == 0) {
      for (int i = rng() % 40; i > 0; --i) s += static_cast<char>(rng());
    }
    s += '\n';
  }
  // The loop stops only once the size is reached or passed, so the last line is cut to leave
  // exactly kBlockSize bytes.
  s.resize(kBlockSize);
  return s;
}

// Built on the first call and shared afterwards, so all benchmarks work on the same blocks. The
// seeds run from 1 to kBlocks, one per block.
const std::vector<std::string>& Blocks() {
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> b;
    for (int i = 0; i < kBlocks; ++i) b.push_back(MixedBlock(i + 1));
    return b;
  }();
  return blocks;
}

// A raw library codec: compress into `out` (capacity `cap`), returning the
// produced size, and decompress back.
struct RawCodec {
  // Benchmarks hold the codec as a unique_ptr to this base, so deletion needs the virtual
  // destructor.
  virtual ~RawCodec() {}
  // Not every codec looks at `cap`, so the caller must pass a buffer that holds the worst-case
  // output. Library errors are not reported through the result.
  virtual size_t Compress(const std::string& in, char* out, size_t cap) = 0;
  virtual size_t Uncompress(const char* in, size_t n, char* out,
                            size_t cap) = 0;
};

struct RawLzo : RawCodec {
  // lzo_init has to run before other LZO calls, and the constructor guarantees that for each
  // instance.
  RawLzo() : work(LZO1X_1_MEM_COMPRESS) { lzo_init(); }
  size_t Compress(const std::string& in, char* out, size_t) override {
    lzo_uint len = 0;
    lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()),
                     in.size(), reinterpret_cast<unsigned char*>(out), &len,
                     work.data());
    return len;
  }
  size_t Uncompress(const char* in, size_t n, char* out, size_t cap) override {
    // On entry `len` is the room in `out`, on return the number of bytes produced. LZO
    // decompression needs no work memory, hence the nullptr.
    lzo_uint len = cap;
    lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(in), n,
                          reinterpret_cast<unsigned char*>(out), &len, nullptr);
    return len;
  }
  // Scratch memory for compression, allocated once so that the timed calls do not pay for it.
  // Calls overwrite it, so an instance must not compress on two threads at once.
  std::vector<unsigned char> work;
};

struct RawSnappy : RawCodec {
  size_t Compress(const std::string& in, char* out, size_t) override {
    size_t len = 0;
    snappy::RawCompress(in.data(), in.size(), out, &len);
    return len;
  }
  size_t Uncompress(const char* in, size_t n, char* out, size_t) override {
    size_t len = 0;
    // RawUncompress returns no size and takes no capacity, so the length is read from the stream's
    // header; `out` must have room for that many bytes.
    snappy::GetUncompressedLength(in, n, &len);
    snappy::RawUncompress(in, n, out);
    return len;
  }
};

struct RawZlib : RawCodec {
  size_t Compress(const std::string& in, char* out, size_t cap) override {
    // zlib uses this as an in/out value: capacity before the call, compressed size after it.
    uLongf len = cap;
    compress(reinterpret_cast<Bytef*>(out), &len,
             reinterpret_cast<const Bytef*>(in.data()), in.size());
    return len;
  }
  size_t Uncompress(const char* in, size_t n, char* out, size_t cap) override {
    uLongf len = cap;
    uncompress(reinterpret_cast<Bytef*>(out), &len,
               reinterpret_cast<const Bytef*>(in), n);
    return len;
  }
};

struct RawGzip : RawCodec {
  size_t Compress(const std::string& in, char* out, size_t cap) override {
    z_stream s;
    // Zeroed allocator fields make zlib use its default allocation functions, so this must come
    // before deflateInit2.
    memset(&s, 0, sizeof(s));
    // Adding 16 to MAX_WBITS (15) selects a gzip header and trailer instead of the zlib ones, with
    // a 32 KiB window.
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                 Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = cap;
    // All input and output space is supplied up front, so a single Z_FINISH call completes the
    // stream as long as `cap` is large enough.
    deflate(&s, Z_FINISH);
    const size_t len = s.total_out;
    deflateEnd(&s);
    return len;
  }
  size_t Uncompress(const char* in, size_t n, char* out, size_t cap) override {
    z_stream s;
    memset(&s, 0, sizeof(s));
    // The same 16 + MAX_WBITS as in Compress, since this setting accepts gzip streams only.
    inflateInit2(&s, 16 + MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    s.avail_in = n;
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = cap;
    inflate(&s, Z_FINISH);
    const size_t len = s.total_out;
    inflateEnd(&s);
    return len;
  }
};

// The caller owns the result. Any name other than the first three yields the gzip codec.
RawCodec* NewRaw(const std::string& name) {
  if (name == "lzo") return new RawLzo();
  if (name == "snappy") return new RawSnappy();
  if (name == "zlib") return new RawZlib();
  return new RawGzip();
}

void AdapterCompress(benchmark::State& state, const std::string& name) {
  std::unique_ptr<util::Compression> codec(
      util::Compression::GetCompressionAlgorithm(name));
  std::string out;
  size_t i = 0, stored = 0;
  for (auto _ : state) {
    const std::string& block = Blocks()[i++ % kBlocks];
    if (!codec->Compress(block, &out)) state.SkipWithError("compress failed");
    stored += out.size();
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
  // Input bytes over stored bytes: blocks that shrink to 32 KiB on average give 2.0.
  state.counters["ratio"] =
      static_cast<double>(state.iterations() * kBlockSize) / stored;
}

void AdapterUncompress(benchmark::State& state, const std::string& name) {
  std::unique_ptr<util::Compression> codec(
      util::Compression::GetCompressionAlgorithm(name));
  std::vector<std::string> encoded(kBlocks);
  // Encoding happens before the loop, so only decompression is timed.
  for (int b = 0; b < kBlocks; ++b) codec->Compress(Blocks()[b], &encoded[b]);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    if (!codec->Uncompress(encoded[i++ % kBlocks], &out)) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

void AdapterUncompressToArray(benchmark::State& state,
                              const std::string& name) {
  std::unique_ptr<util::Compression> codec(
      util::Compression::GetCompressionAlgorithm(name));
  std::vector<std::string> encoded(kBlocks);
  for (int b = 0; b < kBlocks; ++b) codec->Compress(Blocks()[b], &encoded[b]);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = encoded[i++ % kBlocks];
    // Declared inside the loop, so the array is released in every iteration and that cost is part
    // of the measured time.
    std::unique_ptr<char[]> out;
    uint64 size = 0;
    if (!codec->UncompressToArray(e.data(), e.size(), &out, &size)) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

void RawCompress(benchmark::State& state, const std::string& name) {
  std::unique_ptr<RawCodec> raw(NewRaw(name));
  // 132096 bytes, above the worst case for a 64 KiB block of LZO (69699) and Snappy (76490), whose
  // wrappers ignore the capacity passed to them.
  std::vector<char> out(2 * kBlockSize + 1024);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        raw->Compress(Blocks()[i++ % kBlocks], out.data(), out.size()));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

void RawUncompress(benchmark::State& state, const std::string& name) {
  std::unique_ptr<RawCodec> raw(NewRaw(name));
  std::vector<std::string> encoded(kBlocks);
  std::vector<char> out(2 * kBlockSize + 1024);
  for (int b = 0; b < kBlocks; ++b) {
    // The input comes from the same raw codec, so it carries no adapter framing.
    const size_t n = raw->Compress(Blocks()[b], out.data(), out.size());
    encoded[b].assign(out.data(), n);
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& e = encoded[i++ % kBlocks];
    // The capacity given is the exact original size, which is enough for a full block.
    benchmark::DoNotOptimize(
        raw->Uncompress(e.data(), e.size(), out.data(), kBlockSize));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

// Registers five benchmarks for each of four codecs, 20 in all, under names such as
// "zlib/uncompress/raw". The return value exists only to initialise a variable.
int RegisterAll() {
  for (const char* name : {"lzo", "snappy", "zlib", "gzip"}) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/compress/adapter").c_str(),
                                 AdapterCompress, n);
    benchmark::RegisterBenchmark((n + "/compress/raw").c_str(), RawCompress, n);
    benchmark::RegisterBenchmark((n + "/uncompress/adapter").c_str(),
                                 AdapterUncompress, n);
    benchmark::RegisterBenchmark((n + "/uncompress/to_array").c_str(),
                                 AdapterUncompressToArray, n);
    benchmark::RegisterBenchmark((n + "/uncompress/raw").c_str(), RawUncompress,
                                 n);
  }
  return 0;
}

// Initialising this constant runs the registration before main, so the benchmarks are known when
// BENCHMARK_MAIN's main runs them.
const int registered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
