// Packing: the size header, then the zstd frame of the filtered input; an
// ARM64 image's frame has the version-2 mark in front.
#include "driver/compress.h"

#include "driver/version2.h"
#include "filters/arm64/arm64_image.h"
#include "filters/little_endian.h"

namespace {

// Sets up the chain and runs it over the whole input behind the header and
// the mark (markBytes of them; an ARM64 layout when not 0). Whatever it
// returns, the chain may hold contexts and buffers.
int packBehindHeader(const uint8_t* input, uint32_t size, int32_t level, OutputTarget& target, uint64_t* written,
                     const Arm64Layout& layout, uint32_t markBytes, CompressPipeline* pipeline, bool keptContext) {
  if (!initCompressPipeline(pipeline, size, level, keptContext)) return StatusNoMemory;
  if (markBytes > 0) {
    useArm64Filter(pipeline, layout);
    useArm64Matches(&pipeline->second, level);
  }
  Port& out = outputPort(pipeline);
  setWindow(inputPort(pipeline), const_cast<uint8_t*>(input), size);
  const uint64_t room = target.room < maxPackedSize - 1 ? target.room : maxPackedSize - 1;
  setWindow(out, target.start + headerSize + markBytes, uint32_t(room - headerSize - markBytes));
  StageStatus status;
  while ((status = runPipeline(pipeline)) == OutputFull) {
    // A target that could hold more than a packed stream may be is not too small.
    if (target.grow == nullptr) return target.room < maxPackedSize - 1 ? StatusNoRoom : StatusTooLarge;
    if (const int grown = target.grow(target, out, maxPackedSize - 1); grown != StatusOk) return grown;
  }
  // A compress chain fails only when zstd or a table buffer does, which in
  // practice means memory.
  if (status != Done) return StatusNoMemory;
  *written = uint64_t(out.cursor - target.start);
  return StatusOk;
}
}  // namespace

int packStream(const uint8_t* input, uint64_t size, int32_t level, OutputTarget& target, uint64_t* written,
               Engine& engine) {
  *written = 0;
  if (size >= maxInputSize) return StatusTooLarge;
  // The file decides the version: an ARM64 image is version 2, all else 1.
  Arm64Layout layout;
  const uint32_t markBytes = arm64ImageLayout(input, uint32_t(size), &layout) ? version2MarkBytes(layout) : 0;
  if (target.room < headerSize + markBytes) return StatusNoRoom;
  storeLittleEndian32(target.start, uint32_t(size));
  if (markBytes > 0) writeVersion2Mark(target.start + headerSize, layout);
  const EngineMemoryInUse inUse(&engine.memory);  // every block of the run is the engine's
  CompressPipeline* pipeline = engine.compress;
  const int status = packBehindHeader(input, uint32_t(size), level, target, written, layout, markBytes, pipeline,
                                      engine.keepsContexts);
  releaseCompressPipeline(pipeline, engine.keepsContexts);
  return status;
}

int compressRun(const DriverArgs& args, RunFiles& files) {
  if (const int mapped = mapOutput(&files.output, firstMappingFor(files.inputSize)); mapped != StatusOk) return mapped;
  OutputTarget target{files.output.view, files.output.mapping.size, growFileTarget, &files.output};
  uint64_t written = 0;
  const int status = packStream(files.inputView, files.inputSize, args.level, target, &written, *args.engine);
  return status == StatusOk ? finishOutput(&files.output, written) : status;
}
