// GrowBuffer: the side streams, the decoder's block and the table copy.
#include <algorithm>  // std::max
#include <cstdlib>    // std::exit
#include <cstring>    // std::memcpy

#include "filters/table/table.h"
#include "pipeline/page_aligned.h"

void createGrowBuffer(GrowBuffer& buffer) {
  uint8_t* block = allocatePageAligned(growBufferInitialCapacity);
  // The filter has no way to report a lack of memory through its stages, so
  // it ends the process exactly as a failed growth does.
  if (block == nullptr) std::exit(1);
  buffer.pos = buffer.mark = buffer.storage = block;
  buffer.storageEnd = block + growBufferInitialCapacity;
}

void reserve(GrowBuffer& buffer, uint32_t n) {
  if (uint64_t(buffer.storageEnd - buffer.pos) >= n) return;
  const uint32_t capacity = uint32_t(buffer.storageEnd - buffer.storage);
  const uint32_t needed = uint32_t(buffer.pos - buffer.storage) + n;
  const uint32_t grown = std::max(uint32_t(2 * capacity), needed);
  uint8_t* block = allocatePageAligned(grown);
  if (block == nullptr) std::exit(1);
  // The whole old block moves, not just [storage, pos): the decoder reads
  // behind pos and mark may lie beyond it.
  std::memcpy(block, buffer.storage, capacity);
  freePageAligned(buffer.storage);
  buffer.pos = block + (buffer.pos - buffer.storage);
  buffer.mark = block + (buffer.mark - buffer.storage);
  buffer.storage = block;
  buffer.storageEnd = block + grown;
}

void appendU32(GrowBuffer& buffer, uint32_t v) {
  reserve(buffer, 4);
  buffer.pos[0] = uint8_t(v);
  buffer.pos[1] = uint8_t(v >> 8);
  buffer.pos[2] = uint8_t(v >> 16);
  buffer.pos[3] = uint8_t(v >> 24);
  buffer.pos += 4;
}

uint32_t size(const GrowBuffer& buffer) {
  return uint32_t(std::max(buffer.pos, buffer.mark) - buffer.storage);
}

void reset(GrowBuffer& buffer) { buffer.pos = buffer.mark = buffer.storage; }

void releaseGrowBuffer(GrowBuffer& buffer) {
  if (buffer.storage != nullptr) freePageAligned(buffer.storage);
  buffer = GrowBuffer{};
}

void createTableBuffers(TableFilterState& state) {
  createGrowBuffer(state.offsets);
  createGrowBuffer(state.masks);
  createGrowBuffer(state.counts);
  createGrowBuffer(state.scratch);
}

void releaseTableBuffers(TableFilterState& state) {
  releaseGrowBuffer(state.offsets);
  releaseGrowBuffer(state.masks);
  releaseGrowBuffer(state.counts);
  releaseGrowBuffer(state.scratch);
}
