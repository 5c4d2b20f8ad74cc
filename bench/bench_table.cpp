// Speed of detectTables and restoreTables on the corpus, on generated tables
// and on blocks crafted to make the detector re-walk the same records.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/table/detect/scan_path.h"
#include "filters/table/detect/tuning.h"
#include "filters/table/table.h"
#include "pipeline/page_aligned.h"
#include "tests/corpus.h"
#include "tests/table_detection.h"
#include "tests/table_inputs.h"
#include "tests/table_pass_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// The four buffers and the walk memory of one detection, the buffers reset
/// before every run.
struct Buffers : TableSideStreams {
  OwnedWalkMemo memo = makeWalkMemo();  ///< made once, as the encoder makes it
  // The constructor and destructor pair up, so the streams' storage lives exactly as long as the
  // struct, and one instance serves every iteration of a benchmark.
  Buffers() { createSideStreams(*this); }
  ~Buffers() { releaseSideStreams(*this); }
  // Leaves memo as it is: only the four stream buffers start afresh, so what a run adds to them
  // doesn't pile up over the iterations.
  void rewind() {
    for (GrowBuffer* b : {&offsets, &masks, &counts, &scratch}) reset(*b);
  }
};

using tableDetect::ScanPath;
using tableDetect::scanPath;

// Detection rewrites the block in place, so each iteration works on a fresh copy of input. Callers
// that give no path measure the fastest one the processor has.
void detect(benchmark::State& state, const Bytes& input, ScanPath path = fastestScanPath<ScanPath>()) {
  if (input.empty()) {
    state.SkipWithError("input not found");
    return;
  }
  Bytes block(input.size());
  Buffers b;
  for (auto _ : state) {
    // The copy and the rewind happen with the clock stopped; otherwise the rate would include a
    // memcpy of the whole block.
    state.PauseTiming();
    std::memcpy(block.data(), input.data(), input.size());
    b.rewind();
    state.ResumeTiming();
    scanPath(path).detect(block.data(), int32_t(block.size()), *b.memo, b);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
  // Each table takes 4 bytes in masks, so 12 bytes there mean 3 tables. The rewind before each run
  // makes this the count of the last run alone, not a sum.
  state.counters["tables"] = double(size(b.masks) / 4);
}

/// Every block in turn per iteration; the rate is their total length.
void detectAll(benchmark::State& state, const std::vector<Bytes>& inputs, ScanPath path) {
  if (inputs.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  size_t total = 0;
  for (const Bytes& input : inputs) total += input.size();
  std::vector<Bytes> blocks = inputs;
  Buffers b;
  for (auto _ : state) {
    state.PauseTiming();
    // All blocks are refreshed in a single pause per iteration, so the timer isn't stopped and
    // started between blocks.
    for (size_t i = 0; i < inputs.size(); ++i) std::memcpy(blocks[i].data(), inputs[i].data(), inputs[i].size());
    state.ResumeTiming();
    for (Bytes& block : blocks) {
      // One set of streams serves all blocks, so it must be emptied before each. Unlike in detect,
      // this happens while the clock runs and counts towards the time.
      b.rewind();
      scanPath(path).detect(block.data(), int32_t(block.size()), *b.memo, b);
    }
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}

// Detects once, untimed, to get a transformed block and its streams, then times only the way back.
// Every iteration restores from the same streams.
void restore(benchmark::State& state, const Bytes& input) {
  if (input.empty()) {
    state.SkipWithError("input not found");
    return;
  }
  Bytes transformed = input;
  Buffers b;
  detectTables(transformed.data(), int32_t(transformed.size()), *b.memo, b);
  const uint32_t tables = size(b.masks) / 4;
  Bytes block(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(block.data(), transformed.data(), transformed.size());
    // Moves the streams back to their first entry without clearing them: restoreTables has to find
    // the entries the single detection wrote, so reset isn't used here.
    b.offsets.pos = b.offsets.storage;
    b.masks.pos = b.masks.storage;
    b.counts.pos = b.counts.storage;
    state.ResumeTiming();
    restoreTables(block.data(), uint32_t(block.size()), tables, b);
    benchmark::DoNotOptimize(block.data());
  }
  // Puts each pos behind the entries of all tables, at 4 bytes a table: with 3 tables, storage +
  // 12.
  b.offsets.pos = b.offsets.storage + 4 * tables;
  b.masks.pos = b.masks.storage + 4 * tables;
  b.counts.pos = b.counts.storage + 4 * tables;
  // Compares the block of the last iteration only, outside the timed loop. A mismatch marks the
  // benchmark as failed instead of reporting a rate.
  if (block != input) state.SkipWithError("restoration differs");
  state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
  state.counters["tables"] = double(tables);
}

void registerCorpus() {
  for (const char* name : corpusFiles) {
    // A file that is absent gives empty bytes and is still registered; the benchmark then reports
    // the error when it runs.
    const Bytes input = readCorpusFile(name);
    for (const ScanPath path : availablePaths()) {
      benchmark::RegisterBenchmark((std::string("detect/") + name + "/" + scanPath(path).name).c_str(),
                                   [input, path = path](benchmark::State& s) { detect(s, input, path); })
          ->Unit(benchmark::kMillisecond);
    }
    // Stands outside the path loop because restore takes no scan path. The lambda holds its own
    // copy of the bytes, as it runs long after this function has returned.
    benchmark::RegisterBenchmark((std::string("restore/") + name).c_str(),
                                 [input](benchmark::State& s) { restore(s, input); })
        ->Unit(benchmark::kMillisecond);
  }
}

void registerSynthetic() {
  for (uint32_t k : {2u, 4u, 7u, 12u, 28u}) {
    const Bytes input = tableInputs::tables(16 << 20, k, k);
    const std::string suffix = "/stride" + std::to_string(k) + "/16MiB";
    benchmark::RegisterBenchmark(("detect/tables" + suffix).c_str(),
                                 [input](benchmark::State& s) { detect(s, input); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("restore/tables" + suffix).c_str(),
                                 [input](benchmark::State& s) { restore(s, input); })
        ->Unit(benchmark::kMillisecond);
  }
}

/// Crafted blocks from 1 to 64 MiB: the time must grow linearly.
void registerCrafted() {
  struct Kind {
    const char* name;
    Bytes (*make)(size_t length);
  };
  // The last entry needs two more arguments than make passes. Its lambda captures nothing, so it
  // still converts to the plain function pointer.
  const Kind kinds[] = {
      {"sawtooth", tableInputs::sawtooth},
      {"climb", tableInputs::climb},
      {"restarts", tableInputs::restarts},
      {"unitsBelowTrigger", tableInputs::unitsBelowTrigger},
      {"restartsBelowSawtooth", tableInputs::restartsBelowSawtooth},
      {"flatBelowSawtooth", tableInputs::flatBelowSawtooth},
      {"paddedSawtooth", [](size_t length) { return tableInputs::paddedSawtooth(length, 2, 16); }},
  };
  for (const Kind& kind : kinds) {
    // With linear growth the 64 MiB run takes about 8 times as long as the 8 MiB one; quadratic
    // growth would make that 64 times.
    for (int mib : {1, 2, 4, 8, 64}) {
      const size_t length = size_t(mib) << 20;
      char name[64];  // built by hand: g++ 12 warns falsely on string concatenation here
      std::snprintf(name, sizeof name, "detect/%s/%dMiB", kind.name, mib);
      const auto make = kind.make;
      // The block is made when the benchmark runs, before detect starts its timed loop, so the
      // large blocks aren't all held in memory from registration on.
      benchmark::RegisterBenchmark(name, [make, length](benchmark::State& s) { detect(s, make(length)); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
}

/// The window scan alone on every path, over every window of each block in
/// turn, as if none were skipped and none found a table; the rate is the
/// blocks' total length.
void scanAll(benchmark::State& state, const std::vector<Bytes>& inputs, ScanPath path) {
  std::vector<std::vector<tableDetect::ScanStep>> steps(inputs.size());
  size_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    total += inputs[i].size();
    unsigned phase = 0;
    // The steps are laid out before timing. The strict comparison leaves out a window that would
    // end exactly at the block's end, and a block too short for one window gets no steps.
    for (int64_t W = tableDetect::firstWindow; W + tableDetect::windowSize < int64_t(inputs[i].size());
         W += tableDetect::windowSize) {
      // The flags mark the first and the last window of each group of four: phases run 0, 1, 2, 3,
      // 0, so windows 0 and 4 carry the first flag and window 3 the second.
      steps[i].push_back({W, phase == 0, phase == 3});
      phase = (phase + 1) & 3;
    }
  }
  std::vector<uint32_t> strides;
  for (auto _ : state) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      // scanWindows gets room for one stride per step. The vector keeps its capacity, so it stops
      // allocating once it has held the longest block's strides.
      strides.resize(steps[i].size());
      scanPath(path).scanWindows(inputs[i].data(), steps[i].data(), steps[i].size(), strides.data());
      benchmark::DoNotOptimize(strides.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}

/// Detection as the pack chain runs it, on every scan path: each corpus
/// file's blocks of both table passes, one by one, and all of them together.
void registerPasses() {
  // Shared by all the lambdas below, so the blocks exist once however many benchmarks use them.
  auto blocks = std::make_shared<std::vector<Bytes>>();
  // An index stays valid while blocks grows, whereas a pointer to an element could dangle after a
  // later push_back.
  std::vector<std::pair<std::string, size_t>> names;  // benchmark name and block index
  for (const char* name : corpusFiles) {
    const Bytes file = readCorpusFile(name);
    // Without any corpus file blocks stays empty, which detectAll reports as an error.
    if (file.empty()) continue;
    const tablePasses::PassBlocks passes = tablePasses::passBlocks(file);
    blocks->push_back(passes.first);
    names.emplace_back(std::string("pass1/") + name, blocks->size() - 1);
    blocks->push_back(passes.second);
    names.emplace_back(std::string("pass2/") + name, blocks->size() - 1);
  }
  for (const ScanPath path : availablePaths()) {
    const std::string pathName = scanPath(path).name;
    benchmark::RegisterBenchmark(("detect/passes/corpus/" + pathName).c_str(),
                                 [blocks, path = path](benchmark::State& s) { detectAll(s, *blocks, path); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("scan/passes/corpus/" + pathName).c_str(),
                                 [blocks, path = path](benchmark::State& s) { scanAll(s, *blocks, path); })
        ->Unit(benchmark::kMillisecond);
    for (const auto& [name, index] : names) {
      // The init capture index = index is needed because a C++17 lambda can't capture a structured
      // binding by its name.
      benchmark::RegisterBenchmark(("detect/" + name + "/" + pathName).c_str(),
                                   [blocks, index = index, path = path](benchmark::State& s) {
                                     detect(s, (*blocks)[index], path);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

/// High-entropy bytes, as in compressed payloads, on every scan path: the
/// window scan nearly always picks no stride there, so this is its cost.
void registerRandom() {
  auto block = std::make_shared<Bytes>(size_t(64) << 20);
  // The fixed seed gives the same bytes in every process, so runs can be compared.
  std::mt19937_64 rng(21);
  // The size is a multiple of 8, so the last 8-byte copy ends exactly at the block's end.
  for (size_t i = 0; i < block->size(); i += 8) {
    const uint64_t word = rng();
    std::memcpy(block->data() + i, &word, sizeof word);
  }
  for (const ScanPath path : availablePaths()) {
    benchmark::RegisterBenchmark((std::string("detect/random/64MiB/") + scanPath(path).name).c_str(),
                                 [block, path = path](benchmark::State& s) { detect(s, *block, path); })
        ->Unit(benchmark::kMillisecond);
  }
}

// Initialising this constant registers everything before the benchmarks run, in the order of the
// comma expression. The corpus is read and the random block filled even if a filter then selects
// other benchmarks.
const bool registered =
    (registerCorpus(), registerPasses(), registerSynthetic(), registerCrafted(), registerRandom(), true);

}  // namespace
