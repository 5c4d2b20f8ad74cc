// TableDecoder: reads table blocks, restores their tables and writes the
// block bytes. The stream is not trusted: buffers grow only with bytes that
// actually arrive, and any block that breaks the format fails the stage.
#include <algorithm>  // std::min
#include <cstring>    // std::memcpy

#include "filters/table/table_stage.h"
#include "pipeline/page_aligned.h"

namespace {

/// Byte-form end of input: the end signal, or the window's own end flag.
bool inputHasEnded(TableDecoder* stage) {
  return stage->context.inputEnded != 0 || inputPort(stage).ended != 0;
}

/// Reads length bytes into buffer from its storage on. Unless told that the
/// length is already bounded, the buffer grows with the bytes that have
/// arrived, never ahead of them, so a damaged length costs no more memory
/// than the stream that carries it. False when the input ends first.
bool readInto(TableDecoder* stage, GrowBuffer& buffer, uint32_t length, bool bounded = false) {
  Port& in = inputPort(stage);
  // Growing a whole-file block by doubling would touch twice its memory and
  // copy it once more on the way.
  if (bounded) reserve(buffer, length);
  uint32_t filled = 0;
  while (filled < length) {
    const uint32_t available = waitForInput(stage);
    if (available == 0) return false;
    const uint32_t chunk = std::min(length - filled, available);
    reserve(buffer, filled + chunk);  // pos stays at storage while filling
    std::memcpy(buffer.storage + filled, in.cursor, chunk);
    in.cursor += chunk;
    filled += chunk;
  }
  return true;
}

/// Waits for the next block's first byte; true when the input ends first.
bool endsAtBlockBoundary(TableDecoder* stage) {
  Port& in = inputPort(stage);
  while (in.cursor >= in.end) {
    if (inputHasEnded(stage)) return true;
    waitOn(in);  // the next block comes in the next window
  }
  return false;
}

}  // namespace

bool initTableDecoder(TableDecoder* stage, uint32_t size) {
  initStage(stage);
  TableFilterState& state = stage->state;
  state.blockSize = size;
  state.workBuffer = nullptr;
  stage->strayTail = false;
  const bool streams = createSideStreams(state.streams);
  const bool block = createGrowBuffer(state.blockBuffer);
  return streams && block;
}

void releaseTableDecoder(TableDecoder* stage) {
  TableFilterState& state = stage->state;
  releaseSideStreams(state.streams);
  releaseGrowBuffer(state.blockBuffer);
}

uint8_t readByte(TableDecoder* stage) {
  Port& in = inputPort(stage);
  while (in.cursor >= in.end) {
    if (inputHasEnded(stage)) return 0xFF;
    waitOn(in);  // the length field goes on in the next window
  }
  return *in.cursor++;
}

uint32_t readU32(TableDecoder* stage) {
  uint32_t value = readByte(stage);
  value |= uint32_t(readByte(stage)) << 8;
  value |= uint32_t(readByte(stage)) << 16;
  value |= uint32_t(readByte(stage)) << 24;
  return value;
}

void TableDecoder::body() {
  for (;;) {
    if (endsAtBlockBoundary(this)) {
      yield(this, Done);  // the stream ended after its last block
      continue;
    }
    const uint32_t length = readU32(this);
    if (inputHasEnded(this) || length == 0xFFFFFFFF) {
      strayTail = true;
      yield(this, Done);  // the stream ended inside a length field, or says it has
      continue;
    }

    // Every block the encoder writes is at most the original's size, which
    // the packed file's header gave us, and holds at most one table per byte.
    // Anything longer is damage, and refusing it keeps memory bounded by the
    // header whatever the stream claims; within it a block is reserved at once.
    GrowBuffer& block = state.blockBuffer;
    bool intact = length <= maxBlockLength && length <= state.blockSize && readInto(this, block, length, true);
    const uint32_t streamLength = intact ? readU32(this) : 0;
    intact = intact && !inputHasEnded(this) && streamLength % 4 == 0 && streamLength / 4 <= length &&
             readInto(this, state.streams.offsets, streamLength) &&
             readInto(this, state.streams.masks, streamLength) &&
             readInto(this, state.streams.counts, streamLength) &&
             restoreTables(block.storage, length, streamLength / 4, state.streams);
    if (!intact) {
      failForever(this);  // damaged or truncated block: nothing after it can be trusted
    }

    writeReleasing(this, block.storage, length);
    reset(state.streams.offsets);
    reset(state.streams.masks);
    reset(state.blockBuffer);
    reset(state.streams.counts);
  }
}
