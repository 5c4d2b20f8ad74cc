// GrowBuffer, the side streams, the decoder's block and the table copy.
#include <algorithm>  // std::max
#include <cstdlib>    // std::exit
#include <cstring>    // std::memcpy

#include "filters/table/grow_buffer.h"
#include "filters/little_endian.h"
#include "pipeline/page_aligned.h"

void createGrowBuffer(GrowBuffer& buffer, uint32_t capacity) {
  uint8_t* block = allocatePageAligned(capacity);
  // The filter has no way to report a lack of memory through its stages, so
  // it ends the process exactly as a failed growth does.
  if (block == nullptr) std::exit(1);
  buffer.pos = buffer.mark = buffer.storage = block;
  buffer.storageEnd = block + capacity;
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
  storeLittleEndian32(buffer.pos, v);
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

void createSideStreams(TableSideStreams& streams) {
  createGrowBuffer(streams.offsets);
  createGrowBuffer(streams.masks);
  createGrowBuffer(streams.counts);
  createGrowBuffer(streams.scratch);
}

void releaseSideStreams(TableSideStreams& streams) {
  releaseGrowBuffer(streams.offsets);
  releaseGrowBuffer(streams.masks);
  releaseGrowBuffer(streams.counts);
  releaseGrowBuffer(streams.scratch);
}
