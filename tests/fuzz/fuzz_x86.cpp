// The x86 filter's two stages in series over arbitrary bytes, with input and
// output windows drawn from the fuzz input: the decoder gives back the
// input, and the windowed encoder agrees with the one-shot kernel. The
// stages scan as the processor allows, the one-shot kernels with SSE2; the
// decoder's kernel also takes the arbitrary bytes themselves with both scans.
#include <memory>
#include <vector>

#include "filters/x86/x86_stage.h"
#include "tests/fuzz/fuzz_helpers.h"
#include "tests/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Kernel = void (*)(X86FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

/// The kernel over the whole payload in one call, then the flush: what any
/// split of the stream into windows must reproduce.
Bytes oneShot(Kernel kernel, const Bytes& payload) {
  X86FilterState state;
  x86InitState(&state);
  Bytes out(payload.size());
  const uint8_t* ip = payload.data();
  uint8_t* op = out.data();
  kernel(&state, &ip, payload.data() + payload.size(), &op, out.data() + out.size());
  FUZZ_ASSERT(ip == payload.data() + payload.size());
  FUZZ_ASSERT(x86Flush(&state, &op, out.data() + out.size()));
  FUZZ_ASSERT(op == out.data() + out.size());  // one byte out per byte in
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  const auto [encodeIn, encodeOut, decodeIn, decodeOut] = takeRoundTripPlans(input);
  const Bytes payload(input.data, input.data + input.size);

  forceScanPath(X86ScanPath::Sse2);
  const Bytes encodedNarrow = oneShot(x86Encode, payload);
  const Bytes decodedNarrow = oneShot(x86Decode, payload);
  forceScanPath(fastestScanPath<X86ScanPath>());
  FUZZ_ASSERT(oneShot(x86Decode, payload) == decodedNarrow);

  // Heap objects: a stage carries its coroutine's save area.
  auto encoder = std::make_unique<X86Encoder>();
  initStage(encoder.get());
  const StageRun encoded = runStage(encoder.get(), payload, encodeIn, encodeOut);
  FUZZ_ASSERT(encoded.last == Done && encoded.breaches == 0);
  FUZZ_ASSERT(encoded.output == encodedNarrow);

  auto decoder = std::make_unique<X86Decoder>();
  initStage(decoder.get());
  const StageRun decoded = runStage(decoder.get(), encoded.output, decodeIn, decodeOut);
  FUZZ_ASSERT(decoded.last == Done && decoded.breaches == 0);
  FUZZ_ASSERT(decoded.output == payload);
  return 0;
}
