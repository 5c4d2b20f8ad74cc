// The backward walk in rows of steps, written once for the vector scan
// paths: RowRuns keeps the walk's place in a row of records and counts the
// runs through it, row after row; each path gives only how a row is read
// (BackwardRows), in its own scan file. Every function here is inlined into
// the path's extendBackward, which is compiled for its instructions, and
// hands vectors to the path's functions by reference only, as a vector is
// passed by value only between functions compiled for it.
#pragma once
#include <bit>  // std::countr_zero, std::popcount
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "filters/table/detect/walks.h"

namespace tableDetect {

/// What a vector path gives the backward walk in rows: how many records a
/// row holds; a start from the stride and base; the row whose record 0 is
/// at a top, read below the record whose field is given (readBelow) or
/// below the row held (readNext), records before the block start left
/// unread, as they lie out of reach; of the row held, the steps into its
/// records (lane i: the record i records below the top, each step from the
/// record above it), the lanes out of reach, below base + stride, and the
/// lanes at a position.
template <class Rows>
concept BackwardRows = requires(Rows rows, const Rows& held, const uint8_t* block, int64_t position, int32_t field) {
  { Rows::records } -> std::convertible_to<int>;
  rows.begin(position, position);
  rows.readBelow(block, position, field);
  rows.readNext(block, position);
  { held.masks } -> std::convertible_to<StepMasks>;
  { held.outOfReach } -> std::convertible_to<uint32_t>;
  { held.lanesAt(position, position) } -> std::same_as<uint32_t>;
};

/// Backward runs (BackwardRuns) in Rows' rows of steps, going down from the
/// candidate. Backward runs are short, so one row serves the first run and
/// the runs after it until they leave it.
template <BackwardRows Rows>
struct RowRuns {
  /// Records per row.
  static constexpr int records = Rows::records;
  static_assert(records == 16, "a row's lanes are the low 16 bits of its masks");
  const uint8_t* block;  ///< the block walked
  int64_t stride;        ///< the candidate's stride
  int64_t base;          ///< where the walk stops
  Rows row;              ///< the row walked, as the path reads a row of the stride
  int64_t top;           ///< position of the row's record 0
  int lane;              ///< lane of the walk's position
  int64_t lanePosition;  ///< where record lane lies

  /// The first row, from the record below the candidate at p.
  [[gnu::always_inline]] void begin(const uint8_t* walked, int64_t p, int64_t walkStride, int64_t walkBase) {
    block = walked;
    stride = walkStride;
    base = walkBase;
    row.begin(stride, base);
    moveTo(p - stride);
    row.readBelow(block, top, w16(block, p));
  }

  /// Puts the walk at record 0 of the row whose top is rowTop, before it
  /// is read.
  [[gnu::always_inline]] void moveTo(int64_t rowTop) {
    top = rowTop;
    lane = 0;
    lanePosition = top;
  }

  /// Moves the walk to the reversal at position, in this row or a new one.
  [[gnu::always_inline]] void seek(int64_t position) {
    if (position == lanePosition) return;  // where the run before it ended in this row
    const int64_t below = recordsIn(top - position, stride);
    if (position <= top && below < records) {
      lane = int(below);
      lanePosition = position;
    } else {
      moveTo(position);
      row.readBelow(block, top, w16(block, position + stride));
    }
  }

  /// Counts the steps going dir from lane after on into small and tail, row
  /// after row, up to the first that reverses, lies out of reach or, when
  /// Joins, lies at join; the walk's lane is then that step's.
  template <bool Joins>
  [[gnu::always_inline]] void walkToStop(int32_t dir, int after, int64_t join, int& small, int64_t& tail) {
    for (;;) {
      const uint32_t ahead = (uint32_t(0xFFFF) << after) & 0xFFFF;
      const uint32_t continuing = dir > 0 ? row.masks.rising : row.masks.falling;
      uint32_t stops = row.outOfReach | (dir > 0 ? row.masks.falling : row.masks.rising);
      if constexpr (Joins) stops |= row.lanesAt(join, top);
      stops &= ahead;
      const uint32_t run = (stops ? (stops & -stops) - 1 : 0xFFFF) & ahead;
      countMoves(row.masks, continuing, run, small, tail);
      // Counted inline: with any call in this loop (an out-of-line function,
      // a thread_local's initialisation check), gcc 12 at -O1 and above
      // compiles the AVX-512 walk to results that depend on the stack's
      // alignment and contents, which RememberedWalks shows; -O0 and clang
      // do not.
      if constexpr (countingWalks) walkCounters.backwardSteps += uint64_t(std::popcount(run));
      if (stops) {
        lane = std::countr_zero(stops);
        lanePosition = top - lane * stride;
        return;
      }
      moveTo(top - records * stride);
      row.readNext(block, top);
      after = 0;
    }
  }

  /// walkFirstRun in rows: each row's steps up to the first reversal, the
  /// known part of the run or base counted at once.
  [[gnu::always_inline]] FirstRun firstRun(int64_t from, int32_t dir, size_t pair, WalkMemo& memo) {
    FirstRun& known = memo.backwardRuns[2 * pair + (dir > 0)];
    const int64_t joinAt = known.from <= from ? known.from : -1;  // never a position in reach when -1
    int small = 0;
    int64_t tail = 0;
    walkToStop<true>(dir, lane, joinAt, small, tail);
    int64_t reversal = -1;
    int64_t position;
    if (row.outOfReach & (uint32_t(1) << lane)) {
      position = top - (lane - 1) * stride;  // the last record examined
    } else if (lanePosition == joinAt) {
      position = joinAt;
      reversal = joinKnownRun(known, stride, base, small, tail);
    } else {
      countBackwardStep();
      position = lanePosition;
      reversal = position;
    }
    known = FirstRun{int32_t(from), int32_t(reversal), small != 0, int32_t(tail), int32_t(from - position)};
    return known;
  }

  /// walkRun in rows: the run from the reversal at position counted up to
  /// its own reversal or base a row at a time.
  [[gnu::always_inline]] bool run(int64_t& position, int& small, int64_t& tail) {
    seek(position);
    // The run goes the way of the step below the reversal, which is in the
    // masks unless the reversal is the row's last record.
    const int32_t runDirection = lane + 1 < records ? (row.masks.falling >> (lane + 1) & 1 ? -1 : 1)
                                                    : direction(w16(block, position - stride), w16(block, position));
    const uint32_t opening = uint32_t(1) << lane;
    if ((runDirection > 0 ? row.masks.rising : row.masks.falling) & opening) {
      if (row.masks.small & opening) {
        ++small;
        tail = 1;
      } else {
        ++tail;
      }
    }
    walkToStop<false>(runDirection, lane + 1, -1, small, tail);
    if (row.outOfReach & (uint32_t(1) << lane)) {
      position = top - (lane - 1) * stride;  // reached base at the last record examined
      return false;
    }
    countBackwardStep();
    position = lanePosition;
    return true;
  }
};

}  // namespace tableDetect
