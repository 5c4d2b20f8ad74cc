// GrowBuffer, the growable buffers of the table filter, and the side
// streams every table kernel and both table stages hold.
#pragma once
#include <cstdint>

/// Growable page-aligned byte buffer that doubles when it overflows.
struct GrowBuffer {
  uint8_t* pos;         ///< next byte to append (encoder) or next entry to read (decoder)
  uint8_t* mark;        ///< second position, rebased and reset together with pos; kept for the record layout, nothing here sets it
  uint8_t* storage;     ///< first byte of the storage block, 4096-byte aligned
  uint8_t* storageEnd;  ///< exclusive end of the storage block
};

/// Capacity every GrowBuffer starts with.
constexpr uint32_t growBufferInitialCapacity = 65536;

/// Gives the buffer a fresh block of capacity bytes; false, with the buffer
/// left empty, when the heap is exhausted.
bool createGrowBuffer(GrowBuffer& buffer, uint32_t capacity = growBufferInitialCapacity);

/// Makes room for n bytes at pos, moving the contents to a block of at least
/// twice the capacity when needed. When the heap is exhausted it does not
/// return: see failForLackOfMemory.
void reserve(GrowBuffer& buffer, uint32_t n);

/// The table filter ran out of memory inside a stage's body: the running
/// stage fails for good, and memoryExhausted tells the run why, through the
/// running engine's memory (engine_memory.h). Outside every body (a kernel
/// called on its own) the process ends with status 1.
[[noreturn]] void failForLackOfMemory();

/// Whether a table buffer of the engine running on this thread could not
/// grow since the last clearMemoryExhausted; false outside every engine.
bool memoryExhausted();

/// Forgets an earlier exhaustion of the running engine, at the start of a run.
void clearMemoryExhausted();

/// Appends v as 4 bytes, least significant first.
void appendU32(GrowBuffer& buffer, uint32_t v);

/// max(pos, mark) - storage.
uint32_t size(const GrowBuffer& buffer);

/// Rewinds pos and mark to storage; the capacity stays.
void reset(GrowBuffer& buffer);

/// Frees a buffer's block, if it has one, and leaves the buffer empty.
void releaseGrowBuffer(GrowBuffer& buffer);

/// The side streams of one block, and the space a table is copied to while
/// it is rewritten: what the table kernels take and both stages hold.
struct TableSideStreams {
  GrowBuffer offsets;  ///< offset side stream of the current block
  GrowBuffer masks;    ///< columnMask side stream of the current block
  GrowBuffer counts;   ///< count side stream of the current block
  GrowBuffer scratch;  ///< temporary copy of one table
};

/// Gives each of the four buffers a fresh block; false when the heap is
/// exhausted, with every buffer either holding a block or empty.
bool createSideStreams(TableSideStreams& streams);

/// Frees what createSideStreams gave, leaving null pointers behind.
void releaseSideStreams(TableSideStreams& streams);
