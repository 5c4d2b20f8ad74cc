// TableDecoder: reads table blocks, restores their tables and writes the
// block bytes. The stream is not trusted: buffers grow only with bytes that
// actually arrive, and any block that breaks the format fails the stage.
#include <algorithm>  // std::min
#include <cstring>    // std::memcpy

#include "filters/little_endian.h"
#include "filters/table/table_stage.h"
#include "pipeline/page_aligned.h"

namespace {

/// Byte-form end of input: the end signal, or the window's own end flag.
bool inputHasEnded(TableDecoder* stage) {
  return stage->context.inputEnded != 0 || inputPort(stage).ended != 0;
}

/// Reads length bytes into buffer from its storage on. The buffer grows
/// with the bytes that have arrived, never ahead of them, so a length that
/// claims more than the stream carries costs no more memory than the stream
/// does. False when the input ends first.
bool readInto(TableDecoder* stage, GrowBuffer& buffer, uint32_t length) {
  Port& in = inputPort(stage);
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

/// Every block the encoder writes is at most the original's size, which the
/// packed file's header gave us, and holds at most one table per byte.
/// Anything longer is damage.
bool blockLengthFits(const TableDecoder* stage, uint32_t length) {
  return length <= maxBlockLength && length <= stage->state.blockSize;
}

/// Each side stream holds one 4-byte entry per table.
bool streamLengthFits(uint32_t streamLength, uint32_t length) {
  return streamLength % 4 == 0 && streamLength / 4 <= length;
}

/// A block that lies whole in the input window from its cursor on.
struct WholeBlock {
  uint8_t* bytes;         ///< its first byte, behind the length field
  uint32_t length;        ///< its length field
  uint32_t streamLength;  ///< the length of each of its side streams
};

/// Whether the input window holds the next block whole, its lengths within
/// the bounds the copying path checks; reads nothing beyond the window. A
/// block this refuses goes the copying way, which fails on damage.
bool wholeBlockAt(TableDecoder* stage, WholeBlock* block) {
  Port& in = inputPort(stage);
  if (in.cursor >= in.end) return false;
  const uint64_t available = windowLength(in.cursor, in.end);
  if (available < 8) return false;
  const uint32_t length = loadLittleEndian32(in.cursor);
  if (!blockLengthFits(stage, length) || available - 8 < length) return false;
  const uint32_t streamLength = loadLittleEndian32(in.cursor + 4 + length);
  if (!streamLengthFits(streamLength, length) || (available - 8 - length) / 3 < streamLength) return false;
  *block = WholeBlock{in.cursor + 4, length, streamLength};
  return true;
}

/// A side stream of length bytes read where it lies in the input window.
GrowBuffer streamAt(uint8_t* from, uint32_t length) { return GrowBuffer{from, from, from, from + length}; }

/// Where the first byte at or after p that is not zero lies, end if none:
/// 64 bytes at a time, which the compiler turns into vector loads.
const uint8_t* firstNonZero(const uint8_t* p, const uint8_t* end) {
  constexpr size_t stride = 64;
  while (size_t(end - p) >= stride) {
    uint64_t any = 0;
    for (size_t i = 0; i < stride; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      any |= word;
    }
    if (any != 0) break;
    p += stride;
  }
  while (p < end && *p == 0) ++p;
  return p;
}

/// Passes over the run of empty blocks (length 0, no tables: eight zero
/// bytes each) at the input's cursor, which restore to nothing. A stream of
/// nothing else is valid whatever its length, so a few kilobytes of zstd
/// blocks can carry a gigabyte of them: one at a time they cost more than
/// zstd took to make them.
/// True when it passed over any.
bool skipEmptyBlocks(TableDecoder* stage) {
  Port& in = inputPort(stage);
  const uint32_t empty = windowLength(in.cursor, firstNonZero(in.cursor, in.end)) & ~uint32_t(7);
  in.cursor += empty;
  return empty > 0;
}

/// The blocks restored where they lay in the input window, their bytes
/// moved together into [start, end) so that the next stage finds them as
/// one stream: the second pass cuts the first pass's stream into blocks, and
/// the block it split must be whole again for the stage after this one to
/// restore it in place too.
struct RestoredRun {
  uint8_t* start;
  uint8_t* end;
};

/// Restores a block that lies whole in the input window where it lies, and
/// adds its bytes to the run; false on a descriptor that does not fit.
bool restoreInPlace(TableDecoder* stage, const WholeBlock& block, RestoredRun& run) {
  // The side streams are read where they lie, behind the block, which the
  // restoring rewrites nothing of; only the table copy is the stage's.
  TableSideStreams& streams = stage->state.streams;
  uint8_t* const from = block.bytes + block.length + 4;
  const uint32_t l = block.streamLength;
  TableSideStreams view{streamAt(from, l), streamAt(from + l, l), streamAt(from + 2 * l, l), streams.scratch};
  inputPort(stage).cursor = from + 3 * l;
  const bool intact = restoreTables(block.bytes, block.length, l / 4, view);
  streams.scratch = view.scratch;  // it may have grown
  if (!intact) return false;
  // What lies between the run and this block, the last block's side
  // streams and this one's length fields, has been read for good.
  if (run.start == nullptr) run.start = run.end = block.bytes;
  if (run.end != block.bytes) std::memmove(run.end, block.bytes, block.length);
  run.end += block.length;
  return true;
}

/// Lends the run, if it holds anything, and starts a new one.
void lendRun(TableDecoder* stage, RestoredRun& run) {
  const uint32_t length = windowLength(run.start, run.end);
  if (length > 0) (stage->lendsInStretches ? lendReleasing : lendOutput)(stage, run.start, length);
  run = RestoredRun{nullptr, nullptr};
}

}  // namespace

bool initTableDecoder(TableDecoder* stage, uint32_t size) {
  initStage(stage);
  TableFilterState& state = stage->state;
  state.blockSize = size;
  state.workBuffer = nullptr;
  stage->strayTail = false;
  stage->lendsInStretches = false;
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
  RestoredRun run{nullptr, nullptr};
  for (;;) {
    if (inputPort(this).cursor >= inputPort(this).end) lendRun(this, run);  // before the window goes
    if (endsAtBlockBoundary(this)) {
      yield(this, Done);  // the stream ended after its last block
      continue;
    }
    if (skipEmptyBlocks(this)) continue;  // the stream may end behind them
    // The input is this stage's to rewrite: a pipe's transfer buffer, or
    // bytes the stage before lent. A block that lies whole in it is restored
    // there and lent on; one that spans windows is copied together first.
    if (WholeBlock whole; wholeBlockAt(this, &whole)) {
      if (!restoreInPlace(this, whole, run)) {
        lendRun(this, run);
        failForever(this);  // damaged block: nothing after it can be trusted
      }
      continue;
    }
    lendRun(this, run);
    const uint32_t length = readU32(this);
    if (inputHasEnded(this) || length == 0xFFFFFFFF) {
      strayTail = true;
      yield(this, Done);  // the stream ended inside a length field, or says it has
      continue;
    }

    GrowBuffer& block = state.blockBuffer;
    bool intact = blockLengthFits(this, length) && readInto(this, block, length);
    const uint32_t streamLength = intact ? readU32(this) : 0;
    intact = intact && !inputHasEnded(this) && streamLengthFits(streamLength, length) &&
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
