// Per-call time and thread throughput of the library, side by side in one
// process with zstd on a reused context given packtool's own parameters
// (level, window, hash and chain logs, checksum): packing and expanding
// slices of a real executable through a reused packtool_ctx, through the
// simple functions (the thread's own context), and on 1 to 8 threads. The
// corpus slices are skipped when the corpus is absent.
#include <benchmark/benchmark.h>

#include <zstd.h>

#include <vector>

#include "codec/codec.h"  // configureZstdContext, windowLogFor
#include "driver/library.h"
#include "tests/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// The executable the slices come from: large enough for every slice.
constexpr const char* sliceSource = "libvips-win64.dll";

/// Level of every figure: the programs' default.
constexpr int benchLevel = 1;

/// The first n bytes of the source (headers and code, as a small file has
/// them), or nothing without the corpus.
const Bytes& slice(size_t n) {
  static const Bytes whole = readCorpusFile(sliceSource);
  static std::vector<std::pair<size_t, Bytes>> made;
  for (const auto& [size, bytes] : made)
    if (size == n) return bytes;
  made.emplace_back(n, whole.size() >= n ? Bytes(whole.begin(), whole.begin() + ptrdiff_t(n)) : Bytes{});
  return made.back().second;
}

/// packtool's packed form of a slice, made once.
const Bytes& packedSlice(size_t n) {
  static std::vector<std::pair<size_t, Bytes>> made;
  for (const auto& [size, bytes] : made)
    if (size == n) return bytes;
  const Bytes& input = slice(n);
  Bytes packed(packtool_pack_bound(input.size()));
  size_t written = 0;
  packtool_pack(packed.data(), packed.size(), input.data(), input.size(), benchLevel, &written);
  packed.resize(written);
  made.emplace_back(n, packed);
  return made.back().second;
}

/// A compression context reset to the parameters packtool gives zstd for
/// n bytes, as a context's pack call resets its own.
void configure(ZSTD_CCtx* cctx, size_t n) {
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  configureZstdContext(cctx, benchLevel, windowLogFor(uint32_t(n)));
}

bool skipWithoutCorpus(benchmark::State& state, size_t n) {
  if (!slice(n).empty()) return false;
  state.SkipWithError("no corpus");
  return true;
}

void packContext(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& input = slice(n);
  Bytes packed(packtool_pack_bound(n));
  packtool_ctx* ctx = packtool_ctx_create();
  size_t written = 0;
  for (auto _ : state)
    packtool_pack_ctx(ctx, packed.data(), packed.size(), input.data(), n, benchLevel, &written);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["held_MB"] = double(packtool_ctx_size(ctx)) / 1e6;
  packtool_ctx_free(ctx);
}

void packSimple(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& input = slice(n);
  Bytes packed(packtool_pack_bound(n));
  size_t written = 0;
  for (auto _ : state) packtool_pack(packed.data(), packed.size(), input.data(), n, benchLevel, &written);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void packZstd(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& input = slice(n);
  Bytes packed(ZSTD_compressBound(n));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (auto _ : state) {
    configure(cctx, n);
    benchmark::DoNotOptimize(ZSTD_compress2(cctx, packed.data(), packed.size(), input.data(), n));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  ZSTD_freeCCtx(cctx);
}

void expandContext(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& packed = packedSlice(n);
  Bytes back(n);
  packtool_ctx* ctx = packtool_ctx_create();
  size_t written = 0;
  for (auto _ : state) packtool_expand_ctx(ctx, back.data(), n, packed.data(), packed.size(), &written);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["held_MB"] = double(packtool_ctx_size(ctx)) / 1e6;
  packtool_ctx_free(ctx);
}

void expandSimple(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& packed = packedSlice(n);
  Bytes back(n);
  size_t written = 0;
  for (auto _ : state) packtool_expand(back.data(), n, packed.data(), packed.size(), &written);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void expandZstd(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  if (skipWithoutCorpus(state, n)) return;
  const Bytes& input = slice(n);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  configure(cctx, n);
  Bytes frame(ZSTD_compressBound(n));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), input.data(), n));
  ZSTD_freeCCtx(cctx);
  Bytes back(n);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, back.data(), n, frame.data(), frame.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  ZSTD_freeDCtx(dctx);
}

void sliceSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {1 << 10, 4 << 10, 64 << 10, 1 << 20}) b->Arg(n);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {4 << 10, 1 << 20}) b->Arg(n);
  b->ThreadRange(1, 8)->UseRealTime();
}

}  // namespace

BENCHMARK(packContext)->Apply(sliceSizes);
BENCHMARK(packSimple)->Apply(sliceSizes);
BENCHMARK(packZstd)->Apply(sliceSizes);
BENCHMARK(expandContext)->Apply(sliceSizes);
BENCHMARK(expandSimple)->Apply(sliceSizes);
BENCHMARK(expandZstd)->Apply(sliceSizes);
// Throughput on 1, 2, 4 and 8 threads, each on its own context (the simple
// functions) or zstd context: bytes_per_second is the sum over the threads.
BENCHMARK(packSimple)->Name("threads/packSimple")->Apply(threadCounts);
BENCHMARK(packZstd)->Name("threads/packZstd")->Apply(threadCounts);
BENCHMARK(expandSimple)->Name("threads/expandSimple")->Apply(threadCounts);
BENCHMARK(expandZstd)->Name("threads/expandZstd")->Apply(threadCounts);
