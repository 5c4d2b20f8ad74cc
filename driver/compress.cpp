// Packing: the size header, then the zstd frame of the filtered input.
#include "driver/compress.h"

#include "filters/little_endian.h"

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
int packBehindHeader(const DriverArgs& args, RunFiles& files, CompressPipeline* pipeline) {
  const uint32_t size = uint32_t(files.inputSize);
  if (!initCompressPipeline(pipeline, size, args.level)) return StatusNoMemory;
  Port& out = outputPort(pipeline);
  setWindow(inputPort(pipeline), files.inputView, size);
  setWindow(out, files.outputView + headerSize, uint32_t(files.outputMapping.size - headerSize));
  StageStatus status;
  while ((status = runPipeline(pipeline)) == OutputFull) {
    if (const int grown = growOutput(files, out); grown != StatusOk) return grown;
  }
  // A compress chain fails only when zstd does, which in practice means memory.
  if (status != Done) return StatusNoMemory;
  const uint64_t packed = uint64_t(out.cursor - files.outputView);
  return finishOutput(files, packed) ? StatusOk : StatusMappingFailed;
}

}  // namespace

int compressRun(const DriverArgs& args, RunFiles& files) {
  const uint32_t size = uint32_t(files.inputSize);
  uint64_t first = files.inputSize < firstOutput ? files.inputSize : firstOutput;
  if (first < minimumOutput) first = minimumOutput;
  if (!mapOutput(files, first)) return StatusMappingFailed;
  storeLittleEndian32(files.outputView, size);

  CompressPipeline* pipeline = compressPipeline();
  const int status = packBehindHeader(args, files, pipeline);
  releaseCompressPipeline(pipeline);
  return status;
}
