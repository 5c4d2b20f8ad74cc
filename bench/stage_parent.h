// Plays the parent of a filter stage in the benchmarks: input and output in
// windows of the given sizes, output windows drained into one buffer, the end
// signal once the input is used up; and the benchmark loop around it.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/stage.h"

/// Runs stage over in into out; prepare(stage) follows initStage, for a
/// stage that needs more set-up.
template <class S, class Prepare>
void runStage(S* stage, const std::vector<uint8_t>& in, uint32_t inWindow, std::vector<uint8_t>& out,
              uint32_t outWindow, Prepare prepare) {
  initStage(stage);
  prepare(stage);
  size_t fed = 0, taken = 0;
  auto giveOutput = [&] {
    setWindow(outputPort(stage), out.data() + taken, uint32_t(std::min<size_t>(outWindow, out.size() - taken)));
  };
  giveOutput();
  for (;;) {
    const StageStatus status = resume(stage);
    if (status == NeedInput) {
      if (fed < in.size()) {
        const uint32_t n = uint32_t(std::min<size_t>(inWindow, in.size() - fed));
        setWindow(inputPort(stage), const_cast<uint8_t*>(in.data()) + fed, n);
        fed += n;
      } else {
        giveEndSignal(stage);
      }
    } else if (status == OutputFull) {
      taken += windowLength(outputPort(stage).begin, outputPort(stage).cursor);
      if (taken < out.size()) giveOutput();
    } else {
      return;
    }
  }
}

/// The benchmark loop over runStage, counting the input's bytes.
template <class S, class Prepare>
void stageBench(benchmark::State& st, const std::vector<uint8_t>& in, uint32_t inWindow, uint32_t outWindow,
                Prepare prepare) {
  std::vector<uint8_t> out(in.size() + 1);  // one spare byte: an output window is never empty
  auto stage = std::make_unique<S>();
  for (auto _ : st) {
    runStage(stage.get(), in, inWindow, out, outWindow, prepare);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}
