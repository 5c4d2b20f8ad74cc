// The blocks an engine keeps between its runs, and the thread's record of
// which engine is running.
#include "pipeline/engine_memory.h"

#include "pipeline/page_aligned.h"

namespace {
/// The engine whose run is on this thread: a thread runs one at a time, so
/// the memory of each run is its engine's alone.
thread_local EngineMemory* installed = nullptr;

/// The index of p among memory's blocks, or blockCount.
uint32_t find(const EngineMemory& memory, const uint8_t* p) {
  uint32_t i = 0;
  while (i < memory.blockCount && memory.blocks[i].block != p) ++i;
  return i;
}

/// Forgets entry i, the last entry taking its place.
void forget(EngineMemory& memory, uint32_t i) {
  memory.held -= memory.blocks[i].capacity;
  memory.blocks[i] = memory.blocks[--memory.blockCount];
}
}  // namespace

EngineMemory* runningEngineMemory() { return installed; }

EngineMemoryInUse::EngineMemoryInUse(EngineMemory* memory) : previous(installed) {
  memory->exhausted = false;
  installed = memory;
}

EngineMemoryInUse::~EngineMemoryInUse() { installed = previous; }

uint8_t* takeBlock(EngineMemory& memory, size_t n, size_t filled) {
  // The smallest kept block that serves n: the largest ones stay for the
  // largest requests.
  uint32_t best = memory.blockCount;
  for (uint32_t i = 0; i < memory.blockCount; ++i) {
    const KeptBlock& kept = memory.blocks[i];
    if (!kept.inUse && kept.capacity >= n && (best == memory.blockCount || kept.capacity < memory.blocks[best].capacity))
      best = i;
  }
  if (best < memory.blockCount) {
    memory.blocks[best].inUse = true;
    return memory.blocks[best].block;
  }
  // Kept blocks too small for this request go first, so that what the
  // engine holds tracks its largest requests rather than adding up.
  for (uint32_t i = memory.blockCount; i-- > 0;) {
    if (memory.blocks[i].inUse) continue;
    freeToSystem(memory.blocks[i].block);
    forget(memory, i);
  }
  if (memory.limit != 0 && memory.held + n > memory.limit) return nullptr;  // refused as the heap would refuse it
  uint8_t* block = allocateFromSystem(n, filled);
  if (block == nullptr || memory.blockCount == keptBlockSlots) return block;  // untracked: freed as usual
  memory.blocks[memory.blockCount++] = KeptBlock{block, n, true};
  memory.held += n;
  return block;
}

bool giveBackBlock(EngineMemory& memory, uint8_t* p) {
  const uint32_t i = find(memory, p);
  if (i == memory.blockCount) return false;
  if (memory.keeps) {
    memory.blocks[i].inUse = false;
  } else {
    freeToSystem(p);
    forget(memory, i);
  }
  return true;
}

void freeKeptBlocks(EngineMemory& memory) {
  for (uint32_t i = memory.blockCount; i-- > 0;) {
    if (memory.blocks[i].inUse) continue;
    freeToSystem(memory.blocks[i].block);
    forget(memory, i);
  }
}
