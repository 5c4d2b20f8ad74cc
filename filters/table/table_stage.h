// The table filter's two pipeline stages: the encoder cuts its input into
// blocks and writes each in the table block format, the decoder reads them
// back; both call the kernels of table.h.
#pragma once
#include <cstdint>

#include "filters/table/table.h"
#include "pipeline/stage.h"

/// Stage-specific part shared by TableEncoder and TableDecoder.
struct TableFilterState {
  uint32_t blockSize;        ///< encoder: bytes per block; decoder: the original's size, bounding every block
  TableSideStreams streams;  ///< the current block's side streams and the table copy
  GrowBuffer blockBuffer;    ///< decoder: the current block; unused by the encoder
  uint8_t* workBuffer;       ///< encoder: fixed buffer for the current block; null in the decoder
  WalkMemo* walkMemo;        ///< encoder: the detector's walk memory; null in the decoder
};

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
  /// Set when the stream did not end where a block would begin: inside a
  /// length field, or at one of all ones. The stage still ends with Done,
  /// after the blocks before; whoever needs a whole stream asks this.
  bool strayTail;
  /// Whether the blocks restored in place are lent a large page at a time,
  /// each stretch given back once read (lendReleasing), or lent whole. The
  /// last decoder's reader takes its stream in windows of any size; a table
  /// decoder after this one needs a block whole to restore it where it lies.
  bool lendsInStretches;
  void body();
};

/// Longest block a table block can hold; the length fields are 32-bit and
/// detectTables counts positions in a signed 32-bit number.
constexpr uint32_t maxBlockLength = 0x7FFFFFFF;

/// initStage, then a workBuffer for min(blockSize, maxBlockLength) bytes, the
/// walk memory, the three descriptor buffers and scratch. Returns false, with
/// workBuffer, walkMemo and every buffer null, when the workBuffer or the walk
/// memory cannot be allocated. With keptMemo the walk memory the last
/// release kept (keepMemo), if any, serves again instead of a new one: it
/// is a hundred KB that a new one would clear and its lists' first blocks.
bool initTableEncoder(TableEncoder* stage, uint32_t blockSize, bool keptMemo = false);

/// initStage, then the five buffers. size is the original's size: no valid
/// block is longer, so a longer one fails the stage and one within it is
/// reserved whole at once. Blocks are lent whole. Always returns true.
bool initTableDecoder(TableDecoder* stage, uint32_t size);

/// Frees the encoder's workBuffer, walk memory, three descriptor buffers and scratch, and leaves
/// their pointers null, so that a later run in the same process leaks
/// nothing. Harmless after a failed initTableEncoder and after an earlier
/// release. keepMemo keeps the walk memory for the next init that reuses
/// it. The stage must not be resumed again before the next init.
void releaseTableEncoder(TableEncoder* stage, bool keepMemo = false);

/// Frees the decoder's five buffers, as releaseTableEncoder does.
void releaseTableDecoder(TableDecoder* stage);

/// Inside the decoder body only: the next input byte, waiting for input as
/// needed; 0xFF, consuming nothing, once the input has ended.
uint8_t readByte(TableDecoder* stage);

/// Inside the decoder body only: four readByte results, least significant first.
uint32_t readU32(TableDecoder* stage);
