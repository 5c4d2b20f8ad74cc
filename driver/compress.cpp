// Packing: the size header, then the zstd frame of the filtered input.
#include "driver/compress.h"

namespace {

constexpr uint64_t minimumOutput = 4096;             ///< an output mapping never starts smaller
constexpr uint64_t firstOutput = uint64_t(1) << 20;  ///< an output mapping never starts larger
constexpr uint64_t minimumGrowth = uint64_t(1) << 20;  ///< an output mapping grows by at least this
constexpr uint64_t maxPackedSize = uint64_t(1) << 32;  ///< a packed file must fit a 32-bit window

// The packed stream filled the output: extend the file and hand the top
// stage a fresh window behind what it wrote.
int growOutput(RunFiles& files, Port& out) {
  const uint64_t written = uint64_t(out.cursor - files.outputView);
  const uint64_t current = files.outputMapping.size;
  // Storage is reserved as the stream grows, a quarter more each time, so a
  // file that packs small never needs room for its own size.
  uint64_t grown = current + (current / 4 > minimumGrowth ? current / 4 : minimumGrowth);
  if (grown >= maxPackedSize) grown = maxPackedSize - 1;
  if (written >= grown) return StatusTooLarge;
  releaseOutputView(files);
  if (!mapOutput(files, grown)) return StatusMappingFailed;
  setWindow(out, files.outputView + written, uint32_t(grown - written));
  return StatusOk;
}

// Sets up the chain and runs it over the whole input behind the header.
// Whatever it returns, the chain may hold contexts and buffers.
int packBehindHeader(const DriverArgs& args, RunFiles& files, CompressPipeline* top) {
  const uint32_t size = uint32_t(files.inputSize);
  TableEncoderPair* tables = &top->first.second;
  initPipe(tables);
  // Every set-up runs before any result is looked at: each writes all the
  // pointers its release reads, even when it fails, and the pipeline object
  // may last have held the expand chain, whose bytes overlap these fields.
  const int32_t tablesFailed =
      initTableEncoder(&tables->first, size) | initTableEncoder(&tables->second, size);
  const bool zstdReady = initZstdEncoder(&top->second, args.level, windowLogFor(size));
  if (tablesFailed != 0 || !zstdReady) return StatusUsage;
  initStage(top);

  Port& out = outputPort(top);
  setWindow(inputPort(top), files.inputView, size);
  setWindow(out, files.outputView + headerSize, uint32_t(files.outputMapping.size - headerSize));
  StageStatus status;
  while ((status = runPipeline(top)) == OutputFull) {
    if (const int grown = growOutput(files, out); grown != StatusOk) return grown;
  }
  // A compress chain fails only when zstd does, which in practice means memory.
  if (status != Done) return StatusUsage;
  const uint64_t packed = uint64_t(out.cursor - files.outputView);
  return finishOutput(files, packed) ? StatusOk : StatusMappingFailed;
}

// Gives back everything the chain's set-up took, whichever path the run took
// after it; a part whose set-up failed holds nothing.
void releaseCompressPipeline(CompressPipeline* top) {
  releaseTableEncoder(&top->first.second.first);
  releaseTableEncoder(&top->first.second.second);
  releaseZstdEncoder(&top->second);
}

}  // namespace

int compressRun(const DriverArgs& args, RunFiles& files) {
  const uint32_t size = uint32_t(files.inputSize);
  uint64_t first = files.inputSize < firstOutput ? files.inputSize : firstOutput;
  if (first < minimumOutput) first = minimumOutput;
  if (!mapOutput(files, first)) return StatusMappingFailed;
  uint8_t* header = files.outputView;
  header[0] = uint8_t(size);
  header[1] = uint8_t(size >> 8);
  header[2] = uint8_t(size >> 16);
  header[3] = uint8_t(size >> 24);

  CompressPipeline* top = compressPipeline();
  const int status = packBehindHeader(args, files, top);
  releaseCompressPipeline(top);
  return status;
}
