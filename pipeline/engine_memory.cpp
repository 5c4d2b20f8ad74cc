// The blocks an engine keeps between its runs, and the thread's record of
// which engine is running.
#include "pipeline/engine_memory.h"

#include "pipeline/page_aligned.h"

namespace {
/// The engine whose run is on this thread: a thread runs one at a time, so
/// the memory of each run is its engine's alone.
thread_local EngineMemory* installed = nullptr;

/// Whether memory tracks its blocks at all: it keeps them or limits them.
bool tracks(const EngineMemory& memory) { return memory.keeps || memory.limit != 0; }

/// The index of p among memory's blocks, or their count. The latest blocks
/// are freed first, and lie last.
size_t find(const EngineMemory& memory, const uint8_t* p) {
  for (size_t i = memory.blocks.size(); i-- > 0;)
    if (memory.blocks[i].block == p) return i;
  return memory.blocks.size();
}

/// Forgets entry i, the last entry taking its place.
void forget(EngineMemory& memory, size_t i) {
  memory.held -= memory.blocks[i].capacity;
  memory.blocks[i] = memory.blocks.back();
  memory.blocks.pop_back();
}
}  // namespace

EngineMemory* runningEngineMemory() { return installed; }

EngineMemoryInUse::EngineMemoryInUse(EngineMemory* memory) : previous(installed) {
  memory->exhausted = false;
  installed = memory;
}

EngineMemoryInUse::~EngineMemoryInUse() { installed = previous; }

uint8_t* takeBlock(EngineMemory& memory, size_t n, size_t filled) {
  if (!tracks(memory)) return allocateFromSystem(n, filled);
  // The smallest kept block that serves n: the largest ones stay for the
  // largest requests.
  const size_t count = memory.blocks.size();
  size_t best = count;
  for (size_t i = 0; i < count; ++i) {
    const KeptBlock& kept = memory.blocks[i];
    if (!kept.inUse && kept.capacity >= n && (best == count || kept.capacity < memory.blocks[best].capacity))
      best = i;
  }
  if (best < count) {
    memory.blocks[best].inUse = true;
    return memory.blocks[best].block;
  }
  // Kept blocks of at least half this request, all too small for it, were
  // most likely the same buffer's at an earlier, smaller call: they go, so
  // that what the engine holds follows its largest calls rather than adding
  // up their sizes. Much smaller ones serve other buffers and stay.
  for (size_t i = memory.blocks.size(); i-- > 0;) {
    if (memory.blocks[i].inUse || memory.blocks[i].capacity < n / 2) continue;
    freeToSystem(memory.blocks[i].block);
    forget(memory, i);
  }
  if (memory.limit != 0 && memory.held + n > memory.limit) return nullptr;  // refused as the heap would refuse it
  uint8_t* block = allocateFromSystem(n, filled);
  if (block == nullptr) return nullptr;
  try {
    memory.blocks.push_back(KeptBlock{block, n, true});
  } catch (...) {
    return block;  // untracked: freed as usual when given back
  }
  memory.held += n;
  return block;
}

bool giveBackBlock(EngineMemory& memory, uint8_t* p) {
  const size_t i = find(memory, p);
  if (i == memory.blocks.size()) return false;
  if (memory.keeps) {
    memory.blocks[i].inUse = false;
  } else {
    freeToSystem(p);
    forget(memory, i);
  }
  return true;
}

void freeKeptBlocks(EngineMemory& memory) {
  for (size_t i = memory.blocks.size(); i-- > 0;) {
    if (memory.blocks[i].inUse) continue;
    freeToSystem(memory.blocks[i].block);
    forget(memory, i);
  }
}
