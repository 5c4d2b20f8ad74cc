// Speed of the ARM64 filter in both directions: the kernels in one call over
// a whole image on the path the processor allows and on the plain one, the
// word conversion on its own on both paths, and the stages
// driven with 64 KiB windows as in the pipelines. The image is the file that
// PACKTOOL_ARM64_SAMPLE names, or the committed fixture's code repeated.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stage_parent.h"
#include "filters/arm64/arm64_image.h"
#include "filters/arm64/arm64_kernel.h"
#include "filters/arm64/arm64_stage.h"
#include "tests/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Window size of the pipes around the ARM64 stages.
constexpr uint32_t pipeWindow = 65536;

/// Size of the stand-in made from the fixture when no sample is named.
constexpr size_t standInSize = 8 << 20;

/// An image and where its code lies.
struct Sample {
  Bytes bytes;         ///< the image
  Arm64Layout layout;  ///< its code ranges
};

const Sample& sample() {
  static const Sample image = [] {
    Sample s{};
    const char* named = std::getenv("PACKTOOL_ARM64_SAMPLE");
    if (named != nullptr) {
      s.bytes = readAll(named);
      if (arm64ImageLayout(s.bytes.data(), uint32_t(s.bytes.size()), &s.layout)) return s;
    }
    // The fixture's code, repeated, as one range.
    const Bytes fixture =
        readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-conpty-console-list-arm64.node");
    Arm64Layout fixtureLayout;
    arm64ImageLayout(fixture.data(), uint32_t(fixture.size()), &fixtureLayout);
    const Arm64CodeRange& text = fixtureLayout.ranges[0];
    s.bytes.clear();
    while (s.bytes.size() + text.length <= standInSize)
      s.bytes.insert(s.bytes.end(), fixture.begin() + text.offset, fixture.begin() + text.offset + text.length);
    s.layout = Arm64Layout{};
    s.layout.count = 1;
    s.layout.ranges[0] = Arm64CodeRange{0, uint32_t(s.bytes.size()), 0x1000};
    return s;
  }();
  return image;
}

using Kernel = size_t (*)(Arm64FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

void runKernel(Kernel kernel, const Bytes& in, Bytes& out) {
  Arm64FilterState state;
  arm64InitState(&state, sample().layout);
  const uint8_t* ip = in.data();
  uint8_t* op = out.data();
  kernel(&state, &ip, in.data() + in.size(), &op, out.data() + out.size());
  arm64Flush(&state, &op, out.data() + out.size());
}

const Bytes& encodedSample() {
  static const Bytes bytes = [] {
    Bytes out(sample().bytes.size());
    runKernel(arm64Encode, sample().bytes, out);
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

/// The words of the first code range through one path.
template <void (*convert)(const uint8_t*, uint8_t*, size_t, uint32_t)>
void wordsBench(benchmark::State& st) {
  const Arm64CodeRange& range = sample().layout.ranges[0];
  const uint8_t* in = sample().bytes.data() + range.offset;
  Bytes out(range.length);
  for (auto _ : st) {
    convert(in, out.data(), range.length / 4, range.address);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(range.length));
}

/// The stages' set-up beyond initStage: the sample's layout.
template <class S>
void useSampleLayout(S* stage) {
  arm64InitState(&stage->state, sample().layout);
}

void encodeKernel(benchmark::State& st) { kernelBench(st, arm64Encode, sample().bytes); }
void decodeKernel(benchmark::State& st) { kernelBench(st, arm64Decode, encodedSample()); }
/// A kernel benchmark on the plain word path, whatever the processor has.
void withPlainWords(benchmark::State& st, Kernel kernel, const Bytes& in) {
  forceScanPath(Arm64WordPath::Plain);
  kernelBench(st, kernel, in);
  forceScanPath(fastestScanPath<Arm64WordPath>());
}
void encodeKernelPlain(benchmark::State& st) { withPlainWords(st, arm64Encode, sample().bytes); }
void decodeKernelPlain(benchmark::State& st) { withPlainWords(st, arm64Decode, encodedSample()); }
void encodeWordsPlain(benchmark::State& st) { wordsBench<arm64ConvertWordsPlain<true>>(st); }
#if defined(__x86_64__)
void encodeWordsWide(benchmark::State& st) {
  if (!scanPathAvailable(Arm64WordPath::Avx2)) {
    st.SkipWithError("no AVX2 here");
    return;
  }
  wordsBench<arm64ConvertWordsWide<true>>(st);
}
#endif
// As in the compress chain: the whole input mapping in, the pipe's buffer out.
void encoderStage(benchmark::State& st) {
  stageBench<Arm64Encoder>(st, sample().bytes, UINT32_MAX, pipeWindow, useSampleLayout<Arm64Encoder>);
}
// As in the decompress chain: the pipe's buffer in, the whole output mapping out.
void decoderStage(benchmark::State& st) {
  stageBench<Arm64Decoder>(st, encodedSample(), pipeWindow, UINT32_MAX, useSampleLayout<Arm64Decoder>);
}

BENCHMARK(encodeKernel);
BENCHMARK(decodeKernel);
BENCHMARK(encodeKernelPlain);
BENCHMARK(decodeKernelPlain);
BENCHMARK(encodeWordsPlain);
#if defined(__x86_64__)
BENCHMARK(encodeWordsWide);
#endif
BENCHMARK(encoderStage);
BENCHMARK(decoderStage);

}  // namespace
