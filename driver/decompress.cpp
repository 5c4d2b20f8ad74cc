// Expanding: the header gives the output's size, the pipeline fills it, and
// the stream must decode to exactly that many bytes.
#include "driver/decompress.h"

#include "driver/version2.h"
#include "filters/arm64/arm64_image.h"
#include "filters/little_endian.h"

namespace {

constexpr uint32_t excessWindow = 4096;  ///< room to catch bytes decoded beyond the header's size

/// Bytes of a file's view the chain is given at a time: each time it has
/// filled them, the pages written so far leave the process (the file keeps
/// them), so that the output costs the run no more than this much memory
/// where a view of the whole output would hold all of it at the end.
constexpr uint64_t outputSlice = uint64_t(1) << 20;

/// Alignment of what is given back of the view: its pages.
constexpr uint64_t viewPage = 4096;

/// Where in a file's view the frame may be decoded, ahead of the output's
/// start: the x86 filter then writes this far behind what it reads, which
/// its fast span needs (it copies 256 bytes ahead of the visits that patch
/// them and scans 64 bytes beyond), and the frame's bytes need no memory of
/// their own.
constexpr uint64_t frameRoomOffset = 64 << 10;

/// Points the chain's output window at the next stretch of target from the
/// cursor on, never beyond size bytes: a slice of a file's view, which may
/// be larger to hold the frame, the whole room of a buffer.
void nextOutputWindow(Port& out, const OutputTarget& target, uint32_t size) {
  const uint64_t limit = target.room < size ? target.room : size;
  const uint64_t room = limit - uint64_t(out.cursor - target.start);
  const uint64_t window = target.file != nullptr && room > outputSlice ? outputSlice : room;
  setWindow(out, out.cursor, uint32_t(window));
}

/// How many times the packed file's size the frame decoded into a file's
/// view may take there: a view mapped beyond the output's size is file
/// storage reserved for the run, so it follows what arrived, not what the
/// header or the block headers claim. Executables pack to a half or a third
/// of their size; a few kilobytes of hand-built RLE blocks that claim a
/// gigabyte are decoded into memory of their own, which their window bounds.
constexpr uint64_t frameViewFactor = 16;

/// The bytes of a file's view that hold both the output and the frame
/// decoded into the view, or 0 when the frame is not decoded there: it
/// streams, may outgrow its block, or needs more than limit bytes.
uint64_t viewForFrame(const uint8_t* packed, uint64_t packedSize, uint32_t size, uint64_t limit) {
  FrameBlockPlan plan;
  if (size == 0 || !planFrameBlock(packed + headerSize, packedSize - headerSize, &plan) || plan.wraps) return 0;
  const uint64_t reach = frameRoomOffset + plan.size;
  if (reach > limit || plan.size > UINT32_MAX) return 0;
  return reach > size ? reach : size;
}

// Runs the chain over the stream behind the header into target, which
// grows up to size bytes. Whatever it returns, the chain may hold contexts
// and buffers.
int expandBehindHeader(const uint8_t* packed, uint64_t packedSize, uint32_t size, OutputTarget& target,
                       uint64_t* produced, ReadRelease releaseRead, DecompressPipeline* pipeline, bool keptContext) {
  // The chain is set up first: its release reads what the set-up wrote.
  if (!initDecompressPipeline(pipeline, size, releaseRead, keptContext)) return StatusNoMemory;
  // Version 2 has its mark between the header and the frame.
  Arm64Layout layout;
  uint32_t markBytes = 0;
  const StreamVersion version =
      readVersion2Mark(packed + headerSize, packedSize - headerSize, size, &layout, &markBytes);
  if (version == StreamVersion::Damaged) return StatusDamaged;
  if (version == StreamVersion::Two) useArm64Filter(pipeline, layout);
  // A file's view mapped to hold the frame too (decompressRun) takes it:
  // version 1 only, whose x86 filter may write just behind what it reads.
  // The view holds the whole output as well, so it never grows, which would
  // move the frame's bytes from under the stages reading them.
  if (target.file != nullptr && version == StreamVersion::One && target.room >= size &&
      viewForFrame(packed, packedSize, size, target.room) > 0)
    decodeFrameInto(pipeline, target.start + frameRoomOffset, uint32_t(target.room - frameRoomOffset));

  // An empty original needs no room: the excess window alone shows whether
  // the stream really decodes to nothing.
  uint8_t excess[excessWindow];
  Port& in = inputPort(pipeline);
  Port& out = outputPort(pipeline);
  setWindow(in, const_cast<uint8_t*>(packed) + headerSize + markBytes, uint32_t(packedSize - headerSize - markBytes));
  if (size > 0) {
    out.cursor = target.start;
    nextOutputWindow(out, target, size);
  } else {
    setWindow(out, excess, excessWindow);
  }

  StageStatus status;
  uint64_t givenBack = 0;  // bytes of a file's view, from its start, whose pages have left
  while ((status = runPipeline(pipeline)) == OutputFull && size > 0) {
    const uint64_t written = uint64_t(out.cursor - target.start);
    if (written == size) break;  // all of it: the chain must now finish
    if (written == target.room) {
      if (target.grow == nullptr) return StatusNoRoom;
      if (const int grown = target.grow(target, out, size); grown != StatusOk) return grown;
      givenBack = 0;  // a new view, none of whose pages is held yet
    } else if (target.file != nullptr) {
      // Nothing reads the output: its written pages are the file's now.
      const uint64_t done = written & ~(viewPage - 1);
      releaseReadPages(target.start + givenBack, target.start + done);
      givenBack = done;
    }
    nextOutputWindow(out, target, size);
  }
  *produced = size > 0 ? uint64_t(out.cursor - target.start) : 0;
  bool exact = status == Done && *produced == size;
  if (size > 0 && status == OutputFull && *produced == size) {
    // The window is full; the rest of the chain must now finish without
    // producing anything more.
    setWindow(out, excess, excessWindow);
    exact = runPipeline(pipeline) == Done && out.cursor == excess;
  }
  if (!exact && decoderOutOfMemory(pipeline)) return StatusNoMemory;
  if (exact && version == StreamVersion::Two) {
    // The frame's checksum covers the filtered bytes, not the mark: the
    // restored image's own headers, which the filter leaves as they are,
    // must name the ranges the mark did.
    Arm64Layout named;
    exact = arm64ImageLayout(target.start, size, &named) && arm64SameLayout(named, layout);
  }
  return exact && frameEnded(pipeline) ? StatusOk : StatusDamaged;
}
}  // namespace

int expandedSize(const uint8_t* packed, uint64_t packedSize, uint32_t* size) {
  if (packedSize < headerSize || packedSize - headerSize > UINT32_MAX) return StatusDamaged;
  *size = loadLittleEndian32(packed);
  return StatusOk;
}

int expandStream(const uint8_t* packed, uint64_t packedSize, OutputTarget& target, uint64_t* produced,
                 ReadRelease releaseRead, Engine& engine) {
  uint32_t size;
  *produced = 0;
  if (const int status = expandedSize(packed, packedSize, &size); status != StatusOk) return status;
  const EngineMemoryInUse inUse(&engine.memory);  // every block of the run is the engine's
  DecompressPipeline* pipeline = engine.decompress;
  const int status =
      expandBehindHeader(packed, packedSize, size, target, produced, releaseRead, pipeline, engine.keepsContexts);
  releaseDecompressPipeline(pipeline, engine.keepsContexts);
  return status;
}

int decompressRun(const DriverArgs& args, RunFiles& files) {
  uint32_t size;
  if (const int status = expandedSize(files.inputView, files.inputSize, &size); status != StatusOk) return status;
  // The output grows with what the stream gives, up to the header's size:
  // a header is only a claim until the bytes are there.
  OutputTarget target{nullptr, 0, growFileTarget, &files.output};
  if (size > 0) {
    // Executables rarely expand to more than four times their packed size,
    // and a false claim then costs no more than that.
    const uint64_t likely = 4 * (files.inputSize - headerSize) + 4096;
    // A frame decoded into the view needs its room from the start; the
    // output is cut to what it holds at the end.
    const uint64_t withFrame = viewForFrame(files.inputView, files.inputSize, size,
                                            frameViewFactor * (files.inputSize - headerSize) + (1u << 20));
    const uint64_t mapped = withFrame > 0 ? withFrame : likely < size ? likely : size;
    if (const int status = mapOutput(&files.output, mapped); status != StatusOk) return status;
    target.start = files.output.view;
    target.room = files.output.mapping.size;
  }
  uint64_t produced = 0;
  const int status = expandStream(files.inputView, files.inputSize, target, &produced, releaseReadPages, *args.engine);
  // Any other result is discarded whole by the caller.
  return status == StatusOk ? finishOutput(&files.output, produced) : status;
}
