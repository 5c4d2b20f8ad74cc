// The ARM64 filter's two stages in series over arbitrary bytes and a layout
// of up to four code ranges drawn from the fuzz input, with input and output
// windows drawn from it too: the decoder gives back the input, the windowed
// encoder agrees with the one-shot kernel, and both word paths agree on the
// payload taken as words, in both directions.
#include <cstring>
#include <memory>
#include <vector>

#include "filters/arm64/arm64_kernel.h"
#include "filters/arm64/arm64_stage.h"
#include "tests/fuzz/fuzz_helpers.h"
#include "tests/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// Up to four ranges inside size bytes, each drawn from 12 parameter bytes
/// and made to keep the layout's rules: aligned, in order, apart.
Arm64Layout takeLayout(FuzzInput& input, size_t size) {
  Arm64Layout layout{};
  const uint32_t wanted = 1 + takeByte(input) % 4;
  uint64_t free = 0;
  for (uint32_t i = 0; i < wanted; ++i) {
    const uint64_t gap = 4 * uint64_t(takeU32(input) % 64);
    const uint64_t words = 1 + takeU32(input) % 1024;
    const uint32_t address = takeU32(input) & ~3u;
    const uint64_t offset = free + gap;
    const uint64_t length = 4 * words;
    if (offset + length > size || uint64_t(address) + length > (uint64_t(1) << 32)) break;
    layout.ranges[layout.count++] = Arm64CodeRange{uint32_t(offset), uint32_t(length), address};
    free = offset + length;
  }
  return layout;
}

using Kernel = size_t (*)(Arm64FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

Bytes oneShot(Kernel kernel, const Bytes& payload, const Arm64Layout& layout) {
  Arm64FilterState state;
  arm64InitState(&state, layout);
  Bytes out(payload.size());
  const uint8_t* ip = payload.data();
  uint8_t* op = out.data();
  kernel(&state, &ip, payload.data() + payload.size(), &op, out.data() + out.size());
  FUZZ_ASSERT(ip == payload.data() + payload.size());
  FUZZ_ASSERT(arm64Flush(&state, &op, out.data() + out.size()));
  FUZZ_ASSERT(op == out.data() + out.size());  // one byte out per byte in
  return out;
}

template <class S>
Bytes windowed(const Bytes& payload, const Arm64Layout& layout, WindowPlan in, WindowPlan out) {
  // A heap object: a stage carries its coroutine's save area.
  auto stage = std::make_unique<S>();
  initStage(stage.get());
  arm64InitState(&stage->state, layout);
  const StageRun run = runStage(stage.get(), payload, in, out);
  FUZZ_ASSERT(run.last == Done && run.breaches == 0 && run.unread == 0);
  return run.output;
}

/// Both word paths over the payload's whole words, in one direction.
template <bool Forward>
void pathsAgree(const Bytes& payload, uint32_t pc) {
#if defined(__x86_64__)
  if (!scanPathAvailable(Arm64WordPath::Avx2)) return;
  const size_t words = payload.size() / 4;
  Bytes plain(4 * words), wide(4 * words);
  arm64ConvertWordsPlain<Forward>(payload.data(), plain.data(), words, pc);
  arm64ConvertWordsWide<Forward>(payload.data(), wide.data(), words, pc);
  FUZZ_ASSERT(plain == wide);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  const auto [encodeIn, encodeOut, decodeIn, decodeOut] = takeRoundTripPlans(input);
  const uint32_t pc = takeU32(input) & ~3u;
  const Arm64Layout layout = takeLayout(input, input.size);
  const Bytes payload(input.data, input.data + input.size);

  pathsAgree<true>(payload, pc);
  pathsAgree<false>(payload, pc);
  const Bytes encoded = oneShot(arm64Encode, payload, layout);
  FUZZ_ASSERT(oneShot(arm64Decode, encoded, layout) == payload);
  FUZZ_ASSERT(windowed<Arm64Encoder>(payload, layout, encodeIn, encodeOut) == encoded);
  FUZZ_ASSERT(windowed<Arm64Decoder>(encoded, layout, decodeIn, decodeOut) == payload);
  return 0;
}
