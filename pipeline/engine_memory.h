// The memory side of the engine running on a thread: the page-aligned
// blocks a library context keeps from call to call, the bytes it may hold,
// and whether a block could not be had during the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

/// One page-aligned block an engine took: in use by the run, or kept for
/// the next request it can serve.
struct KeptBlock {
  uint8_t* block;   ///< the usable area, from the allocator of page_aligned.h
  size_t capacity;  ///< usable bytes: the largest request it can serve again
  bool inUse;       ///< handed out and not yet given back
};

/// What an engine's runs take from the heap, installed on the calling
/// thread for the length of each run (EngineMemoryInUse). Value-initialised
/// it keeps nothing, has no limit besides the heap's and tracks nothing:
/// its blocks come from the system and go back to it, as in the programs.
struct EngineMemory {
  /// Every block taken and not yet freed for good: the table stages hold a
  /// dozen, the detector's walk memory up to hundreds for a large block,
  /// zstd's context a few.
  std::vector<KeptBlock> blocks;
  bool keeps;        ///< blocks given back are kept for the next request (a library context), not freed
  bool exhausted;    ///< a table buffer could not grow during the run: memory, not damage
  uint64_t limit;    ///< 0, or the most bytes of blocks held at once; more is refused as the heap would refuse it
  uint64_t held;     ///< bytes of the blocks tracked now, in use or kept
};

/// The engine memory installed on this thread, or null outside every run.
EngineMemory* runningEngineMemory();

/// Installs memory on the calling thread for its lifetime, the one it
/// replaces restored afterwards; clears memory's exhaustion.
struct EngineMemoryInUse {
  EngineMemory* previous;  ///< what was installed before
  explicit EngineMemoryInUse(EngineMemory* memory);
  ~EngineMemoryInUse();
  EngineMemoryInUse(const EngineMemoryInUse&) = delete;
  EngineMemoryInUse& operator=(const EngineMemoryInUse&) = delete;
};

/// Frees every kept block of memory; blocks still in use are left to their
/// owners. After it memory holds no block of its own.
void freeKeptBlocks(EngineMemory& memory);

// ---- Between the engine and the allocator of page_aligned.h ------------------

/// A block of at least n bytes for a run of memory's engine: a kept one
/// when one serves, else a fresh one, tracked; null when the heap or
/// memory's limit refuses it.
uint8_t* takeBlock(EngineMemory& memory, size_t n, size_t filled);

/// Takes p back if memory tracks it: kept when memory keeps, else freed.
/// False for a block memory never handed out.
bool giveBackBlock(EngineMemory& memory, uint8_t* p);

/// The allocator's own steps, with no engine in between.
uint8_t* allocateFromSystem(size_t n, size_t filled);
void freeToSystem(uint8_t* p);
