// TableEncoder: cuts its input into blocks, runs detectTables on each and
// writes it as a table block followed by the three descriptor streams.
#include <algorithm>  // std::min
#include <cstring>    // std::memcpy

#include "filters/table/table_stage.h"
#include "pipeline/page_aligned.h"

namespace {

/// Writes a 32-bit length field byte by byte, least significant first. A
/// preceding bulk write may have left the window full, hence the wait first.
void writeLength(TableEncoder* stage, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    waitForRoom(stage);
    writeByteForm(stage, uint8_t(value >> (8 * i)));
  }
}

/// Longest block this stage cuts.
uint32_t blockLimit(uint32_t blockSize) { return std::min(blockSize, maxBlockLength); }

}  // namespace

bool initTableEncoder(TableEncoder* stage, uint32_t blockSize, bool keptMemo) {
  initStage(stage);
  TableFilterState& state = stage->state;
  WalkMemo* const memo = keptMemo ? state.walkMemo : nullptr;
  state = TableFilterState{};  // holds nothing yet, so a failed set-up releases like a good one
  state.blockSize = blockSize;
  state.workBuffer = allocatePageAligned(blockLimit(blockSize));
  // The input fills it whole before anything else happens to it.
  if (state.workBuffer != nullptr) populatePages(state.workBuffer, blockLimit(blockSize));
  // A kept memory is emptied by the detector at every block, as a new one is.
  state.walkMemo = memo != nullptr ? memo : createWalkMemo();
  const bool streams = createSideStreams(state.streams);
  if (state.workBuffer == nullptr || state.walkMemo == nullptr || !streams) {
    releaseTableEncoder(stage);
    return false;
  }
  return true;
}

void releaseTableEncoder(TableEncoder* stage, bool keepMemo) {
  TableFilterState& state = stage->state;
  if (state.workBuffer != nullptr) freePageAligned(state.workBuffer);
  state.workBuffer = nullptr;
  if (!keepMemo) {
    releaseWalkMemo(state.walkMemo);
    state.walkMemo = nullptr;
  }
  releaseSideStreams(state.streams);
}

void TableEncoder::body() {
  for (;;) {
    if (state.blockSize == 0) {
      yield(this, Done);  // an empty file has no block
      continue;
    }

    Port& in = inputPort(this);
    const uint32_t limit = blockLimit(state.blockSize);
    uint32_t len = 0;
    while (len < limit) {
      const uint32_t available = waitForInput(this);
      if (available == 0) break;  // the input ended inside the block
      const uint32_t chunk = std::min(limit - len, available);
      std::memcpy(state.workBuffer + len, in.cursor, chunk);
      in.cursor += chunk;
      len += chunk;
    }
    if (len == 0) {
      yield(this, Done);  // no more input
      continue;
    }

    detectTables(state.workBuffer, int32_t(len), *state.walkMemo, state.streams);
    writeLength(this, len);
    // The block is the whole file but for the largest ones, and nothing reads
    // it again: its pages go back as they leave, for the next pass's block
    // and zstd's window to take warm.
    writeReleasing(this, state.workBuffer, len);
    writeLength(this, size(state.streams.masks));
    writeBulkForm(this, state.streams.offsets.storage, size(state.streams.offsets));
    writeBulkForm(this, state.streams.masks.storage, size(state.streams.masks));
    writeBulkForm(this, state.streams.counts.storage, size(state.streams.counts));
    reset(state.streams.offsets);
    reset(state.streams.masks);
    reset(state.streams.counts);
  }
}
