// Speed of the x86 filter in both directions: the kernels in one call over a
// whole file, with the scan the processor allows and with the SSE2 one, and
// the stages driven with 64 KiB windows as in the pipelines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/stage_parent.h"
#include "filters/x86/x86_stage.h"
#include "tests/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Window size of the pipes around the x86 stages.
constexpr uint32_t pipeWindow = 65536;

/// Size of the generated stand-in when the corpus is absent.
constexpr size_t generatedSize = 8 << 20;

/// Calls, jumps and RIP-relative moves with near operands among filler, at
/// about the density of compiled code.
Bytes codeLike(size_t n) {
  std::mt19937 draw(1);
  const uint8_t forms[][3] = {{0xE8}, {0xE9}, {0x0F, 0x84}, {0x48, 0x8D, 0x05}, {0x8B, 0x05}, {0x0F, 0x10, 0x05}};
  const size_t formLength[] = {1, 1, 2, 3, 2, 3};
  Bytes out;
  while (out.size() < n) {
    const uint32_t pick = draw() % 16;
    if (pick < 6) {
      out.insert(out.end(), forms[pick], forms[pick] + formLength[pick]);
      const uint32_t operand = uint32_t(int32_t(draw() % (1u << 22)) - (1 << 21));
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(operand >> (8 * i)));
    } else {
      for (uint32_t i = draw() % 24 + 1; i > 0; --i) out.push_back(uint8_t(draw() & 0x7F));
    }
  }
  out.resize(n);
  return out;
}

/// A real executable when the corpus is present, generated code otherwise.
const Bytes& sample() {
  static const Bytes bytes = [] {
    const Bytes file = readCorpusFile("lightningcss-win64.node");
    return file.empty() ? codeLike(generatedSize) : file;
  }();
  return bytes;
}

using Kernel = void (*)(X86FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

void runKernel(Kernel kernel, const Bytes& in, Bytes& out) {
  X86FilterState state;
  x86InitState(&state);
  const uint8_t* ip = in.data();
  uint8_t* op = out.data();
  kernel(&state, &ip, in.data() + in.size(), &op, out.data() + out.size());
  x86Flush(&state, &op, out.data() + out.size());
}

const Bytes& encodedSample() {
  static const Bytes bytes = [] {
    Bytes out(sample().size());
    runKernel(x86Encode, sample(), out);
    return out;
  }();
  return bytes;
}

void kernelBench(benchmark::State& st, Kernel kernel, const Bytes& in) {
  Bytes out(in.size());
  for (auto _ : st) {
    runKernel(kernel, in, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}

void encodeKernel(benchmark::State& st) { kernelBench(st, x86Encode, sample()); }
void decodeKernel(benchmark::State& st) { kernelBench(st, x86Decode, encodedSample()); }

/// A kernel benchmark with the SSE2 scan, whatever the processor has.
void withSse2Scan(benchmark::State& st, Kernel kernel, const Bytes& in) {
  forceScanPath(X86ScanPath::Sse2);
  kernelBench(st, kernel, in);
  forceScanPath(fastestScanPath<X86ScanPath>());
}
void encodeKernelSse2(benchmark::State& st) { withSse2Scan(st, x86Encode, sample()); }
void decodeKernelSse2(benchmark::State& st) { withSse2Scan(st, x86Decode, encodedSample()); }
// As in the compress chain: the whole input mapping in, the pipe's buffer out.
void encoderStage(benchmark::State& st) {
  stageBench<X86Encoder>(st, sample(), UINT32_MAX, pipeWindow, [](X86Encoder*) {});
}
// As in the decompress chain: the pipe's buffer in, the whole output mapping out.
void decoderStage(benchmark::State& st) {
  stageBench<X86Decoder>(st, encodedSample(), pipeWindow, UINT32_MAX, [](X86Decoder*) {});
}

BENCHMARK(encodeKernel);
BENCHMARK(decodeKernel);
BENCHMARK(encodeKernelSse2);
BENCHMARK(decodeKernelSse2);
BENCHMARK(encoderStage);
BENCHMARK(decoderStage);

}  // namespace
