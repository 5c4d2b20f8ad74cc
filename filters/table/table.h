// Table delta filter: finds runs of fixed-size records in a block, stores the
// slowly changing columns as differences from the previous record and groups
// them after the unchanged ones; the inverse, and the two stages that carry
// blocks in the table block format.
#pragma once
#include <cstdint>

#include "pipeline/stage.h"

// ---- GrowBuffer ------------------------------------------------------------

/// Growable page-aligned byte buffer that doubles when it overflows.
struct GrowBuffer {
  uint8_t* pos;         ///< next byte to append (encoder) or next entry to read (decoder)
  uint8_t* mark;        ///< second position, rebased and reset together with pos; kept for the record layout, nothing here sets it
  uint8_t* storage;     ///< first byte of the storage block, 4096-byte aligned
  uint8_t* storageEnd;  ///< exclusive end of the storage block
};

/// Capacity every GrowBuffer starts with.
constexpr uint32_t growBufferInitialCapacity = 65536;

/// Gives the buffer a fresh block of growBufferInitialCapacity bytes; ends
/// the process with status 1 when the heap is exhausted.
void createGrowBuffer(GrowBuffer& buffer);

/// Makes room for n bytes at pos, moving the contents to a block of at least
/// twice the capacity when needed; ends the process with status 1 when the
/// heap is exhausted.
void reserve(GrowBuffer& buffer, uint32_t n);

/// Appends v as 4 bytes, least significant first.
void appendU32(GrowBuffer& buffer, uint32_t v);

/// max(pos, mark) - storage.
uint32_t size(const GrowBuffer& buffer);

/// Rewinds pos and mark to storage; the capacity stays.
void reset(GrowBuffer& buffer);

/// Frees a buffer's block, if it has one, and leaves the buffer empty.
void releaseGrowBuffer(GrowBuffer& buffer);

// ---- Kernels ---------------------------------------------------------------

/// One table as the side streams describe it.
struct TableDescriptor {
  uint32_t offset;      ///< start minus the end of the previous table of the block (or the block start)
  uint32_t columnMask;  ///< bit k marks the stride k; bit c < k set for an unchanged (plain) column
  uint32_t count;       ///< number of records
};

/// Largest record size a table can have.
constexpr uint32_t maxStride = 30;

/// Finds the tables of block[0, len) (len >= 1), rewrites each in place and
/// appends its offset, columnMask and count to the three descriptor buffers.
/// scratch is temporary space. Reports no failure: a buffer growth, or the
/// table of remembered walks, that finds the heap exhausted ends the process
/// with status 1.
void detectTables(uint8_t* block, int32_t len, GrowBuffer& offsets, GrowBuffer& masks,
                  GrowBuffer& counts, GrowBuffer& scratch);

/// Rewrites the n records of stride k (1..maxStride) at table, as detectTables
/// does with each table it accepts, and returns the columnMask: columns that
/// change between at least a quarter of the record pairs (all columns for
/// strides 2, 4 and 8) become differences from the previous record, and the
/// unchanged columns move in front of them. scratch is temporary space.
uint32_t transformTable(uint8_t* table, uint32_t k, uint32_t n, GrowBuffer& scratch);

/// Undoes detectTables on block[0, len) given t descriptors read from the pos
/// of the three side-stream buffers (each advances by 4 per descriptor).
/// Returns false, leaving the block partly restored, at the first descriptor
/// that does not fit the block: a negative offset, a table reaching past len,
/// or a stride above maxStride. Reads and writes stay inside block[0, len).
bool restoreTables(uint8_t* block, uint32_t len, uint32_t t, GrowBuffer& offsets,
                   GrowBuffer& masks, GrowBuffer& counts, GrowBuffer& scratch);

// ---- Stages ----------------------------------------------------------------

/// Stage-specific part shared by TableEncoder and TableDecoder.
struct TableFilterState {
  uint32_t blockSize;      ///< encoder: bytes per block; decoder: the original's size, bounding every block
  GrowBuffer offsets;      ///< offset side stream of the current block
  GrowBuffer masks;        ///< columnMask side stream of the current block
  GrowBuffer counts;       ///< count side stream of the current block
  GrowBuffer scratch;      ///< temporary copy of one table
  GrowBuffer blockBuffer;  ///< decoder: the current block; unused by the encoder
  uint8_t* workBuffer;     ///< encoder: fixed buffer for the current block; null in the decoder
};

/// Gives offsets, masks, counts and scratch, the buffers both table stages
/// hold, a fresh block each; ends the process with status 1 when the heap
/// is exhausted.
void createTableBuffers(TableFilterState& state);

/// Frees what createTableBuffers gave, leaving null pointers behind.
void releaseTableBuffers(TableFilterState& state);

/// Cuts its input into blocks of blockSize bytes (at most maxBlockLength) and
/// writes each as a table block: length, transformed bytes, side-stream
/// length, offsets, column masks, counts.
struct TableEncoder : Stage {
  TableFilterState state;  ///< block and side-stream buffers
  void body();
};

/// Reads table blocks and writes back the bytes the encoder was given. Yields
/// Failed on a damaged stream: a block cut short after its length field, a
/// length out of range or a descriptor that does not fit its block.
struct TableDecoder : Stage {
  TableFilterState state;  ///< block and side-stream buffers
  void body();
};

/// Longest block a table block can hold; the length fields are 32-bit and
/// detectTables counts positions in a signed 32-bit number.
constexpr uint32_t maxBlockLength = 0x7FFFFFFF;

/// initStage, then a workBuffer for min(blockSize, maxBlockLength) bytes, the
/// three descriptor buffers and scratch. Returns false, with workBuffer and every
/// buffer null, when the workBuffer cannot be allocated.
bool initTableEncoder(TableEncoder* stage, uint32_t blockSize);

/// initStage, then the five buffers. size is the original's size: no valid
/// block is longer, so a longer one fails the stage and one within it is
/// reserved whole at once. Always returns true.
bool initTableDecoder(TableDecoder* stage, uint32_t size);

/// Frees the encoder's workBuffer, its three descriptor buffers and scratch, and leaves
/// their pointers null, so that a later run in the same process leaks
/// nothing. Harmless after a failed initTableEncoder and after an earlier
/// release. The stage must not be resumed again before the next init.
void releaseTableEncoder(TableEncoder* stage);

/// Frees the decoder's five buffers, as releaseTableEncoder does.
void releaseTableDecoder(TableDecoder* stage);

/// Inside the decoder body only: the next input byte, waiting for input as
/// needed; 0xFF, consuming nothing, once the input has ended.
uint8_t readByte(TableDecoder* stage);

/// Inside the decoder body only: four readByte results, least significant first.
uint32_t readU32(TableDecoder* stage);
