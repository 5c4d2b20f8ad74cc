// Packing: the size header, then the zstd frame of the filtered input.
#include "driver/compress.h"

#include "filters/little_endian.h"

namespace {

constexpr uint64_t maxPackedSize = uint64_t(1) << 32;  ///< a packed file must fit a 32-bit window

// Sets up the chain and runs it over the whole input behind the header.
// Whatever it returns, the chain may hold contexts and buffers.
int packBehindHeader(const DriverArgs& args, RunFiles& files, CompressPipeline* pipeline) {
  const uint32_t size = uint32_t(files.inputSize);
  if (!initCompressPipeline(pipeline, size, args.level)) return StatusNoMemory;
  Port& out = outputPort(pipeline);
  setWindow(inputPort(pipeline), files.inputView, size);
  setWindow(out, files.output.view + headerSize, uint32_t(files.output.mapping.size - headerSize));
  StageStatus status;
  while ((status = runPipeline(pipeline)) == OutputFull) {
    if (const int grown = growOutput(&files.output, out, maxPackedSize - 1); grown != StatusOk) return grown;
  }
  // A compress chain fails only when zstd does, which in practice means memory.
  if (status != Done) return StatusNoMemory;
  const uint64_t packed = uint64_t(out.cursor - files.output.view);
  return finishOutput(&files.output, packed);
}

}  // namespace

int compressRun(const DriverArgs& args, RunFiles& files) {
  const uint32_t size = uint32_t(files.inputSize);
  const uint64_t first = firstMappingFor(files.inputSize);
  if (const int mapped = mapOutput(&files.output, first); mapped != StatusOk) return mapped;
  storeLittleEndian32(files.output.view, size);

  CompressPipeline* pipeline = compressPipeline();
  const int status = packBehindHeader(args, files, pipeline);
  releaseCompressPipeline(pipeline);
  return status;
}
