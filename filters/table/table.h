// Table delta filter's kernels and their contract: finds runs of fixed-size
// records in a block, stores the slowly changing columns as differences from
// the previous record and groups them after the unchanged ones, and the
// inverse. The stages that carry blocks in the table block format are in
// table_stage.h.
#pragma once
#include <cstdint>

#include "filters/table/grow_buffer.h"

// ---- Kernels ---------------------------------------------------------------

/// One table as the side streams describe it.
struct TableDescriptor {
  uint32_t offset;      ///< start minus the end of the previous table of the block (or the block start)
  uint32_t columnMask;  ///< bit k marks the stride k; bit c < k set for an unchanged (plain) column
  uint32_t count;       ///< number of records
};

/// Largest record size a table can have.
constexpr uint32_t maxStride = 30;

/// Fewest bytes a table the detector accepts can span, so that a block of n
/// bytes carries at most n / smallestTableBytes descriptors: what bounds the
/// filtered stream's growth.
constexpr uint32_t smallestTableBytes = 31;

/// What the detector remembers of one block's walks (detect/walk_memo.h),
/// made once and handed to every detectTables call.
struct WalkMemo;

/// A walk memory, empty, or null when the heap is exhausted.
WalkMemo* createWalkMemo();

/// Frees a walk memory and all it grew; harmless on null.
void releaseWalkMemo(WalkMemo* memo);

/// Finds the tables of block[0, len) (len >= 1), rewrites each in place and
/// appends its offset, columnMask and count to the three side streams;
/// memo and streams.scratch are temporary space, kept from block to block.
/// Allocates nothing unless a buffer must grow and reports no failure: a
/// growth that finds the heap exhausted ends the process with status 1, as
/// every table buffer's does.
void detectTables(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams);

/// Rewrites the count records of stride (1..maxStride) bytes at table, as
/// detectTables does with each table it accepts, and returns the columnMask:
/// columns that change between at least a quarter of the record pairs (all
/// columns for strides 2, 4 and 8) become differences from the previous
/// record, and the unchanged columns move in front of them. scratch is
/// temporary space.
uint32_t transformTable(uint8_t* table, uint32_t stride, uint32_t count, GrowBuffer& scratch);

/// Undoes detectTables on block[0, len) given t descriptors read from the pos
/// of the three side streams (each advances by 4 per descriptor); scratch is
/// temporary space.
/// Returns false, leaving the block partly restored, at the first descriptor
/// that does not fit the block: a negative offset, a table reaching past len,
/// or a stride above maxStride. Reads and writes stay inside block[0, len).
bool restoreTables(uint8_t* block, uint32_t len, uint32_t t, TableSideStreams& streams);
