// The table filter as the chains use it, two passes with the block size
// set to the input's length, over arbitrary bytes with windows drawn from
// the fuzz input: the windowed encoding equals the one-shot one, the
// decoders give back the input, and the decoders fed the raw payload as a
// stream end cleanly, Done or Failed, however damaged it is, and alike in
// one window and in many. Detection on
// every scan path the machine runs, with its walks, gives the bytes and
// tables of the plain detector.
#include <algorithm>  // std::equal
#include <memory>
#include <vector>

#include "filters/table/table_stage.h"
#include "pipeline/page_aligned.h"
#include "pipeline/pipe.h"
#include "tests/fuzz/fuzz_helpers.h"
#include "tests/harness.h"
#include "tests/table_detection.h"
#include "tests/table_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using EncoderPair = Pipe<TableEncoder, TableEncoder>;
using DecoderPair = Pipe<TableDecoder, TableDecoder>;

/// Both encoder passes over payload, as the compress chain runs them.
StageRun encode(const Bytes& payload, WindowPlan in, WindowPlan out) {
  auto pair = std::make_unique<EncoderPair>();  // heap: two save areas and a transfer buffer
  initPipe(pair.get());
  const uint32_t blockSize = uint32_t(payload.size());
  FUZZ_ASSERT(initTableEncoder(&pair->first, blockSize));
  FUZZ_ASSERT(initTableEncoder(&pair->second, blockSize));
  initStage(pair.get());
  StageRun run = runStage(pair.get(), payload, in, out);
  FUZZ_ASSERT(run.breaches == 0);
  releaseTableEncoder(&pair->first);
  releaseTableEncoder(&pair->second);
  return run;
}

/// Both decoder passes, last pass first, as the decompress chain runs them.
StageRun decode(const Bytes& stream, uint32_t size, WindowPlan in, WindowPlan out) {
  auto pair = std::make_unique<DecoderPair>();
  initPipe(pair.get());
  FUZZ_ASSERT(initTableDecoder(&pair->first, size));
  FUZZ_ASSERT(initTableDecoder(&pair->second, size));
  initStage(pair.get());
  StageRun run = runStage(pair.get(), stream, in, out);
  FUZZ_ASSERT(run.breaches == 0);
  releaseTableDecoder(&pair->first);
  releaseTableDecoder(&pair->second);
  return run;
}

/// A detector's result on payload: the transformed block followed by the
/// three side streams.
template <class Detector>
Bytes detectWith(Detector detector, const Bytes& payload) {
  TableSideStreams streams;
  createSideStreams(streams);
  Bytes out = payload;
  detector(out.data(), int32_t(out.size()), streams);
  for (const GrowBuffer* b : {&streams.offsets, &streams.masks, &streams.counts})
    out.insert(out.end(), b->storage, b->storage + size(*b));
  releaseSideStreams(streams);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  const auto [encodeIn, encodeOut, decodeIn, decodeOut] = takeRoundTripPlans(input);
  const Bytes payload(input.data, input.data + input.size);
  const uint32_t length = uint32_t(payload.size());

  const StageRun oneShot = encode(payload, oneWindow(length), oneWindow(length));
  FUZZ_ASSERT(oneShot.last == Done);
  const StageRun windowed = encode(payload, encodeIn, encodeOut);
  FUZZ_ASSERT(windowed.last == Done);
  FUZZ_ASSERT(windowed.output == oneShot.output);

  if (!payload.empty()) {
    const Bytes plain = detectWith(reference::referenceDetectTables, payload);
    for (const tableDetect::ScanPath path : availablePaths()) {
      const auto onPath = [path](uint8_t* block, int32_t len, TableSideStreams& streams) {
        detectOn(path, block, len, streams);
      };
      FUZZ_ASSERT(detectWith(onPath, payload) == plain);
    }
  }

  // In one window every block lies whole and is restored where it lies;
  // in the planned windows most are copied together first.
  for (const WindowPlan& in : {decodeIn, oneWindow(uint32_t(windowed.output.size()))}) {
    const StageRun decoded = decode(windowed.output, length, in, decodeOut);
    FUZZ_ASSERT(decoded.last == Done);
    FUZZ_ASSERT(decoded.output == payload);
  }

  // The same bytes as a damaged table stream: the decoders must neither
  // crash nor hang, only finish or fail. Both finished, they give the same
  // bytes whichever way their blocks are restored. Otherwise one output is
  // the start of the other: when the first decoder fails, what it had
  // written to the transfer buffer and not yet handed on is lost, while a
  // block it lent was handed on at once, and the second decoder may finish,
  // on a stray tail, in what it was handed.
  const StageRun damaged = decode(payload, length, decodeIn, decodeOut);
  FUZZ_ASSERT(damaged.last == Done || damaged.last == Failed);
  const StageRun damagedWhole = decode(payload, length, oneWindow(length), decodeOut);
  FUZZ_ASSERT(damagedWhole.last == Done || damagedWhole.last == Failed);
  if (damaged.last == Done && damagedWhole.last == Done) FUZZ_ASSERT(damagedWhole.output == damaged.output);
  const Bytes& shorter = damaged.output.size() < damagedWhole.output.size() ? damaged.output : damagedWhole.output;
  const Bytes& longer = &shorter == &damaged.output ? damagedWhole.output : damaged.output;
  FUZZ_ASSERT(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  return 0;
}
