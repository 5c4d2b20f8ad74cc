// What the walks of one block remember across its windows, and the memory
// it lives in: made once with the encoder's state, reset for every block,
// and grown only through GrowBuffer, so that detection allocates nothing
// per block and runs out of memory the way every table buffer does.
//
// The extensions give exactly the results of walking every step afresh,
// which crafted blocks can make quadratic: a plain walk can go back to base,
// or forward to the block end, from every window. These facts make parts of
// a walk reusable, whatever base is, as long as it never decreases, as it
// does not within a block:
//
// 1. The first run of a backward walk (from the candidate down to its first
//    reversal) only needs, besides where it reverses, whether it saw a small
//    step and the tail at the reversal. A later walk of the same stride,
//    alignment and direction that reaches the earlier walk's first step
//    takes those over: the tail is the earlier one if that run had a small
//    step, else the sum of both. Base only cuts a run short: a walk finds a
//    reversal at v only while v - stride >= base, and finds none below.
// 2. After a reversal the rest of a backward walk depends only on where it
//    reversed and whether a weak run is being tolerated (its state), and on
//    base. Every run it accepts ends at a reversal after which the walk goes
//    on alike from any state that got there, so the runs a state can still
//    accept are the accepted runs of one chain, of which a growing base cuts
//    away the lowest. The accepted runs of the latest chain of each stride
//    and alignment are kept in order (an accept log), and a state remembers
//    which of them is the first after it: the walk's start is the lowest
//    one that base has not cut away.
// 3. A forward walk depends only on its start and stride, never on base:
//    the last one of each stride, alignment and direction is remembered
//    whole, since the walks from one window after another tend to begin at
//    the same start.
// 4. A forward first run that reaches the block end without reversing does
//    so from every later record of its alignment going the same way; the
//    candidate then fails (no end recorded).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>  // std::memcpy

#include "filters/table/detect/fields.h"
#include "filters/table/grow_buffer.h"

namespace tableDetect {

/// The first run of a backward walk, as far as its result needs it. Its
/// positions and counts lie within a block, below 2^31: in 32 bits, the
/// remembered runs and forward walks of a block fit a first-level cache
/// better, which every candidate's walks read.
struct FirstRun {
  int32_t from;      ///< position of its first step; -1 while empty
  int32_t reversal;  ///< position of the reversing step; -1 when the run reached base
  bool sawSmall;     ///< whether a small step occurred in it
  int32_t tail;      ///< tail at the reversal
  int32_t walked;    ///< bytes the latest walk of it stepped over; it knew the rest
};

/// A run that a backward walk accepted.
struct AcceptedRun {
  int32_t reversal;  ///< position of the reversing step that ended it
  int32_t start;     ///< table start it gave
};

/// The accepted runs of the latest backward chain of one stride and
/// alignment, lowest first: each the first one accepted after the reversal
/// of the one above it.
struct AcceptLog {
  GrowBuffer runs;   ///< AcceptedRun entries, lowest first; no storage until a walk first needs the log
  size_t reachable;  ///< the runs below this index end below base + stride, out of any walk's reach
};

/// The remembered rest of a backward walk after a reversal; all zero when empty.
struct BackwardOutcome {
  uint64_t key;     ///< (position, stride, tolerated) packed; 0 when empty
  int32_t next;     ///< index in the accept log of the first run accepted after the state; -1 for none
  AcceptedRun run;  ///< that run, to tell whether the log still holds it there
};

/// A reversal state a backward walk passed without finding it remembered.
struct PassedState {
  int64_t reversal;  ///< position of the reversing step
  bool tolerated;    ///< whether a weak run was being tolerated after it
  int64_t accepted;  ///< runs the walk had listed as accepted when it got there
};

/// Where the backward walk starts the table.
struct TableStart {
  int64_t start;   ///< first record of the table
  int64_t walked;  ///< records the walk stepped over; the parts it knew are not counted
};

/// Where the forward walk ends the table.
struct TableEnd {
  int64_t end;       ///< exclusive end of the table; the start when no run was recorded
  int64_t bigSteps;  ///< equal and big steps counted up to that end
  int64_t walked;    ///< records the walk stepped over; none when it knew the result
};

/// A forward walk and where it ended the table.
struct ForwardResult {
  int32_t start;     ///< where it began; -1 while empty
  int32_t end;       ///< the table end it found
  int32_t bigSteps;  ///< and the equal and big steps up to there
};

/// Capacity of an accept log's first storage: a page, as most logs that are
/// used at all hold a few runs.
constexpr uint32_t acceptLogInitialCapacity = 4096;

// ---- Entries of a GrowBuffer -----------------------------------------------
//
// The walk memory's lists are GrowBuffers of trivially copyable entries,
// pos marking the end of the last one.

/// The entries of buffer as an array.
template <class Entry>
inline Entry* entries(const GrowBuffer& buffer) {
  return reinterpret_cast<Entry*>(buffer.storage);
}

/// How many entries buffer holds.
template <class Entry>
inline size_t entryCount(const GrowBuffer& buffer) {
  return size_t(buffer.pos - buffer.storage) / sizeof(Entry);
}

/// Appends entry, growing the buffer as every table buffer grows.
template <class Entry>
inline void appendEntry(GrowBuffer& buffer, const Entry& entry) {
  if (size_t(buffer.storageEnd - buffer.pos) < sizeof entry) reserve(buffer, sizeof entry);
  std::memcpy(buffer.pos, &entry, sizeof entry);
  buffer.pos += sizeof entry;
}

/// Keeps the first count entries of buffer.
template <class Entry>
inline void truncateEntries(GrowBuffer& buffer, size_t count) {
  buffer.pos = buffer.storage + count * sizeof(Entry);
}

}  // namespace tableDetect

/// Everything the walks remember across the windows of one block. Plain
/// arrays but for the lists that grow, which are GrowBuffers.
struct WalkMemo {
  /// Latest backward first run per (stride, alignment, direction).
  tableDetect::FirstRun backwardRuns[2 * tableDetect::strideAlignmentPairs];
  /// Latest forward walk per (stride, alignment, direction).
  tableDetect::ForwardResult lastForward[2 * tableDetect::strideAlignmentPairs];
  /// Per (stride, alignment, direction): the lowest start whose forward
  /// first run reached the block end; -1 if none.
  int32_t endlessFrom[2 * tableDetect::strideAlignmentPairs];
  /// Rest of a backward walk per reversal state, a direct-mapped table in
  /// which a slot lost to another state only costs a walk.
  tableDetect::BackwardOutcome outcomes[tableDetect::outcomeCapacity];
  bool outcomesUsed;  ///< whether any slot of outcomes was stored since the last reset
  /// Per (stride, alignment); a log's runs are only valid while logsUsed.
  tableDetect::AcceptLog acceptLogs[tableDetect::strideAlignmentPairs];
  bool logsUsed;  ///< whether any accept log was written since the last reset
  GrowBuffer passed;               ///< PassedState scratch list of one backward walk
  /// AcceptedRun scratch list of the runs one backward walk accepted after
  /// its first passed state.
  GrowBuffer accepted;
};

namespace tableDetect {

/// Empties memo for a new block, keeping every buffer's storage.
void resetWalkMemo(WalkMemo& memo);

}  // namespace tableDetect
