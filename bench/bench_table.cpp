// Speed of detectTables and restoreTables on the corpus, on generated tables
// and on blocks crafted to make the detector re-walk the same records.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_table_inputs.h"
#include "filters/table/table.h"
#include "pipeline/page_aligned.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// The four buffers of one detection, reset before every run.
struct Buffers : TableSideStreams {
  Buffers() { createSideStreams(*this); }
  ~Buffers() { releaseSideStreams(*this); }
  void rewind() {
    for (GrowBuffer* b : {&offsets, &masks, &counts, &scratch}) reset(*b);
  }
};

Bytes readCorpusFile(const std::string& name) {
  std::ifstream file(std::string(PACKTOOL_CORPUS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const char* const corpus[] = {
    "7za-win64.exe",          "esbuild-win64.exe",  "ipxe.efi",         "libvips-cpp-win64.dll",
    "libvips-win64.dll",      "lightningcss-win64.node", "rollup-win64.node", "shimx64.efi",
    "syslinux-x64.efi",       "systemd-bootx64.efi", "wine-kernelbase.dll", "zlib1-win64.dll",
};

void detect(benchmark::State& state, const Bytes& input) {
  if (input.empty()) {
    state.SkipWithError("input not found");
    return;
  }
  Bytes block(input.size());
  Buffers b;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(block.data(), input.data(), input.size());
    b.rewind();
    state.ResumeTiming();
    detectTables(block.data(), int32_t(block.size()), b.offsets, b.masks, b.counts, b.scratch);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
  state.counters["tables"] = double(size(b.masks) / 4);
}

void restore(benchmark::State& state, const Bytes& input) {
  if (input.empty()) {
    state.SkipWithError("input not found");
    return;
  }
  Bytes transformed = input;
  Buffers b;
  detectTables(transformed.data(), int32_t(transformed.size()), b.offsets, b.masks, b.counts, b.scratch);
  const uint32_t tables = size(b.masks) / 4;
  Bytes block(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(block.data(), transformed.data(), transformed.size());
    b.offsets.pos = b.offsets.storage;
    b.masks.pos = b.masks.storage;
    b.counts.pos = b.counts.storage;
    state.ResumeTiming();
    restoreTables(block.data(), uint32_t(block.size()), tables, b);
    benchmark::DoNotOptimize(block.data());
  }
  b.offsets.pos = b.offsets.storage + 4 * tables;
  b.masks.pos = b.masks.storage + 4 * tables;
  b.counts.pos = b.counts.storage + 4 * tables;
  if (block != input) state.SkipWithError("restoration differs");
  state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
  state.counters["tables"] = double(tables);
}

void registerCorpus() {
  for (const char* name : corpus) {
    const Bytes input = readCorpusFile(name);
    benchmark::RegisterBenchmark((std::string("detect/") + name).c_str(),
                                 [input](benchmark::State& s) { detect(s, input); })
        ->Unit(benchmark::kMillisecond);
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
    for (int mib : {1, 2, 4, 8, 64}) {
      const size_t length = size_t(mib) << 20;
      char name[64];  // built by hand: g++ 12 warns falsely on string concatenation here
      std::snprintf(name, sizeof name, "detect/%s/%dMiB", kind.name, mib);
      const auto make = kind.make;
      benchmark::RegisterBenchmark(name, [make, length](benchmark::State& s) { detect(s, make(length)); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
}

const bool registered = (registerCorpus(), registerSynthetic(), registerCrafted(), true);

}  // namespace
