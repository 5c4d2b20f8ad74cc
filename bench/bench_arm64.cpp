// Speed of the ARM64 filter in both directions: the kernels in one call over
// a whole image, the word conversion on its own on both paths, and the stages
// driven with 64 KiB windows as in the pipelines. The image is the file that
// PACKTOOL_ARM64_SAMPLE names, or the committed fixture's code repeated.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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
    const Bytes fixture = readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-conpty-console-list-arm64.node");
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

/// Plays the parent: input and output in windows of the given sizes, output
/// windows drained into one buffer, the end signal once the input is used up.
template <class S>
void runStage(S* stage, const Bytes& in, uint32_t inWindow, Bytes& out, uint32_t outWindow) {
  initStage(stage);
  arm64InitState(&stage->state, sample().layout);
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

template <class S>
void stageBench(benchmark::State& st, const Bytes& in, uint32_t inWindow, uint32_t outWindow) {
  Bytes out(in.size() + 1);  // one spare byte: an output window is never empty
  auto stage = std::make_unique<S>();
  for (auto _ : st) {
    runStage(stage.get(), in, inWindow, out, outWindow);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}

void encodeKernel(benchmark::State& st) { kernelBench(st, arm64Encode, sample().bytes); }
void decodeKernel(benchmark::State& st) { kernelBench(st, arm64Decode, encodedSample()); }
void encodeWordsPlain(benchmark::State& st) { wordsBench<arm64ConvertWordsPlain<true>>(st); }
#if defined(__x86_64__)
void encodeWordsWide(benchmark::State& st) {
  if (!cpuFeatures().avx2) {
    st.SkipWithError("no AVX2 here");
    return;
  }
  wordsBench<arm64ConvertWordsWide<true>>(st);
}
#endif
// As in the compress chain: the whole input mapping in, the pipe's buffer out.
void encoderStage(benchmark::State& st) { stageBench<Arm64Encoder>(st, sample().bytes, UINT32_MAX, pipeWindow); }
// As in the decompress chain: the pipe's buffer in, the whole output mapping out.
void decoderStage(benchmark::State& st) { stageBench<Arm64Decoder>(st, encodedSample(), pipeWindow, UINT32_MAX); }

BENCHMARK(encodeKernel);
BENCHMARK(decodeKernel);
BENCHMARK(encodeWordsPlain);
#if defined(__x86_64__)
BENCHMARK(encodeWordsWide);
#endif
BENCHMARK(encoderStage);
BENCHMARK(decoderStage);

}  // namespace
