// Both zstd stages on their own, driven with the 64 KiB windows of the pipes
// around them, on a real executable when the corpus is present.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "pipeline/pipe.h"
#include "tests/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Window size of the pipes around the zstd stages.
constexpr uint32_t pipeWindow = 65536;

/// A real executable, or text-like bytes with noise when the corpus is absent.
Bytes sample() {
  Bytes bytes = readCorpusFile("rollup-win64.node");
  if (!bytes.empty()) return bytes;
  std::mt19937 draw(3);
  const char text[] = "call qword ptr [rip+0x1000]; mov eax, 1; ret; ";
  while (bytes.size() < (4u << 20)) {
    bytes.insert(bytes.end(), text, text + sizeof text - 1);
    bytes.push_back(uint8_t(draw()));
  }
  return bytes;
}

/// Runs a stage over input in pipe-sized windows; returns everything it wrote.
template <class S>
Bytes drive(S* stage, const Bytes& input) {
  Bytes output;
  Bytes window(pipeWindow);
  size_t fed = 0;
  setWindow(outputPort(stage), window.data(), pipeWindow);
  for (;;) {
    const StageStatus s = resume(stage);
    if (s == NeedInput) {
      const uint32_t n = uint32_t(std::min<size_t>(pipeWindow, input.size() - fed));
      if (n == 0) {
        giveEndSignal(stage);
      } else {
        setWindow(inputPort(stage), const_cast<uint8_t*>(input.data()) + fed, n);
        fed += n;
      }
      continue;
    }
    Port& out = outputPort(stage);
    output.insert(output.end(), out.begin, out.cursor);
    if (s != OutputFull) return output;
    setWindow(out, window.data(), pipeWindow);
  }
}

void encode(benchmark::State& state) {
  const Bytes input = sample();
  const int level = int(state.range(0));
  for (auto _ : state) {
    auto stage = std::make_unique<ZstdEncoder>();
    initZstdEncoder(stage.get(), level, windowLogFor(uint32_t(input.size())));
    benchmark::DoNotOptimize(drive(stage.get(), input).size());
    releaseZstdEncoder(stage.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(encode)->Arg(1)->Arg(19)->Unit(benchmark::kMillisecond);

void decode(benchmark::State& state) {
  const Bytes input = sample();
  auto encoder = std::make_unique<ZstdEncoder>();
  initZstdEncoder(encoder.get(), 19, windowLogFor(uint32_t(input.size())));
  const Bytes frame = drive(encoder.get(), input);
  releaseZstdEncoder(encoder.get());
  for (auto _ : state) {
    auto stage = std::make_unique<ZstdDecoder>();
    initZstdDecoder(stage.get(), UINT32_MAX);
    benchmark::DoNotOptimize(drive(stage.get(), frame).size());
    releaseZstdDecoder(stage.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

}  // namespace
