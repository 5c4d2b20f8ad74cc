// GrowBuffer, the side streams, the decoder's block and the table copy.
#include <algorithm>  // std::max
#include <cstdlib>    // std::exit
#include <cstring>    // std::memcpy

#include "filters/table/grow_buffer.h"

#include "coro/coro.h"
#include "filters/little_endian.h"
#include "pipeline/engine_memory.h"
#include "pipeline/page_aligned.h"

// The flag that says "memory" rather than "damaged" through a Failed status
// is the running engine's: runs on other threads have flags of their own.
[[noreturn]] void failForLackOfMemory() {
  CoroutineContext* running = runningCoroutine();
  if (running == nullptr) std::exit(1);
  if (EngineMemory* memory = runningEngineMemory()) memory->exhausted = true;
  failForever(running);  // the frames below are abandoned; the stage's buffers are released with it
}

bool memoryExhausted() {
  const EngineMemory* memory = runningEngineMemory();
  return memory != nullptr && memory->exhausted;
}

void clearMemoryExhausted() {
  if (EngineMemory* memory = runningEngineMemory()) memory->exhausted = false;
}

bool createGrowBuffer(GrowBuffer& buffer, uint32_t capacity) {
  uint8_t* block = allocatePageAligned(capacity);
  buffer.pos = buffer.mark = buffer.storage = block;
  buffer.storageEnd = block == nullptr ? nullptr : block + capacity;
  return block != nullptr;
}

void reserve(GrowBuffer& buffer, uint32_t n) {
  if (uint64_t(buffer.storageEnd - buffer.pos) >= n) return;
  const uint32_t capacity = uint32_t(buffer.storageEnd - buffer.storage);
  const uint32_t needed = uint32_t(buffer.pos - buffer.storage) + n;
  const uint32_t grown = std::max(uint32_t(2 * capacity), needed);
  uint8_t* block = allocatePageAligned(grown);
  if (block == nullptr) failForLackOfMemory();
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

bool createSideStreams(TableSideStreams& streams) {
  // Every buffer is set, so that a release after a failure frees exactly
  // what was had.
  const bool offsets = createGrowBuffer(streams.offsets);
  const bool masks = createGrowBuffer(streams.masks);
  const bool counts = createGrowBuffer(streams.counts);
  const bool scratch = createGrowBuffer(streams.scratch);
  return offsets && masks && counts && scratch;
}

void releaseSideStreams(TableSideStreams& streams) {
  releaseGrowBuffer(streams.offsets);
  releaseGrowBuffer(streams.masks);
  releaseGrowBuffer(streams.counts);
  releaseGrowBuffer(streams.scratch);
}
