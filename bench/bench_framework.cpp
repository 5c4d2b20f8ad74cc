// Cost of the framework alone: one coroutine round trip (resume plus yield),
// and a pipeline shaped like the real ones whose stages only copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/pipe.h"

namespace {

/// Yields back at once, for ever: each resume is one full round trip.
struct Bouncer : Stage {
  void body() {
    for (;;) yield(this, NeedInput);  // straight back to the resumer
  }
};

/// Copies whole windows in the bulk forms, as a filter that changes nothing.
struct Identity : Stage {
  void body() {
    for (;;) {
      for (uint32_t n; (n = waitForInput(this)) != 0;) {
        Port& in = inputPort(this);
        while (in.cursor < in.end) {
          const uint32_t chunk = std::min(waitForRoom(this), windowLength(in.cursor, in.end));
          std::memcpy(outputPort(this).cursor, in.cursor, chunk);
          outputPort(this).cursor += chunk;
          in.cursor += chunk;
        }
      }
      yield(this, Done);  // input ended
    }
  }
};

/// Four coroutine levels, as in the compress chain.
using IdentityPipeline = Pipe<Pipe<Identity, Pipe<Identity, Identity>>, Identity>;

void roundTrip(benchmark::State& state) {
  Bouncer bouncer{};
  initStage(&bouncer);
  for (auto _ : state) benchmark::DoNotOptimize(resume(&bouncer));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(roundTrip);

void identityPipeline(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  std::vector<uint8_t> input(size, 0x5A), output(size);
  auto pipeline = std::make_unique<IdentityPipeline>();
  for (auto _ : state) {
    initStage(pipeline.get());
    setWindow(inputPort(pipeline.get()), input.data(), uint32_t(size));
    setWindow(outputPort(pipeline.get()), output.data(), uint32_t(size));
    while (resume(pipeline.get()) == NeedInput) {
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(identityPipeline)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
