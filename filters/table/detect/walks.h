// The two extensions of a candidate, written once: the backward walk over
// plain runs or rows of steps (BackwardRuns), the forward walk over plain
// steps or rows of them (ForwardSteps), both consulting and filling the
// block's walk memory (walk_memo.h says what it may remember and why that
// is exact). A vector scan path gives the forward walk its rows and the
// backward walk the way it reads a row (row_runs.h); the scalar path walks
// a step at a time.
#pragma once
#include <bit>      // std::bit_width, std::countr_zero, std::popcount
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "filters/table/detect/fields.h"
#include "filters/table/detect/walk_memo.h"

namespace tableDetect {

// ---- Counters --------------------------------------------------------------

/// What the walks and the re-scans of one detectTables call did, counted
/// only where PACKTOOL_WALK_COUNTERS is defined (the tests), so that the
/// release detector pays nothing for them.
struct WalkCounters {
  uint64_t backwardSteps;   ///< fields examined by backward walks
  uint64_t forwardSteps;    ///< fields examined by forward walks
  uint64_t lookups;         ///< remembered outcomes looked up or stored
  uint64_t recordsCharged;  ///< records the walks stepped over, as the walk allowance counts them
  uint64_t rescannedBytes;  ///< bytes the scan went over again after restarting, as the re-scan allowance counts them
};

/// Whether this build counts what the walks do.
#ifdef PACKTOOL_WALK_COUNTERS
constexpr bool countingWalks = true;
#else
constexpr bool countingWalks = false;
#endif

/// Counts of the latest detectTables call (and of the extensions called on
/// their own since); zero in builds that do not count. A plain global, not
/// thread_local: a thread_local's access puts a call to its initialisation
/// into the row walk (row_runs.h), where gcc 12 gives wrong results.
extern WalkCounters walkCounters;

// ---- Walk allowance --------------------------------------------------------

/// Records per block byte the extensions may step over: the default, which
/// in counting builds tests may lower to see a block spend it.
#ifdef PACKTOOL_WALK_COUNTERS
extern int64_t walkRecordsPerByte;
#else
constexpr int64_t walkRecordsPerByte = defaultWalkRecordsPerByte;
#endif

// ---- Runs and steps --------------------------------------------------------

/// Counts a step that continues a run into small and tail.
inline void countStep(int32_t newer, int32_t delta, int& small, int64_t& tail) {
  if (isSmallStep(delta, newer)) {
    ++small;
    tail = 1;
  } else {
    ++tail;
  }
}

/// The tail after steps of a row that continue the run in progress, the
/// small ones in small and the big ones in big (bit i for record i): one
/// plus the big steps after the last small step, or without one the tail
/// before them plus all the big steps. Without a branch, as whether a row
/// has a small step is as random as the data (a branch on it measured 8 %
/// slower): shifted up one and down by the bit width of small in 64 bits,
/// big keeps exactly the steps after the last small one, or all of them
/// when there is none.
inline int64_t tailAfter(int64_t tail, uint32_t small, uint32_t big) {
  // The bit width taken of a number that is never 0, which needs no test
  // for 0 before the bit scan.
  const int width = std::bit_width(uint64_t(small) << 1 | 1) - 1;
  const int after = std::popcount((uint64_t(big) << 1) >> width);
  return (small != 0 ? 1 : tail) + after;
}

/// countStep for a step that may also be equal (delta 0, counted nowhere),
/// without branches: which kind of step comes next is as random as the data.
inline void countMove(int32_t newer, int32_t delta, int& small, int64_t& tail) {
  const int moving = int(delta != 0);
  const int smallStep = moving & int(isSmallStep(delta, newer));
  small += smallStep;
  tail = smallStep ? 1 : tail + moving;
}

inline void countBackwardStep() {
  if constexpr (countingWalks) ++walkCounters.backwardSteps;
}

/// Where a first run that reached the first step of the known one
/// reverses, its small steps and tail taken over from it: base cuts the
/// known run before its reversal unless a walk would still examine that
/// step (fact 1).
inline int64_t joinKnownRun(const FirstRun& known, int64_t stride, int64_t base, int& small, int64_t& tail) {
  tail = known.sawSmall ? known.tail : tail + known.tail;
  small += known.sawSmall;
  return known.reversal - stride >= base ? known.reversal : -1;
}

/// The first run of a backward walk from its first step at from, going
/// dir, down to its reversal or base (fact 1); pair is the index of the
/// stride and alignment. Inlined into each plain backward walk, which
/// measured slower calling it.
[[gnu::always_inline]] inline FirstRun walkFirstRun(const uint8_t* block, int64_t from, int32_t dir, int64_t stride,
                                                    size_t pair, int64_t base, WalkMemo& memo) {
  FirstRun& known = memo.backwardRuns[2 * pair + (dir > 0)];
  const int64_t joinAt = known.from <= from ? known.from : -1;  // never a position walked when -1
  int64_t reversal = -1;
  int small = 0;
  int64_t tail = 0;
  int64_t position = from;
  for (;; position -= stride) {
    if (position == joinAt) {  // the rest of the run is known
      reversal = joinKnownRun(known, stride, base, small, tail);
      break;
    }
    countBackwardStep();
    const int32_t field = w16(block, position);
    const int32_t delta = field - w16(block, position + stride);
    if (delta * dir < 0) {
      reversal = position;
      break;
    }
    countMove(field, delta, small, tail);
    if (position - 2 * stride < base) break;
  }
  known = FirstRun{int32_t(from), int32_t(reversal), small != 0, int32_t(tail), int32_t(from - position)};
  return known;
}

/// Walks the run that begins at the reversal at position down to its own
/// reversal, which it leaves in position, counting its small steps and its
/// tail; false when it reached base first. The reversing step opens the run
/// if it already goes the new way.
inline bool walkRun(const uint8_t* block, int64_t& position, int64_t stride, int64_t base, int& small,
                    int64_t& tail) {
  const int32_t field = w16(block, position);
  const int32_t delta = field - w16(block, position + stride);
  const int32_t runDirection = direction(w16(block, position - stride), field);
  if (delta * runDirection > 0) countStep(field, delta, small, tail);
  while (position - 2 * stride >= base) {
    position -= stride;
    countBackwardStep();
    const int32_t next = w16(block, position);
    const int32_t step = next - w16(block, position + stride);
    if (step * runDirection < 0) return true;
    countMove(next, step, small, tail);
  }
  return false;
}

/// The rest of a backward walk from the state (reversal, tolerated), reached
/// with start accepted so far, consulting and filling the remembered
/// outcomes at every reversal (fact 2). Kept apart from the walk's first
/// reversals, which most walks never get beyond.
TableStart walkRemembered(const uint8_t* block, int64_t reversal, bool tolerated, int64_t start, int64_t stride,
                          int64_t base, size_t pair, WalkMemo& memo);

// ---- Forward walk ----------------------------------------------------------

/// The walk forward from one record to the next, between steps.
struct ForwardWalk {
  int32_t runDirection;  ///< -1 or +1: which way the run in progress goes
  int small;             ///< small steps of the run in progress
  int64_t sum;           ///< equal and big steps up to the run in progress, and of it
  int64_t tail;          ///< records since the run's latest small step
  bool first;            ///< whether the run in progress is the walk's first
  bool tolerated;        ///< whether a weak run is being tolerated
};

/// Ends the run in progress at the reversal at position and starts the
/// next one, going nextDirection (the direction of the reversal's field and
/// the one after it); false when the walk stops there instead.
inline bool reverse(ForwardWalk& walk, int64_t position, int32_t nextDirection, int64_t stride, TableEnd* result) {
  if (walk.small > weakRunSmallSteps || walk.first) {
    result->end = position - walk.tail * stride;
    result->bigSteps = walk.sum;
    walk.tolerated = false;
  } else if (walk.tolerated) {
    return false;
  } else {
    walk.tolerated = true;
  }
  walk.runDirection = nextDirection;
  walk.small = 0;
  walk.tail = 0;
  walk.first = false;
  return true;
}

/// The kinds of the steps into records of a row, bit i for the one into
/// record i.
struct StepMasks {
  uint32_t rising;   ///< steps to a larger field
  uint32_t falling;  ///< steps to a smaller field
  uint32_t small;    ///< steps that are small (isSmallStep) if they continue their run
};

/// Counts the steps run of a row, each one that continues its run or is
/// equal, into small and tail at once, as countMove does one by one.
inline void countMoves(const StepMasks& masks, uint32_t continuing, uint32_t run, int& small, int64_t& tail) {
  const uint32_t smallSteps = continuing & masks.small & run;
  const uint32_t big = continuing & ~masks.small & run;
  small += std::popcount(smallSteps);
  tail = tailAfter(tail, smallSteps, big);
}

/// Walks the steps into the records records from position on, whose kinds
/// are masks, and returns false when the walk stops at a reversal among
/// them, leaving position there. Each run in them is counted at once, from
/// its steps' masks up to its reversal.
inline bool walkSteps(ForwardWalk& walk, const StepMasks& masks, int records, const uint8_t* block,
                      int64_t& position, int64_t stride, TableEnd* result) {
  const uint32_t all = uint32_t((uint64_t(1) << records) - 1);
  uint32_t counted = 0;  // steps already counted, the lowest ones
  for (;;) {
    const bool rising = walk.runDirection > 0;
    const uint32_t continuing = rising ? masks.rising : masks.falling;
    const uint32_t reversing = (rising ? masks.falling : masks.rising) & ~counted & all;
    const uint32_t run = (reversing ? (reversing & -reversing) - 1 : all) & ~counted;
    // The run's steps continue it or are equal: all but the small ones are
    // counted in sum.
    countMoves(masks, continuing, run, walk.small, walk.tail);
    walk.sum += std::popcount(run & ~(continuing & masks.small));
    if (!reversing) return true;
    const int at = std::countr_zero(reversing);
    const int64_t reversal = position + at * stride;
    // The step after the reversal, which sets the new run's direction, is
    // in the masks unless the reversal is the row's last record; reading it
    // there keeps the loads off the chain from one run to the next.
    const int32_t nextDirection = at + 1 < records ? (masks.falling >> (at + 1) & 1 ? -1 : 1)
                                                   : direction(w16(block, reversal + stride), w16(block, reversal));
    if (!reverse(walk, reversal, nextDirection, stride, result)) {
      position = reversal;
      return false;
    }
    // The reversing step opens the new run if it already goes the new way;
    // it is never equal, and the tail is 1 after it whether small or big.
    const uint32_t step = uint32_t(1) << at;
    const int opens = int(((walk.runDirection > 0 ? masks.rising : masks.falling) & step) != 0);
    const int smallStep = int((masks.small & step) != 0);
    walk.small += opens & smallStep;
    walk.sum += opens & (smallStep ^ 1);
    walk.tail = opens;
    counted = (step << 1) - 1;
  }
}

/// What the forward walk needs of the steps it walks: how many records a
/// row of them holds (0: none, a step at a time), a start from the stride
/// and the field before the first row, and the kinds of a row's steps from
/// a position on.
template <class Steps>
concept ForwardSteps = requires(Steps steps, const uint8_t* block, int64_t position, int32_t field) {
  { Steps::records } -> std::convertible_to<int>;
  steps.begin(position, field);
  { steps.row(block, position) } -> std::same_as<StepMasks>;
};

/// Steps taken one at a time: the plain forward walk.
struct PlainSteps {
  /// No rows of steps.
  static constexpr int records = 0;
  void begin(int64_t, int32_t) {}
  StepMasks row(const uint8_t*, int64_t) { return {}; }
};

/// The forward walk (fact 3, fact 4), with Steps' rows of steps while they
/// lie far enough inside the block, then a step at a time.
template <ForwardSteps Steps>
[[gnu::always_inline]] inline bool walkForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                                               TableEnd* result, WalkMemo& memo) {
  if (start + 2 * stride + 2 > len) return false;
  const int32_t firstDirection = direction(w16(block, start + stride), w16(block, start));
  *result = TableEnd{start, 0, 0};
  const size_t runSlot = 2 * pairIndex(stride, alignmentOf(start, stride)) + (firstDirection > 0);
  int32_t& endless = memo.endlessFrom[runSlot];
  if (endless >= 0 && start >= endless) return true;  // fact 4: runs to the end, records nothing
  ForwardResult& last = memo.lastForward[runSlot];
  if (last.start == start) {  // fact 3
    result->end = last.end;
    result->bigSteps = last.bigSteps;
    return true;
  }

  ForwardWalk walk{firstDirection, 0, 0, 0, true, false};
  int64_t position = start + stride;
  int32_t previousField = w16(block, start);  // the field one record before position
  bool going = true;
  if constexpr (Steps::records > 0) {
    // A row is walked whole when none of its steps ends the walk at the
    // bound: the last one passes it.
    Steps steps;
    steps.begin(stride, previousField);
    while (position + (Steps::records + 1) * stride + 2 <= len) {
      if (!walkSteps(walk, steps.row(block, position), Steps::records, block, position, stride, result)) {
        going = false;
        break;
      }
      position += Steps::records * stride;
    }
    previousField = w16(block, position - stride);
  }
  while (going) {
    const int32_t field = w16(block, position);
    const int32_t delta = field - previousField;
    // A reversal ends the run in progress. A step that already goes the new
    // way opens the new run; examining it again would pass the bound check,
    // which position has already passed.
    if (delta * walk.runDirection < 0 &&
        !reverse(walk, position, direction(w16(block, position + stride), field), stride, result))
      break;
    // Counted without branches, as which kind of step comes next is as
    // random as the data: an equal step adds to sum, a small one restarts
    // the tail, any other one that continues the run adds to both.
    const int continues = int(delta * walk.runDirection > 0);
    const int smallStep = continues & int(isSmallStep(delta, field));
    const int bigStep = continues & (smallStep ^ 1);
    walk.small += smallStep;
    walk.sum += int(delta == 0) | bigStep;
    walk.tail = smallStep ? 1 : walk.tail + bigStep;
    if (position + 2 * stride + 2 > len) break;
    position += stride;
    previousField = field;
  }
  result->walked = recordsIn(position - start, stride);
  if constexpr (countingWalks) walkCounters.forwardSteps += uint64_t(result->walked);
  if (walk.first) endless = int32_t(start);
  last = ForwardResult{int32_t(start), int32_t(result->end), int32_t(result->bigSteps)};
  return true;
}

// ---- Backward walk ---------------------------------------------------------

/// What the backward walk needs of the runs it walks: a start from the
/// block, the candidate, the stride and base; the first run from a position
/// going a direction, which the walk memory may know the rest of (fact 1);
/// and each later run from the reversal that began it down to its own
/// reversal, false when base comes first.
template <class Runs>
concept BackwardRuns = requires(Runs runs, const uint8_t* block, int64_t position, int64_t& reversal, int32_t dir,
                                size_t pair, WalkMemo& memo, int& small, int64_t& tail) {
  runs.begin(block, position, position, position);
  { runs.firstRun(position, dir, pair, memo) } -> std::same_as<FirstRun>;
  { runs.run(reversal, small, tail) } -> std::same_as<bool>;
};

/// Backward runs walked a step at a time: the plain backward walk.
struct PlainRuns {
  const uint8_t* block;  ///< the block walked
  int64_t stride;        ///< the candidate's stride
  int64_t base;          ///< where the walk stops

  void begin(const uint8_t* walked, int64_t, int64_t walkStride, int64_t walkBase) {
    block = walked;
    stride = walkStride;
    base = walkBase;
  }
  FirstRun firstRun(int64_t from, int32_t dir, size_t pair, WalkMemo& memo) {
    return walkFirstRun(block, from, dir, stride, pair, base, memo);
  }
  bool run(int64_t& position, int& small, int64_t& tail) { return walkRun(block, position, stride, base, small, tail); }
};

/// extendBackward with Runs' first run and the runs after it, up to the
/// reversals after which the walk consults the remembered outcomes.
template <BackwardRuns Runs>
[[gnu::always_inline]] inline TableStart walkBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                                                      WalkMemo& memo) {
  if (p - 2 * stride < base) return TableStart{p, 0};
  const size_t pair = pairIndex(stride, alignmentOf(p, stride));
  Runs runs;
  runs.begin(block, p, stride, base);
  const FirstRun first = runs.firstRun(p - stride, direction(w16(block, p - stride), w16(block, p)), pair, memo);
  if (first.reversal < 0) return TableStart{p, recordsIn(first.walked, stride)};  // reached base: nothing accepted

  // The first run is always accepted. After each reversal the walk is in a
  // state given by the reversal's position and the tolerated flag (fact 2).
  int64_t position = first.reversal;
  int64_t start = position + first.tail * stride;
  bool tolerated = false;
  const int64_t plainFloor = p - plainReach;
  for (int reversals = 1;; ++reversals) {
    if (reversals > plainReversals || position < plainFloor) {
      const TableStart rest = walkRemembered(block, position, tolerated, start, stride, base, pair, memo);
      return TableStart{rest.start, recordsIn(first.walked + first.reversal - position + rest.walked, stride)};
    }
    int small = 0;
    int64_t tail = 0;
    // Reached base: the run in progress is not accepted.
    if (!runs.run(position, small, tail)) break;
    if (small > weakRunSmallSteps) {
      start = position + tail * stride;
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
    }
  }
  // Each run begins where the one before it reversed.
  return TableStart{start, recordsIn(first.walked + first.reversal - position, stride)};
}

/// The plain backward walk (extendBackward), compiled once for every
/// processor.
TableStart extendBackwardPlain(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo);

/// The plain forward walk (extendForward), compiled once for every
/// processor.
bool extendForwardPlain(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                        WalkMemo& memo);

}  // namespace tableDetect
