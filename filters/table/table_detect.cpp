// detectTables: finds runs of fixed-size records whose 16-bit field in
// columns 0 and 1 moves slowly in one direction, and rewrites each table so
// that its slowly changing columns become small differences. The internals
// come first, in one anonymous namespace: the field arithmetic, the
// candidate test, the walks that extend a candidate, the cost, the two
// window scans and the main scan; the functions the headers declare follow.
#include <algorithm>  // std::min
#include <array>      // std::array
#include <bit>        // std::bit_cast, std::bit_width, std::countr_zero, std::endian
#include <cmath>      // std::fma, std::log
#include <cstdlib>    // std::calloc, std::exit
#include <cstring>    // std::memcmp, std::memcpy, std::memset
#include <utility>    // std::pair, std::swap
#include <vector>

#include "filters/table/table.h"
#include "filters/table/table_detect_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PACKTOOL_TABLE_AVX2 1
#define PACKTOOL_TABLE_AVX512 1
#include <immintrin.h>
/// Compiles a function for AVX2 whatever the build's target.
#define PACKTOOL_AVX2 [[gnu::target("avx2")]]
/// Compiles a function for the AVX-512 subsets its scan uses, whatever the
/// build's target; scanPathAvailable checks each of them.
#define PACKTOOL_AVX512 \
  [[gnu::target("avx2,avx512f,avx512bw,avx512vl,avx512cd,avx512vbmi,avx512bitalg,gfni")]]
#else
#define PACKTOOL_TABLE_AVX2 0
#define PACKTOOL_TABLE_AVX512 0
#endif

using namespace tableWalks;

namespace {

// ---- Field arithmetic ------------------------------------------------------

/// The signed 16-bit little-endian field at x, read as one load.
inline int32_t w16(const uint8_t* block, int64_t x) {
  uint16_t v;
  std::memcpy(&v, block + x, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = uint16_t(v >> 8 | v << 8);
  return int16_t(v);
}

inline int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

/// Whether a step of delta to the value newer is small: |delta| below m / c
/// (m = |newer|, c its step divisor, rounded down), written without the
/// division: floor(m / c) > |delta| exactly when m >= c * (|delta| + 1);
/// the large field's divisor as the small one's shifted, which needs no
/// branch.
inline bool isSmallStep(int32_t delta, int32_t newer) {
  static_assert(largeFieldStepDivisor == 2 * smallFieldStepDivisor);
  const int32_t m = magnitude(newer);
  const int32_t next = magnitude(delta) + 1;
  return m >= (smallFieldStepDivisor * next) << int(m > largeFieldMagnitude);
}

/// -1 when a < b, else +1.
inline int32_t direction(int32_t a, int32_t b) { return a < b ? -1 : 1; }

// ---- Candidate test --------------------------------------------------------

/// Four consecutive fields whose high bytes stay close and whose values are
/// not balanced in pairs (which rules out constant fields). The fields of
/// every candidate position lie inside its window's block, so the four
/// conditions are combined without branches: which one fails is as random
/// as the data, and the scan tests about two positions per window.
[[gnu::always_inline]] inline bool isCandidate(const uint8_t* block, int64_t p, int64_t stride) {
  const auto close = [&](int64_t a, int64_t b) {
    return magnitude(int32_t(block[a]) - int32_t(block[b])) <= candidateHighByteSpread;
  };
  return bool(int(close(p + 1, p + stride + 1)) & int(close(p + stride + 1, p + 2 * stride + 1)) &
              int(close(p + 2 * stride + 1, p + 3 * stride + 1)) &
              int(w16(block, p) + w16(block, p + stride) != w16(block, p + 2 * stride) + w16(block, p + 3 * stride)));
}

/// Bit i set when the candidate test of stride passes at first + i, for
/// every i < stride, each test without a branch of its own.
[[gnu::always_inline]] inline uint32_t candidateMask(const uint8_t* block, int64_t first, int64_t stride) {
  uint32_t found = 0;
  for (int64_t i = 0; i < stride; ++i) found |= uint32_t(isCandidate(block, first + i, stride)) << i;
  return found;
}

// ---- Remembered walks ------------------------------------------------------
//
// See table_detect_internal.h for the facts that make them exact; the
// exported extendBackward and extendForward below are built from these.

/// ceil(2^32 / k) for every stride k.
constexpr std::array<uint64_t, maxStride + 1> strideReciprocals = [] {
  std::array<uint64_t, maxStride + 1> reciprocals{};
  for (uint64_t k = 1; k <= maxStride; ++k) reciprocals[k] = ((uint64_t(1) << 32) + k - 1) / k;
  return reciprocals;
}();

/// The records in bytes, a multiple of stride below 2^31, without a
/// division: bytes = n * stride, and n * stride * ceil(2^32 / stride) lies
/// below (n + 1) * 2^32 since n * stride < 2^31.
inline int64_t recordsIn(int64_t bytes, int64_t stride) {
  return int64_t((uint64_t(bytes) * strideReciprocals[size_t(stride)]) >> 32);
}

/// Bits of the fixed-point fractions that alignmentOf takes apart.
constexpr int alignmentFractionBits = 48;

/// ceil(2^48 / k) for every stride k.
constexpr std::array<uint64_t, maxStride + 1> strideFractions = [] {
  std::array<uint64_t, maxStride + 1> fractions{};
  for (uint64_t k = 1; k <= maxStride; ++k) fractions[k] = ((uint64_t(1) << alignmentFractionBits) + k - 1) / k;
  return fractions;
}();

/// position % stride for a position in a block, below 2^31, without the
/// division that every candidate's walks would wait for twice. Exact: with
/// F = 2^48, M = ceil(F / k), M k = F + e (0 <= e < k) and n = q k + r,
/// M n = q F + q e + M r, where q e <= n < 2^31 and M r <= (F + e) (k - 1)
/// / k, so q e + M r < F - F / k + 2^31 + k < F for k <= maxStride: M n
/// modulo F is q e + M r. Times k that is r F + e n with e n < 2^36 < F,
/// which F divides down to r; every product stays below 2^64 but M n,
/// whose bits above F are dropped anyway.
inline int64_t alignmentOf(int64_t position, int64_t stride) {
  constexpr uint64_t fractionMask = (uint64_t(1) << alignmentFractionBits) - 1;
  const uint64_t fraction = strideFractions[size_t(stride)] * uint64_t(position) & fractionMask;
  return int64_t(fraction * uint64_t(stride) >> alignmentFractionBits);
}

/// Index of (stride, alignment < stride) among all pairs.
inline size_t pairIndex(int64_t stride, int64_t alignment) { return size_t(stride * (stride - 1) / 2 + alignment); }

inline uint64_t outcomeKey(int64_t reversal, int64_t stride, bool tolerated) {
  return (uint64_t(reversal) << 6 | uint64_t(stride) << 1 | uint64_t(tolerated)) + 1;
}

BackwardOutcome& outcomeSlot(OutcomeTable& table, uint64_t key) {
  if (!table.entries) {
    table.entries.reset(static_cast<BackwardOutcome*>(std::calloc(size_t(table.capacity), sizeof(BackwardOutcome))));
    if (!table.entries) std::exit(1);  // as a descriptor buffer that cannot grow
  }
  if constexpr (countingWalks) ++walkCounters.lookups;
  const uint64_t hash = key * outcomeHashMultiplier;
  return table.entries[(hash >> 32) & uint64_t(table.capacity - 1)];
}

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
  known = FirstRun{from, reversal, small != 0, tail, from - position};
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

/// Whether the accept log still holds the run a remembered outcome names.
bool logHolds(const AcceptLog& log, const BackwardOutcome& slot) {
  if (slot.next < 0) return true;  // no run accepted after the state: a higher base cannot change that
  if (size_t(slot.next) >= log.runs.size()) return false;
  const AcceptedRun& run = log.runs[size_t(slot.next)];
  return run.reversal == slot.run.reversal && run.start == slot.run.start;
}

/// Stores what a backward walk learnt: the runs it accepted after its first
/// state go on top of the log, above the state it joined (log index, or -1
/// or -2 for none), replacing what another chain had put there, and every
/// state it passed names the first of them after it.
void rememberBackward(WalkMemo& memo, AcceptLog& log, int64_t stride, int64_t joined) {
  const size_t keep = joined >= 0 ? size_t(joined) + 1 : 0;
  log.runs.resize(keep);
  log.reachable = std::min(log.reachable, keep);
  for (size_t i = memo.accepted.size(); i-- > 0;) log.runs.push_back(memo.accepted[i]);
  const int64_t top = int64_t(log.runs.size()) - 1;  // where accepted[0] went
  // Lowest first, so that the states a later walk meets first win a shared slot.
  for (size_t i = memo.passed.size(); i-- > 0;) {
    const PassedState& state = memo.passed[i];
    const uint64_t key = outcomeKey(state.reversal, stride, state.tolerated);
    int64_t next = joined >= 0 ? joined : -1;
    if (size_t(state.accepted) < memo.accepted.size()) next = top - state.accepted;
    BackwardOutcome& slot = outcomeSlot(memo.backward, key);
    slot = BackwardOutcome{key, int32_t(next), next >= 0 ? log.runs[size_t(next)] : AcceptedRun{0, 0}};
  }
}

/// The rest of a backward walk from the state (reversal, tolerated), reached
/// with start accepted so far, consulting and filling the remembered
/// outcomes at every reversal (fact 2). Kept apart from the walk's first
/// reversals, which most walks never get beyond.
[[gnu::noinline]] TableStart walkRemembered(const uint8_t* block, int64_t reversal, bool tolerated, int64_t start,
                                            int64_t stride, int64_t base, size_t pair, WalkMemo& memo) {
  if (memo.acceptLogs.empty()) memo.acceptLogs.resize(strideAlignmentPairs);
  AcceptLog& log = memo.acceptLogs[pair];
  int64_t position = reversal;
  int64_t joined = -2;  // log index of the first run accepted after the state found; -1 for none
  memo.passed.clear();
  memo.accepted.clear();
  for (;;) {
    const uint64_t key = outcomeKey(position, stride, tolerated);
    const BackwardOutcome& slot = outcomeSlot(memo.backward, key);
    if (slot.key == key && logHolds(log, slot)) {
      joined = slot.next;
      break;
    }
    memo.passed.push_back({position, tolerated, int64_t(memo.accepted.size())});
    int small = 0;
    int64_t tail = 0;
    // Reached base: the run in progress is not accepted.
    if (!walkRun(block, position, stride, base, small, tail)) break;
    if (small > weakRunSmallSteps) {
      start = position + tail * stride;
      memo.accepted.push_back({int32_t(position), int32_t(start)});
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
    }
  }
  // The lowest run after the state found that base has not cut away.
  if (joined >= 0) {
    while (log.reachable < log.runs.size() && log.runs[log.reachable].reversal - stride < base) ++log.reachable;
    if (log.reachable <= size_t(joined)) start = log.runs[log.reachable].start;
  }
  if (!memo.passed.empty()) rememberBackward(memo, log, stride, joined);
  return TableStart{start, reversal - position};  // each run begins where the one before it reversed
}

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

/// Steps taken one at a time: the plain forward walk.
struct PlainSteps {
  /// No rows of steps.
  static constexpr int records = 0;
  void begin(int64_t, int32_t) {}
  StepMasks row(const uint8_t*, int64_t) { return {}; }
};

/// The forward walk (fact 3, fact 4), with Steps' rows of steps while they
/// lie far enough inside the block, then a step at a time.
template <class Steps>
[[gnu::always_inline]] inline bool walkForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                                               TableEnd* result, WalkMemo& memo) {
  if (start + 2 * stride + 2 > len) return false;
  const int32_t firstDirection = direction(w16(block, start + stride), w16(block, start));
  *result = TableEnd{start, 0, 0};
  const size_t runSlot = 2 * pairIndex(stride, alignmentOf(start, stride)) + (firstDirection > 0);
  int64_t& endless = memo.endlessFrom[runSlot];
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
  if (walk.first) endless = start;
  last = ForwardResult{start, result->end, result->bigSteps};
  return true;
}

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
template <class Runs>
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

// ---- Cost ------------------------------------------------------------------

/// Whether records of stride, of which bigSteps moved in equal or big steps,
/// pay for a descriptor at distance offset from the previous table.
bool paysOff(int64_t records, int64_t bigSteps, int64_t stride, int64_t offset) {
  const int64_t diff = records - bigSteps;
  // The threshold is never below costBase squared: the offset is at least
  // 1, so its logarithm is at least 0 and x at least costBase. Most
  // candidates fall below that and need no logarithm.
  if (diff * diff * stride <= int64_t(costBase * costBase)) return false;
  if (offset <= 0) offset = 1;
  // The threshold must come out bit-identical everywhere: single precision
  // first, then one fused rounding.
  const double distance = double(float(offset));
  const double x = std::fma(std::log(distance), costSlope, costBase);
  const uint64_t threshold = uint64_t(x * x);
  return diff * diff * stride > int64_t(threshold);
}

// ---- Window scans ----------------------------------------------------------
//
// A scan keeps the last-seen table and the two distance histograms, counts
// one analysed window at a time and says which strides the window tries.
// Each does it in three steps: the periods turn over, the window's
// distances are counted, and the strides with enough hits are picked.

/// Bits 1..smallStrideLimit: the strides tried in every analysed window.
constexpr uint32_t smallStrides = ((uint32_t(1) << (smallStrideLimit + 1)) - 1) & ~uint32_t(1);
/// Bits 1..maxStride: every stride, tried when the phase comes back to 0.
constexpr uint32_t allStrides = ((uint32_t(1) << (maxStride + 1)) - 1) & ~uint32_t(1);

/// Candidate bit of stride k at window offset i among the small strides:
/// stride after stride, in increasing order, which is the order of trial.
constexpr int smallCandidateBit(int k, int i) { return k * (k - 1) / 2 + i; }

/// The scan byte by byte, as the format defines it.
struct ScalarScan {
  /// Too large to copy for every window.
  static constexpr bool copiesCheaply = false;
  /// Each small stride's candidates are tested on their own.
  static constexpr bool testsSmallStridesTogether = false;
  int64_t lastSeen[16];              ///< latest position of each high nibble
  alignas(32) uint8_t periodA[256];  ///< one of the two periods' distance counts
  alignas(32) uint8_t periodB[256];  ///< the other one
  uint8_t* current;                  ///< counts of the current period, indexed by distance modulo 256
  uint8_t* previous;                 ///< counts of the previous period

  /// The state before the first window.
  void start() {
    for (int64_t& position : lastSeen) position = -1;
    std::memset(periodA, 0, sizeof periodA);
    std::memset(periodB, 0, sizeof periodB);
    current = periodA;
    previous = periodB;
  }

  /// Turns the periods over: all strides' when fullTurnover, else the
  /// small ones'.
  void turnOver(bool fullTurnover) {
    if (fullTurnover) {
      // Entries 1..maxStride of the previous period become the current
      // ones, and the new current period starts from zero; only entries
      // 1..maxStride are read, the others count freely.
      std::swap(current, previous);
      std::memset(current, 0, maxStride + 2);
    } else {
      // Small strides turn over every window; entries above them keep
      // counting into the current period, and the previous period keeps
      // theirs from the last full turnover.
      for (int d = 1; d <= smallStrideLimit; ++d) {
        previous[d] = current[d];
        current[d] = 0;
      }
    }
  }

  /// Counts the distances of the windowSize bytes at window (position
  /// windowStart) into current; the two tables never overlap, which lets
  /// the compiler keep the last-seen entries apart from the counts.
  [[gnu::always_inline]] static void count(const uint8_t* window, int64_t windowStart, int64_t* __restrict lastSeen,
                                           uint8_t* __restrict current) {
    // Eight bytes per load; byte j of a word is the one at windowStart +
    // 8 * word + j whichever the host's byte order, as the shifts below take it.
    for (int64_t word = 0; word < windowSize / 8; ++word) {
      uint64_t bytes;
      std::memcpy(&bytes, window + 8 * word, sizeof bytes);
      if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
      for (int j = 0; j < 8; ++j) {
        const int nibble = int(bytes >> (8 * j + 4)) & 15;
        const int64_t q = windowStart + 8 * word + j;
        ++current[uint8_t(q - lastSeen[nibble])];
        lastSeen[nibble] = q;
      }
    }
  }

  /// A mask of the strides with enough repetitions in the two periods to be
  /// tried (bit k for stride k), large strides only when largeStrides.
  uint32_t stridesToTry(bool largeStrides) const {
    uint32_t strides = 0;
    for (int k = 1; k <= smallStrideLimit; ++k)
      strides |= uint32_t(previous[k] + current[k] >= smallStrideHits) << k;
    if (largeStrides) {
      for (int k = smallStrideLimit + 1; k <= int(maxStride); ++k)
        strides |= uint32_t(previous[k] + current[k] >= largeStrideHits) << k;
    }
    return strides;
  }

  /// Turns the periods over, counts the window at windowStart and returns
  /// the strides it tries.
  uint32_t window(const uint8_t* block, int64_t windowStart, bool fullTurnover, bool largeStrides) {
    turnOver(fullTurnover);
    count(block + windowStart, windowStart, lastSeen, current);
    return stridesToTry(largeStrides);
  }

  /// The plain backward walk.
  static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo) {
    return walkBackward<PlainRuns>(block, p, stride, base, memo);
  }

  /// The plain forward walk.
  static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                            WalkMemo& memo) {
    return walkForward<PlainSteps>(block, len, start, stride, result, memo);
  }

  /// candidateMask, which tests the positions one by one.
  static uint32_t candidates(const uint8_t* block, int64_t first, int64_t stride) {
    return candidateMask(block, first, stride);
  }
};

#if PACKTOOL_TABLE_AVX2
// ---- Vector scan -----------------------------------------------------------
//
// The same counts a window at a time. A byte's distance is its gap to the
// latest byte of its high nibble earlier in the window; for the first byte
// of each nibble in the window it is its distance from the last-seen table,
// and only the low byte of a last-seen position matters modulo 256, so the
// table is sixteen bytes in a register, read by a byte shuffle. The gaps
// come from the nibbles' position masks: each byte looks up the mask of its
// nibble, keeps the positions below its own, and the highest one left is
// the float exponent of that mask, its bits thinned first so that no
// rounding can carry into the exponent. Both histograms hold distances 0..31
// in one register each, so turnovers are blends and the stride thresholds
// one saturating add and compare.

static_assert(windowSize == 32, "the vector scan holds a window in one register");
static_assert(maxStride < 31, "the vector scan counts distances 1..30 and clamps the others to 31");

/// The vector scan's constants, one 32-byte row each.
struct alignas(32) VectorConstants {
  uint8_t lowNibbles[32];        ///< 0x0F in every byte
  uint32_t notBit0[8];           ///< lane c: all ones when bit 0 of c is clear
  uint32_t notBit1[8];           ///< lane c: all ones when bit 1 of c is clear
  uint32_t notBit2[8];           ///< lane c: all ones when bit 2 of c is clear
  uint8_t spread[2][32];         ///< byte i of a half (first or second eight) to the low byte of lane i
  uint32_t ownBitToTop[4][8];    ///< group g, lane i: shift of bit 8g + i to bit 31
  uint32_t belowTop[8];          ///< all bits but bit 31
  uint32_t gapBase[8];           ///< exponent bias plus 31: gap = gapBase - exponent
  uint32_t unpackGroups[8];      ///< the lanes of two packs in window order
  uint8_t byteIndex[32];         ///< byte j: j
  uint8_t byteIndexPlusOne[32];  ///< byte j: j + 1
  uint8_t noGap[32];             ///< gapBase: the gap of a byte with no earlier byte of its nibble
  uint32_t lastBase[8];          ///< exponent bias minus 2: last + 1 = exponent - lastBase
  uint32_t ones[8];              ///< 1 in every lane
  uint32_t unpackNibbles[8];     ///< the nibbles' last positions in order, in both halves
  uint8_t smallDistances[32];    ///< all ones at distances 1..smallStrideLimit
  uint8_t lastDistance[32];      ///< 31 in every byte: distances from 31 up are not counted
  uint8_t strideHits[32];        ///< the hits each stride needs
  uint8_t smallRecord[4][32];    ///< record m: byte smallCandidateBit(k, i) takes offset i + m * k
  uint8_t highByteSpread[32];    ///< candidateHighByteSpread in every byte
};

constexpr VectorConstants vectorConstants = [] {
  VectorConstants c{};
  for (int i = 0; i < 32; ++i) {
    c.lowNibbles[i] = 0x0F;
    c.spread[0][i] = i % 4 == 0 ? uint8_t(i / 4) : 0x80;
    c.spread[1][i] = i % 4 == 0 ? uint8_t(8 + i / 4) : 0x80;
    c.byteIndex[i] = uint8_t(i);
    c.byteIndexPlusOne[i] = uint8_t(i + 1);
    c.noGap[i] = 127 + 31;
    c.smallDistances[i] = i >= 1 && i <= smallStrideLimit ? 0xFF : 0;
    c.lastDistance[i] = 31;
    c.strideHits[i] = uint8_t(i <= smallStrideLimit ? smallStrideHits : largeStrideHits);
    c.highByteSpread[i] = candidateHighByteSpread;
  }
  // Both halves alike; lanes past the last candidate repeat the first.
  for (int k = 1; k <= smallStrideLimit; ++k) {
    for (int i = 0; i < k; ++i) {
      for (int m = 0; m < 4; ++m) {
        c.smallRecord[m][smallCandidateBit(k, i)] = uint8_t(i + m * k);
        c.smallRecord[m][16 + smallCandidateBit(k, i)] = uint8_t(i + m * k);
      }
    }
  }
  for (int lane = smallCandidateBit(smallStrideLimit + 1, 0); lane < 16; ++lane) {
    for (int m = 0; m < 4; ++m) {
      c.smallRecord[m][lane] = uint8_t(m);
      c.smallRecord[m][16 + lane] = uint8_t(m);
    }
  }
  const uint32_t unpackGroups[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  const uint32_t unpackNibbles[8] = {0, 4, 1, 5, 0, 4, 1, 5};
  for (int lane = 0; lane < 8; ++lane) {
    c.notBit0[lane] = lane & 1 ? 0 : ~0u;
    c.notBit1[lane] = lane & 2 ? 0 : ~0u;
    c.notBit2[lane] = lane & 4 ? 0 : ~0u;
    for (int g = 0; g < 4; ++g) c.ownBitToTop[g][lane] = uint32_t(31 - 8 * g - lane);
    c.belowTop[lane] = 0x7FFFFFFF;
    c.gapBase[lane] = 127 + 31;
    c.unpackGroups[lane] = unpackGroups[lane];
    c.lastBase[lane] = 125;
    c.ones[lane] = 1;
    c.unpackNibbles[lane] = unpackNibbles[lane];
  }
  return c;
}();

/// A 32-byte row of vectorConstants (or of avx512Constants) in a register.
PACKTOOL_AVX2 inline __m256i constantRow(const void* row) {
  return _mm256_load_si256(static_cast<const __m256i*>(row));
}

/// Row d: 1 in byte d for the distances 1..maxStride that are counted; the
/// distances 0 and 31 and up (clamped to 31) count nowhere.
struct DistanceRows {
  alignas(32) uint8_t rows[32][32];
  constexpr DistanceRows() : rows{} {
    for (int d = 1; d <= int(maxStride); ++d) rows[d][d] = 1;
  }
};
constexpr DistanceRows distanceRows;

/// The scan a window at a time in 256-bit registers.
struct Avx2Scan {
  /// Three registers.
  static constexpr bool copiesCheaply = true;
  /// All small strides' candidates are tested at once.
  static constexpr bool testsSmallStridesTogether = true;
  /// The test runs once the window's candidates are tried: for every
  /// window counted it costs more than it saves.
  static constexpr bool testsSmallStridesAhead = false;
  /// Windows counted ahead of the one whose candidates are tried.
  static constexpr size_t countAhead = 4;
  /// The distances of a window's bytes.
  using Distances = __m256i;
  __m256i lastSeen;  ///< low byte of the last-seen position of each nibble, in both halves
  __m256i current;   ///< counts of distances 0..31 in the current period
  __m256i previous;  ///< counts of distances 0..31 in the previous period

  /// The plain backward walk, as the forward one.
  static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo) {
    return tableWalks::extendBackward(block, p, stride, base, memo);
  }

  /// The plain forward walk: AVX2's gathers do not pay for it.
  static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                            WalkMemo& memo) {
    return tableWalks::extendForward(block, len, start, stride, result, memo);
  }

  PACKTOOL_AVX2 void start() {
    lastSeen = _mm256_set1_epi8(char(0xFF));  // -1: one before the block start
    current = _mm256_setzero_si256();
    previous = _mm256_setzero_si256();
  }

  /// The distances of the 32 bytes at windowStart modulo 256 into
  /// windowDistances, and the last-seen table moved past them.
  PACKTOOL_AVX2 void distances(const uint8_t* block, int64_t windowStart, __m256i& windowDistances) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + windowStart));
    const __m256i nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), constantRow(vectorConstants.lowNibbles));
    // Bit j of plane b: bit b of the nibble of byte j.
    const __m256i plane3 = _mm256_set1_epi32(_mm256_movemask_epi8(bytes));
    const __m256i plane2 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_add_epi8(bytes, bytes)));
    const __m256i plane1 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 2)));
    const __m256i plane0 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 3)));
    // Lane c of the two halves: positions of nibble c and of nibble c + 8.
    const __m256i bit0 = _mm256_xor_si256(plane0, constantRow(vectorConstants.notBit0));
    const __m256i bit1 = _mm256_xor_si256(plane1, constantRow(vectorConstants.notBit1));
    const __m256i bit2 = _mm256_xor_si256(plane2, constantRow(vectorConstants.notBit2));
    const __m256i low3 = _mm256_and_si256(_mm256_and_si256(bit0, bit1), bit2);
    const __m256i positionsLow = _mm256_andnot_si256(plane3, low3);
    const __m256i positionsHigh = _mm256_and_si256(plane3, low3);

    // Gap of every byte, eight bytes per 32-bit lane group; 158 for a byte
    // with no earlier byte of its nibble in the window (the exponent of 0).
    // The nibble of byte 8g + i goes to lane i of group g by a byte shuffle
    // of either half (vpermd reads only the low bits of each lane).
    const __m256i halves[2] = {_mm256_permute2x128_si256(nibbles, nibbles, 0x00),
                               _mm256_permute2x128_si256(nibbles, nibbles, 0x11)};
    __m256i gaps[4];
    for (int g = 0; g < 4; ++g) {
      const __m256i nibble = _mm256_shuffle_epi8(halves[g / 2], constantRow(vectorConstants.spread[g % 2]));
      const __m256i mask = _mm256_castps_si256(_mm256_blendv_ps(
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(positionsLow, nibble)),
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(positionsHigh, nibble)),
          _mm256_castsi256_ps(_mm256_slli_epi32(nibble, 28))));
      // Byte j's own bit to bit 31, which is then dropped: bit 31 - gap is
      // set for every earlier byte of the nibble.
      const __m256i earlier = _mm256_and_si256(_mm256_sllv_epi32(mask, constantRow(vectorConstants.ownBitToTop[g])),
                                               constantRow(vectorConstants.belowTop));
      const __m256i thinned = _mm256_andnot_si256(_mm256_srli_epi32(earlier, 1), earlier);
      const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(thinned)), 23);
      gaps[g] = _mm256_sub_epi32(constantRow(vectorConstants.gapBase), exponent);
    }
    const __m256i gapBytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packus_epi32(gaps[0], gaps[1]), _mm256_packus_epi32(gaps[2], gaps[3])),
        constantRow(vectorConstants.unpackGroups));
    const __m256i positions =
        _mm256_add_epi8(_mm256_set1_epi8(char(windowStart)), constantRow(vectorConstants.byteIndex));
    const __m256i fromLastSeen = _mm256_sub_epi8(positions, _mm256_shuffle_epi8(lastSeen, nibbles));
    const __m256i firstOfNibble = _mm256_cmpeq_epi8(gapBytes, constantRow(vectorConstants.noGap));
    const __m256i result = _mm256_blendv_epi8(gapBytes, fromLastSeen, firstOfNibble);

    // Each nibble present moves its last-seen position to its last byte:
    // one plus the highest bit of its mask, 0 when absent, by the same
    // exponent once shifted down by one (the bit of byte 0 then comes from
    // the mask itself).
    __m256i lastPlusOne[2];
    const __m256i nibbleMasks[2] = {positionsLow, positionsHigh};
    for (int h = 0; h < 2; ++h) {
      const __m256i mask = nibbleMasks[h];
      const __m256i thinned = _mm256_andnot_si256(_mm256_srli_epi32(mask, 1), mask);
      const __m256i exponent =
          _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_srli_epi32(thinned, 1))), 23);
      lastPlusOne[h] = _mm256_max_epi32(_mm256_sub_epi32(exponent, constantRow(vectorConstants.lastBase)),
                                        _mm256_min_epu32(mask, constantRow(vectorConstants.ones)));
    }
    const __m256i packed = _mm256_packus_epi32(lastPlusOne[0], lastPlusOne[1]);
    const __m256i last =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(packed, packed), constantRow(vectorConstants.unpackNibbles));
    // positions - byteIndex + last - 1 = windowStart - 1 + last.
    const __m256i lastPositions =
        _mm256_add_epi8(_mm256_sub_epi8(positions, constantRow(vectorConstants.byteIndexPlusOne)), last);
    lastSeen = _mm256_blendv_epi8(lastPositions, lastSeen, _mm256_cmpeq_epi8(last, _mm256_setzero_si256()));
    windowDistances = result;
  }

  /// sum plus the rows of the distances in bytes first and second of word,
  /// which holds 4 times each distance (clamped to 31).
  PACKTOOL_AVX2 static __m256i addRows(__m256i sum, uint64_t word, int first, int second) {
    const uint8_t* rows = &distanceRows.rows[0][0];
    const __m256i a = constantRow(rows + 8 * (size_t(word >> (8 * first)) & 0xFF));
    const __m256i b = constantRow(rows + 8 * (size_t(word >> (8 * second)) & 0xFF));
    return _mm256_add_epi8(_mm256_add_epi8(sum, a), b);
  }

  /// Turns the periods over, as ScalarScan::turnOver.
  [[gnu::always_inline]] PACKTOOL_AVX2 void turnOver(bool fullTurnover) {
    if (fullTurnover) {
      previous = current;
      current = _mm256_setzero_si256();
    } else {
      const __m256i small = constantRow(vectorConstants.smallDistances);
      previous = _mm256_blendv_epi8(previous, current, small);
      current = _mm256_andnot_si256(small, current);
    }
  }

  /// Counts a window's distances into current.
  [[gnu::always_inline]] PACKTOOL_AVX2 void addDistances(const __m256i& windowDistances) {
    // Every distance adds its row, found by an offset in a general register
    // (extracting the bytes one by one, or reading them back from memory,
    // measured slower); four sums so that the adds overlap.
    const __m256i offsets =
        _mm256_slli_epi16(_mm256_min_epu8(windowDistances, constantRow(vectorConstants.lastDistance)), 2);
    const __m128i offsetsLow = _mm256_castsi256_si128(offsets);
    const __m128i offsetsHigh = _mm256_extracti128_si256(offsets, 1);
    const uint64_t words[4] = {uint64_t(_mm_cvtsi128_si64(offsetsLow)), uint64_t(_mm_extract_epi64(offsetsLow, 1)),
                               uint64_t(_mm_cvtsi128_si64(offsetsHigh)), uint64_t(_mm_extract_epi64(offsetsHigh, 1))};
    __m256i sum0 = current, sum1 = _mm256_setzero_si256(), sum2 = _mm256_setzero_si256(),
            sum3 = _mm256_setzero_si256();
    for (const uint64_t word : words) {
      sum0 = addRows(sum0, word, 0, 4);
      sum1 = addRows(sum1, word, 1, 5);
      sum2 = addRows(sum2, word, 2, 6);
      sum3 = addRows(sum3, word, 3, 7);
    }
    current = _mm256_add_epi8(_mm256_add_epi8(sum0, sum1), _mm256_add_epi8(sum2, sum3));
  }

  /// The strides to try, as ScalarScan::stridesToTry.
  [[gnu::always_inline]] PACKTOOL_AVX2 uint32_t stridesToTry(bool largeStrides) const {
    // Counts never exceed 128, so a sum that saturates is above either threshold.
    const __m256i hits = _mm256_adds_epu8(previous, current);
    const __m256i thresholds = constantRow(vectorConstants.strideHits);
    const uint32_t enough =
        uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(hits, thresholds), hits)));
    return enough & (largeStrides ? allStrides : smallStrides);
  }

  /// The histograms' part of a window: turns the periods over, counts the
  /// window's distances and returns the strides to try, as
  /// ScalarScan::window.
  PACKTOOL_AVX2 uint32_t count(const __m256i& windowDistances, bool fullTurnover, bool largeStrides) {
    turnOver(fullTurnover);
    addDistances(windowDistances);
    return stridesToTry(largeStrides);
  }

  /// candidateMask with the 32 positions from first tested at once. Each
  /// byte read lies below first + 4 * stride + 32, inside the window of
  /// every large stride.
  PACKTOOL_AVX2 static uint32_t candidates(const uint8_t* block, int64_t first, int64_t stride) {
    __m256i low[4], high[4];  // the bytes of the field of records 0..3 from each position
    for (int m = 0; m < 4; ++m) {
      low[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + first + m * stride));
      high[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + first + m * stride + 1));
    }
    return uint32_t(_mm256_movemask_epi8(passes(low, high))) & ((uint32_t(1) << stride) - 1);
  }

  /// The candidate tests of all small strides at the window at windowStart,
  /// bit smallCandidateBit(k, i) for the position windowStart + i, in one
  /// go: a byte shuffle puts the fields of every candidate's four records
  /// side by side.
  PACKTOOL_AVX2 static uint32_t smallCandidates(const uint8_t* block, int64_t windowStart) {
    const __m256i window =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + windowStart)));
    const __m256i windowPlusOne =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + windowStart + 1)));
    __m256i low[4], high[4];
    for (int m = 0; m < 4; ++m) {
      low[m] = _mm256_shuffle_epi8(window, constantRow(vectorConstants.smallRecord[m]));
      high[m] = _mm256_shuffle_epi8(windowPlusOne, constantRow(vectorConstants.smallRecord[m]));
    }
    const uint32_t candidateBits = (uint32_t(1) << smallCandidateBit(smallStrideLimit + 1, 0)) - 1;
    return uint32_t(_mm256_movemask_epi8(passes(low, high))) & candidateBits;
  }

  /// The candidate test in every byte lane, given the low and high bytes of
  /// the four records' fields: all ones where it passes.
  [[gnu::always_inline]] PACKTOOL_AVX2 static __m256i passes(const __m256i (&low)[4], const __m256i (&high)[4]) {
    // |a - b| <= spread for consecutive high bytes.
    __m256i close = _mm256_set1_epi8(char(0xFF));
    for (int m = 0; m < 3; ++m) {
      const __m256i spread =
          _mm256_or_si256(_mm256_subs_epu8(high[m], high[m + 1]), _mm256_subs_epu8(high[m + 1], high[m]));
      const __m256i beyond = _mm256_subs_epu8(spread, constantRow(vectorConstants.highByteSpread));
      close = _mm256_and_si256(close, _mm256_cmpeq_epi8(beyond, _mm256_setzero_si256()));
    }
    // Sums of signed 16-bit fields are equal exactly when both their
    // wrapped and their saturated 16-bit sums are; per 128-bit half, the
    // unpacks hold bytes 0..7 and 8..15 of it, which the final pack puts back.
    __m256i equal[2];
    for (int half = 0; half < 2; ++half) {
      __m256i field[4];
      for (int m = 0; m < 4; ++m)
        field[m] = half == 0 ? _mm256_unpacklo_epi8(low[m], high[m]) : _mm256_unpackhi_epi8(low[m], high[m]);
      equal[half] = _mm256_and_si256(
          _mm256_cmpeq_epi16(_mm256_add_epi16(field[0], field[1]), _mm256_add_epi16(field[2], field[3])),
          _mm256_cmpeq_epi16(_mm256_adds_epi16(field[0], field[1]), _mm256_adds_epi16(field[2], field[3])));
    }
    return _mm256_andnot_si256(_mm256_packs_epi16(equal[0], equal[1]), close);
  }
};

/// tableWalks::scanWindows with a vector scan, from its initial state;
/// inlined into each scan's own function, compiled for its instructions.
template <class Scan>
[[gnu::always_inline]] inline void scanStepsWith(const uint8_t* block, const ScanStep* steps, size_t count,
                                                 uint32_t* strides) {
  Scan scan;
  scan.start();
  for (size_t i = 0; i < count; ++i) {
    typename Scan::Distances distances;
    scan.distances(block, steps[i].windowStart, distances);
    strides[i] = scan.count(distances, steps[i].fullTurnover, steps[i].largeStrides);
  }
}

/// tableWalks::scanWindows with the vector scan.
PACKTOOL_AVX2 void scanWindowsAvx2(const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides) {
  scanStepsWith<Avx2Scan>(block, steps, count, strides);
}
#endif

// ---- Main scan -------------------------------------------------------------

/// What the scan of one block keeps besides its window scan: the block, the
/// buffers the tables go to, base, the re-scan budget and the walks.
struct BlockScan {
  uint8_t* block;             ///< the block being transformed
  int64_t len;                ///< its length
  TableSideStreams* streams;  ///< where each accepted table's descriptor goes, and the table copy
  int64_t base;               ///< end of the latest accepted table
  int64_t rescanBudget;       ///< bytes the block may still scan twice
  int64_t walkBudget;         ///< records the walks may still step over; once below 0, no candidate is extended
  WalkMemo memo;              ///< walks remembered across windows

  /// Extends, costs and, when it pays off, transforms the candidate at p of
  /// stride found by the window at windowStart; then sets windowStart to
  /// where the scan goes on and returns true. The walks are Scan's.
  template <class Scan>
  bool tryCandidate(int64_t p, int64_t stride, int64_t& windowStart) {
    if (walkBudget < 0) return false;
    const TableStart found = Scan::extendBackward(block, p, stride, base, memo);
    const int64_t start = found.start;
    walkBudget -= found.walked;
    TableEnd end;
    if (!Scan::extendForward(block, len, start, stride, &end, memo)) return false;
    walkBudget -= end.walked;
    const int64_t records = recordsIn(end.end - start, stride);
    if (!paysOff(records, end.bigSteps, stride, start - base)) return false;

    const uint32_t columnMask = transformTable(block + start, uint32_t(stride), uint32_t(records), streams->scratch);
    appendU32(streams->offsets, uint32_t(start - base));
    appendU32(streams->masks, columnMask);
    appendU32(streams->counts, uint32_t(records));
    // The scan restarts at the table end, unless that would re-scan
    // more than the budget has left; then it goes on after this window.
    const int64_t rescan = windowStart + windowSize - end.end;
    base = end.end;
    if (rescan <= 0) {
      windowStart = end.end;
    } else if (rescan <= rescanBudget) {
      rescanBudget -= rescan;
      windowStart = end.end;
    } else {
      windowStart += windowSize;
    }
    return true;
  }
};

/// Candidate bits of the small strides set in a stride mask, indexed by
/// bits 1..smallStrideLimit of that mask.
constexpr auto smallCandidateBits = [] {
  std::array<uint32_t, size_t(1) << smallStrideLimit> bits{};
  for (uint32_t strides = 0; strides < bits.size(); ++strides) {
    for (int k = 1; k <= smallStrideLimit; ++k) {
      if (strides >> (k - 1) & 1) bits[strides] |= ((uint32_t(1) << k) - 1) << smallCandidateBit(k, 0);
    }
  }
  return bits;
}();

/// Stride and window offset of each small candidate bit.
constexpr auto smallCandidateAt = [] {
  std::array<std::pair<uint8_t, uint8_t>, smallCandidateBit(smallStrideLimit + 1, 0)> at{};
  for (int k = 1; k <= smallStrideLimit; ++k) {
    for (int i = 0; i < k; ++i) at[smallCandidateBit(k, i)] = {uint8_t(k), uint8_t(i)};
  }
  return at;
}();

/// The first window at or after windowStart that is analysed, or one that
/// does not fit before len.
inline int64_t analysedWindow(const uint8_t* block, int64_t len, int64_t windowStart) {
  while (windowStart + windowSize < len &&
         std::memcmp(block + windowStart, block + windowStart + skippedPatternPeriod, skippedPatternBytes) == 0)
    windowStart += windowSize;
  return windowStart;
}

/// Tries the candidates of stride for the window at windowStart in the
/// order of position, and returns true, windowStart set to where the scan
/// goes on, at the first that pays off. The candidate tests are Scan's.
template <class Scan>
[[gnu::always_inline]] inline bool tryStride(BlockScan& state, int64_t stride, int64_t& windowStart) {
  const int64_t firstCandidate = stride <= smallStrideLimit ? windowStart : windowStart - largeStrideLookBack;
  for (uint32_t found = Scan::candidates(state.block, firstCandidate, stride); found != 0; found &= found - 1)
    if (state.template tryCandidate<Scan>(firstCandidate + std::countr_zero(found), stride, windowStart)) return true;
  return false;
}

/// The candidate bits of the small strides set in strides at the window at
/// windowStart, which hold all their candidates, tested at once.
template <class Scan>
[[gnu::always_inline]] inline uint32_t smallCandidatesOf(const uint8_t* block, uint32_t strides, int64_t windowStart) {
  return Scan::smallCandidates(block, windowStart) & smallCandidateBits[(strides & smallStrides) >> 1];
}

/// tryStride for each small stride set in strides, in increasing order,
/// with their candidates from smallCandidatesOf, or aheadFound when
/// Scan::testsSmallStridesAhead.
template <class Scan>
[[gnu::always_inline]] inline bool trySmallStrides(BlockScan& state, uint32_t strides, uint32_t aheadFound,
                                                   int64_t& windowStart) {
  const uint32_t found =
      Scan::testsSmallStridesAhead ? aheadFound : smallCandidatesOf<Scan>(state.block, strides, windowStart);
  for (uint32_t small = found; small != 0; small &= small - 1) {
    const auto [stride, offset] = smallCandidateAt[size_t(std::countr_zero(small))];
    if (state.template tryCandidate<Scan>(windowStart + offset, stride, windowStart)) return true;
  }
  return false;
}

/// Tries the candidates of the strides set for the window at windowStart,
/// in the order of stride and position, and returns true, windowStart set
/// to where the scan goes on, at the first that pays off; aheadFound as
/// trySmallStrides takes it.
template <class Scan>
[[gnu::always_inline]] inline bool tryStrides(BlockScan& state, uint32_t strides, uint32_t aheadFound,
                                              int64_t& windowStart) {
  uint32_t oneByOne = strides;
  if constexpr (Scan::testsSmallStridesTogether) {
    oneByOne &= ~smallStrides;
    if (trySmallStrides<Scan>(state, strides, aheadFound, windowStart)) return true;
  }
  for (; oneByOne != 0; oneByOne &= oneByOne - 1)
    if (tryStride<Scan>(state, std::countr_zero(oneByOne), windowStart)) return true;
  return false;
}

/// The main scan a window at a time: counts the window at windowStart into
/// scan, moving the phase on, and tries the strides it picks.
template <class Scan>
[[gnu::always_inline]] inline void scanEachWindow(Scan& scan, BlockScan& state, int64_t windowStart) {
  unsigned phase = 0;  // analysed windows since the last full turnover, modulo largeStridePeriod
  while (windowStart + windowSize < state.len) {
    const unsigned nextPhase = (phase + 1) % largeStridePeriod;
    const uint32_t strides = scan.window(state.block, windowStart, phase == 0, nextPhase == 0);
    phase = nextPhase;
    if (strides != 0 && tryStrides<Scan>(state, strides, 0, windowStart)) {
      phase = 0;
    } else {
      windowStart += windowSize;
    }
    windowStart = analysedWindow(state.block, state.len, windowStart);
  }
}

/// The windows a scan that is cheap to copy has counted ahead of the one
/// whose candidates are tried, oldest first, each with a copy of the scan's
/// state after it. Counting is two steps, the distances (which only the
/// last-seen table carries from window to window) and the histograms; the
/// distances of the next window are found before this one's are counted,
/// so that the two overlap.
template <class Scan>
struct WindowsAhead {
  /// A window counted ahead.
  struct Counted {
    int64_t windowStart;  ///< where it starts
    uint32_t strides;     ///< strides it tries
    uint32_t smallFound;  ///< with Scan::testsSmallStridesAhead, the candidates of its small strides
    Scan after;           ///< the scan once it is counted
  };
  Counted ahead[Scan::countAhead];  ///< a ring of the counted windows
  size_t oldest = 0;                ///< index of the oldest one in ahead
  size_t counted = 0;               ///< windows in ahead
  Scan next;                        ///< counts of the newest counted window, distances of the pending one
  int64_t nextStart;                ///< where the search for windows goes on
  unsigned phase = 0;               ///< analysed windows since the last full turnover, modulo largeStridePeriod
  bool pending = false;             ///< whether a window's distances wait to be counted
  typename Scan::Distances pendingDistances{};  ///< those distances
  int64_t pendingStart = 0;                     ///< and where that window starts

  /// Counts windows until Scan::countAhead of them wait or the block has no
  /// more.
  [[gnu::always_inline]] void fill(const uint8_t* block, int64_t len) {
    while (counted < Scan::countAhead) {
      if (!pending) {
        pendingStart = analysedWindow(block, len, nextStart);
        if (pendingStart + windowSize >= len) return;  // no window left to count
        next.distances(block, pendingStart, pendingDistances);
        nextStart = pendingStart + windowSize;
        pending = true;
      }
      countPending(block, len);
    }
  }

  /// Finds the distances of the window after the pending one, then counts
  /// the pending one's into the histograms and queues it with the strides
  /// they pick.
  [[gnu::always_inline]] void countPending(const uint8_t* block, int64_t len) {
    Counted& window = ahead[(oldest + counted++) % Scan::countAhead];
    window.windowStart = pendingStart;
    const auto lastSeenAfter = next.lastSeen;
    const int64_t followingStart = analysedWindow(block, len, nextStart);
    pending = followingStart + windowSize < len;
    typename Scan::Distances followingDistances{};
    if (pending) next.distances(block, followingStart, followingDistances);
    const unsigned nextPhase = (phase + 1) % largeStridePeriod;
    window.strides = next.count(pendingDistances, phase == 0, nextPhase == 0);
    // Tested here, the candidates are known long before the branch on
    // them, which then costs less when mispredicted; the bytes tested do
    // not change before the window is tried, since an accepted table drops
    // the windows counted after its own.
    if constexpr (Scan::testsSmallStridesAhead)
      window.smallFound = smallCandidatesOf<Scan>(block, window.strides, window.windowStart);
    phase = nextPhase;
    window.after = next;
    window.after.lastSeen = lastSeenAfter;
    pendingStart = followingStart;
    pendingDistances = followingDistances;
    nextStart = followingStart + windowSize;
  }

  /// Goes on at windowStart with the scan as it was after window, dropping
  /// what was counted or found beyond it.
  [[gnu::always_inline]] void restartAfter(const Counted& window, int64_t windowStart) {
    next = window.after;
    phase = 0;
    nextStart = windowStart;
    counted = 0;
    pending = false;
  }

  /// Drops the oldest window once its candidates have failed.
  [[gnu::always_inline]] void dropOldest() {
    oldest = (oldest + 1) % Scan::countAhead;
    --counted;
  }
};

/// The main scan counting up to Scan::countAhead windows ahead of the one
/// whose candidates are tried, so that counting overlaps the candidates and
/// their walks; an acceptance goes back to the copy of the accepting
/// window's state and drops the windows counted beyond it.
template <class Scan>
[[gnu::always_inline]] inline void scanWindowsAhead(const Scan& scan, BlockScan& state, int64_t windowStart) {
  WindowsAhead<Scan> windows;
  windows.next = scan;
  windows.nextStart = windowStart;
  for (;;) {
    windows.fill(state.block, state.len);
    if (windows.counted == 0) return;
    const typename WindowsAhead<Scan>::Counted& window = windows.ahead[windows.oldest];
    int64_t at = window.windowStart;
    // smallFound is set only for the scans that test ahead.
    if (window.strides != 0 &&
        tryStrides<Scan>(state, window.strides, Scan::testsSmallStridesAhead ? window.smallFound : 0, at)) {
      windows.restartAfter(window, at);
    } else {
      windows.dropOldest();
    }
  }
}

/// The main scan with the window scan Scan, whose state starts fresh: a
/// window at a time, or counting ahead when Scan::copiesCheaply.
template <class Scan>
[[gnu::always_inline]] inline void scanBlock(Scan& scan, uint8_t* block, int32_t blockLength,
                                             TableSideStreams& streams) {
  const int64_t len = blockLength;
  scan.start();
  if constexpr (countingWalks) walkCounters = {};
  BlockScan state{block,
                  len,
                  &streams,
                  0,
                  len + rescanAllowance,
                  walkRecordsPerByte * len + walkAllowance,
                  makeMemo()};
  const int64_t windowStart = analysedWindow(block, len, firstWindow);
  if constexpr (Scan::copiesCheaply) {
    scanWindowsAhead(scan, state, windowStart);
  } else {
    scanEachWindow(scan, state, windowStart);
  }
  if constexpr (countingWalks) {
    walkCounters.recordsCharged = uint64_t(walkRecordsPerByte * len + walkAllowance - state.walkBudget);
    walkCounters.rescannedBytes = uint64_t(len + rescanAllowance - state.rescanBudget);
  }
}

#if PACKTOOL_TABLE_AVX2
/// detectTables with the vector scan.
PACKTOOL_AVX2 void detectTablesAvx2(uint8_t* block, int32_t len, TableSideStreams& streams) {
  Avx2Scan scan;
  scanBlock(scan, block, len, streams);
}
#endif

// ---- AVX-512 scan ----------------------------------------------------------
//
// The same counts once more, each byte's distance kept as a one-hot bit of
// a 32-bit lane instead of a number. A GFNI bit transpose of one-hot bytes
// gives the position masks of the sixteen nibbles, position j at bit
// 31 - j; shifting a byte's mask right by 31 - j leaves its own bit at bit
// 0 and each earlier byte of its nibble at the bit of its gap, and the
// lowest of those, isolated, is the byte's distance. The first byte of each
// nibble has none; its distance from the last-seen table is made one-hot
// per nibble and permuted to it. The window's histogram is then the column
// popcounts of its 32 one-hot rows: a second transpose, byte popcounts and
// two adds.

#if PACKTOOL_TABLE_AVX512

// GCC 12 takes the self-initialised placeholder of the AVX-512 intrinsics
// that leave lanes undefined for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

/// The AVX-512 scan's tables, one 64-byte row each for the counts and one
/// 32-byte row each for the candidate tests.
struct alignas(64) Avx512Constants {
  /// Entry n of 128-bit lanes 0-1: bit n for a nibble n below 8; of lanes
  /// 2-3: bit n - 8 for the others.
  uint8_t nibbleBits[64];
  uint8_t nibbleMasks[64];         ///< byte 4c + b: the transposed byte of nibble c for positions 24 - 8b .. 31 - 8b
  uint8_t positionNibbles[64];     ///< lane j: the nibbles of positions j and 16 + j in its bytes 0 and 1
  uint32_t gapShifts[2][16];       ///< half h, lane j: 31 - (16h + j), which brings position 16h + j to bit 0
  uint8_t columns[64];             ///< byte 8(4g + b) + r: byte b of row 8g + r of a half's sixteen rows
  uint8_t fieldBytes[32];          ///< lane i: bytes i and i + 1, the field at position i
  uint8_t smallFields[4][32];      ///< record m, lane smallCandidateBit(k, i): the field at i + m * k
};

constexpr Avx512Constants avx512Constants = [] {
  Avx512Constants c{};
  for (int lane = 0; lane < 4; ++lane) {
    for (int n = 0; n < 16; ++n) {
      const int bit = lane < 2 ? n : n - 8;
      c.nibbleBits[16 * lane + n] = bit >= 0 && bit < 8 ? uint8_t(1 << bit) : 0;
    }
  }
  for (int nibble = 0; nibble < 16; ++nibble) {
    for (int b = 0; b < 4; ++b) c.nibbleMasks[4 * nibble + b] = uint8_t(8 * (4 * (nibble / 8) + 3 - b) + nibble % 8);
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 16; ++j) {
      c.positionNibbles[4 * j + h] = uint8_t(16 * h + j);
      c.gapShifts[h][j] = uint32_t(31 - (16 * h + j));
    }
  }
  for (int g = 0; g < 2; ++g) {
    for (int b = 0; b < 4; ++b) {
      for (int r = 0; r < 8; ++r) c.columns[8 * (4 * g + b) + r] = uint8_t(4 * (8 * g + r) + b);
    }
  }
  for (int i = 0; i < 16; ++i) {
    c.fieldBytes[2 * i] = uint8_t(i);
    c.fieldBytes[2 * i + 1] = uint8_t(i + 1);
  }
  // Lanes past the last candidate take the field at 0.
  for (int k = 1; k <= smallStrideLimit; ++k) {
    for (int i = 0; i < k; ++i) {
      for (int m = 0; m < 4; ++m) {
        c.smallFields[m][2 * smallCandidateBit(k, i)] = uint8_t(i + m * k);
        c.smallFields[m][2 * smallCandidateBit(k, i) + 1] = uint8_t(i + m * k + 1);
      }
    }
  }
  for (int lane = smallCandidateBit(smallStrideLimit + 1, 0); lane < 16; ++lane) {
    for (int m = 0; m < 4; ++m) c.smallFields[m][2 * lane + 1] = 1;
  }
  return c;
}();

/// A row of avx512Constants in a register.
PACKTOOL_AVX512 inline __m512i avx512Row(const void* row) {
  return _mm512_load_si512(row);
}

/// Per 64-bit lane, the GF(2) matrix that moves bits 4..7 of a byte to 0..3.
constexpr uint64_t highNibbleMatrix = 0x1020408000000000;
/// Per 64-bit lane, bit c in byte c: with a lane's bytes as the matrix, the
/// affine transform gives its transpose, row 7 - i of the lane in bit i.
constexpr uint64_t bitPerByte = 0x8040201008040201;

/// Largest stride whose rows of sixteen records are read as two 64-byte
/// masked loads and a byte permute, which a gather takes several times
/// longer than: their fields span 15 * stride + 2 bytes. Most walks have
/// such a stride.
constexpr int64_t permutedStride = 8;

/// The address of position, which may lie outside the block: only masked
/// loads that leave out the bytes outside it read there.
inline const void* blockAt(const uint8_t* block, int64_t position) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) + uintptr_t(position));
}

/// Lane i: the indices of the two bytes of the field that starts at byte
/// lane i of first, in bytes 0 and 1, for a permute of a row's bytes.
PACKTOOL_AVX512 inline __m512i fieldByteIndices(__m512i first) {
  return _mm512_or_si512(first, _mm512_slli_epi32(_mm512_add_epi32(first, _mm512_set1_epi32(1)), 8));
}

/// The signed 16-bit fields at the bottom of gathered 32-bit words.
PACKTOOL_AVX512 inline __m512i gatheredFields(__m512i words) {
  return _mm512_srai_epi32(_mm512_slli_epi32(words, 16), 16);
}

/// The kinds of the steps into the sixteen fields of a row, lane 15 of
/// previous the field before the first.
PACKTOOL_AVX512 inline StepMasks rowSteps(__m512i fields, __m512i previous) {
  const __m512i delta = _mm512_sub_epi32(fields, _mm512_alignr_epi32(fields, previous, 15));
  // isSmallStep lane by lane: |field| >= (3 * (|delta| + 1)) << (|field| > 4095).
  const __m512i m = _mm512_abs_epi32(fields);
  const __m512i next = _mm512_add_epi32(_mm512_abs_epi32(delta), _mm512_set1_epi32(1));
  const __m512i limit = _mm512_mullo_epi32(next, _mm512_set1_epi32(smallFieldStepDivisor));
  const __mmask16 large = _mm512_cmpgt_epi32_mask(m, _mm512_set1_epi32(largeFieldMagnitude));
  const __m512i bound = _mm512_mask_add_epi32(limit, large, limit, limit);
  return StepMasks{uint32_t(_mm512_cmpgt_epi32_mask(delta, _mm512_setzero_si512())),
                   uint32_t(_mm512_cmplt_epi32_mask(delta, _mm512_setzero_si512())),
                   uint32_t(_mm512_cmpge_epi32_mask(m, bound))};
}

/// Rows of sixteen steps for the forward walk, their fields gathered into
/// 32-bit lanes.
struct Avx512Steps {
  /// Steps per row.
  static constexpr int records = 16;
  __m512i offsets;      ///< lane i: i records, in bytes
  __m512i previous;     ///< lane 15: the field before the next row
  bool permuted;        ///< whether the stride is at most permutedStride
  __m512i byteIndices;  ///< when permuted, lane i: the bytes of record i among the 128 from the row's first
  uint64_t lowBytes;    ///< when permuted, the row's bytes among the first 64
  uint64_t highBytes;   ///< and among the next 64

  PACKTOOL_AVX512 void begin(int64_t stride, int32_t previousField) {
    offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                 _mm512_set1_epi32(int32_t(stride)));
    previous = _mm512_set1_epi32(previousField);
    permuted = stride <= permutedStride;
    if (permuted) {
      byteIndices = fieldByteIndices(offsets);
      const int64_t span = (records - 1) * stride + 2;
      lowBytes = span >= 64 ? ~uint64_t(0) : (uint64_t(1) << span) - 1;
      highBytes = span > 64 ? (uint64_t(1) << (span - 64)) - 1 : 0;
    }
  }

  /// The steps into the sixteen records from position on, whose four bytes
  /// each lie in the block.
  PACKTOOL_AVX512 StepMasks row(const uint8_t* block, int64_t position) {
    __m512i fields;
    if (permuted) {
      const __m512i low = _mm512_maskz_loadu_epi8(lowBytes, blockAt(block, position));
      const __m512i high = _mm512_maskz_loadu_epi8(highBytes, blockAt(block, position + 64));
      fields = gatheredFields(_mm512_permutex2var_epi8(low, byteIndices, high));
    } else {
      fields = gatheredFields(_mm512_i32gather_epi32(offsets, block + position, 1));
    }
    const StepMasks masks = rowSteps(fields, previous);
    previous = fields;
    return masks;
  }
};

/// Rows of sixteen steps for the backward walk, going down from the
/// candidate: lane i of a row is the step into the record i records below
/// its top. Backward runs are short, so one row serves the first run and
/// the runs after it until they leave it.
struct Avx512Runs {
  /// Steps per row.
  static constexpr int records = 16;
  const uint8_t* block;  ///< the block walked
  int64_t stride;        ///< the candidate's stride
  int64_t base;          ///< where the walk stops
  __m512i offsets;       ///< lane i: -i records, in bytes
  __m512i reachFloor;    ///< base + stride: records below it no walk examines
  __m512i fields;        ///< the row's fields
  __m512i positions;     ///< lane i: where record i of the row lies
  __m512i byteIndices;   ///< strides up to permutedStride: lane i, the bytes of record i among the 128 up to the top field's end
  int64_t top;           ///< position of the row's record 0
  int lane;              ///< lane of the walk's position
  int64_t lanePosition;  ///< where record lane lies
  StepMasks masks;       ///< the row's steps
  uint32_t outOfReach;   ///< lanes below reachFloor

  /// The first row, from the record below the candidate at p.
  PACKTOOL_AVX512 void begin(const uint8_t* walked, int64_t p, int64_t walkStride, int64_t walkBase) {
    block = walked;
    stride = walkStride;
    base = walkBase;
    offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15),
                                 _mm512_set1_epi32(int32_t(stride)));
    reachFloor = _mm512_set1_epi32(int32_t(base + stride));
    if (stride <= permutedStride) byteIndices = fieldByteIndices(_mm512_add_epi32(_mm512_set1_epi32(126), offsets));
    load(p - stride, _mm512_set1_epi32(w16(block, p)));
  }

  /// Gathers the row whose record 0 is at rowTop, below the record whose
  /// field is lane 15 of above. Records before the block start are not
  /// read: they lie below base, out of reach.
  PACKTOOL_AVX512 void load(int64_t rowTop, __m512i above) {
    top = rowTop;
    lane = 0;
    lanePosition = top;
    positions = _mm512_add_epi32(_mm512_set1_epi32(int32_t(top)), offsets);
    if (stride <= permutedStride) {
      const __m512i low = _mm512_maskz_loadu_epi8(bytesInBlock(top - 126), blockAt(block, top - 126));
      const __m512i high = _mm512_maskz_loadu_epi8(bytesInBlock(top - 62), blockAt(block, top - 62));
      fields = gatheredFields(_mm512_permutex2var_epi8(low, byteIndices, high));
    } else {
      const __mmask16 inBlock = _mm512_cmpge_epi32_mask(positions, _mm512_setzero_si512());
      fields = gatheredFields(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), inBlock, positions, block, 1));
    }
    masks = rowSteps(fields, above);
    outOfReach = _mm512_cmplt_epi32_mask(positions, reachFloor);
  }

  /// The mask of the 64 bytes from position that lie in the block, whose
  /// end is beyond them.
  static uint64_t bytesInBlock(int64_t position) {
    if (position >= 0) return ~uint64_t(0);
    return position > -64 ? ~uint64_t(0) << -position : 0;
  }

  /// Moves the walk to the reversal at position, in this row or a new one.
  PACKTOOL_AVX512 void seek(int64_t position) {
    if (position == lanePosition) return;  // where the run before it ended in this row
    const int64_t below = recordsIn(top - position, stride);
    if (position <= top && below < records) {
      lane = int(below);
      lanePosition = position;
    } else {
      load(position, _mm512_set1_epi32(w16(block, position + stride)));
    }
  }

  /// Counts the steps going dir from lane after on into small and tail, row
  /// after row, up to the first that reverses, lies out of reach or, when
  /// Joins, lies at join; the walk's lane is then that step's.
  template <bool Joins>
  [[gnu::always_inline]] PACKTOOL_AVX512 void walkToStop(int32_t dir, int after, __m512i join, int& small,
                                                         int64_t& tail) {
    for (;;) {
      const uint32_t ahead = (uint32_t(0xFFFF) << after) & 0xFFFF;
      const uint32_t continuing = dir > 0 ? masks.rising : masks.falling;
      uint32_t stops = outOfReach | (dir > 0 ? masks.falling : masks.rising);
      if constexpr (Joins) stops |= _mm512_cmpeq_epi32_mask(positions, join);
      stops &= ahead;
      const uint32_t run = (stops ? (stops & -stops) - 1 : 0xFFFF) & ahead;
      countMoves(masks, continuing, run, small, tail);
      if constexpr (countingWalks) walkCounters.backwardSteps += uint64_t(std::popcount(run));
      if (stops) {
        lane = std::countr_zero(stops);
        lanePosition = top - lane * stride;
        return;
      }
      load(top - records * stride, fields);
      after = 0;
    }
  }

  /// walkFirstRun in rows: each row's steps up to the first reversal, the
  /// known part of the run or base counted at once.
  PACKTOOL_AVX512 FirstRun firstRun(int64_t from, int32_t dir, size_t pair, WalkMemo& memo) {
    FirstRun& known = memo.backwardRuns[2 * pair + (dir > 0)];
    const int64_t joinAt = known.from <= from ? known.from : -1;  // never a position in reach when -1
    int small = 0;
    int64_t tail = 0;
    walkToStop<true>(dir, lane, _mm512_set1_epi32(int32_t(joinAt)), small, tail);
    int64_t reversal = -1;
    int64_t position;
    if (outOfReach & (uint32_t(1) << lane)) {
      position = top - (lane - 1) * stride;  // the last record examined
    } else if (lanePosition == joinAt) {
      position = joinAt;
      reversal = joinKnownRun(known, stride, base, small, tail);
    } else {
      countBackwardStep();
      position = lanePosition;
      reversal = position;
    }
    known = FirstRun{from, reversal, small != 0, tail, from - position};
    return known;
  }

  /// walkRun in rows: the run from the reversal at position counted up to
  /// its own reversal or base a row at a time.
  PACKTOOL_AVX512 bool run(int64_t& position, int& small, int64_t& tail) {
    seek(position);
    // The run goes the way of the step below the reversal, which is in the
    // masks unless the reversal is the row's last record.
    const int32_t runDirection = lane + 1 < records ? (masks.falling >> (lane + 1) & 1 ? -1 : 1)
                                                    : direction(w16(block, position - stride), w16(block, position));
    const uint32_t opening = uint32_t(1) << lane;
    if ((runDirection > 0 ? masks.rising : masks.falling) & opening) {
      if (masks.small & opening) {
        ++small;
        tail = 1;
      } else {
        ++tail;
      }
    }
    walkToStop<false>(runDirection, lane + 1, _mm512_setzero_si512(), small, tail);
    if (outOfReach & (uint32_t(1) << lane)) {
      position = top - (lane - 1) * stride;  // reached base at the last record examined
      return false;
    }
    countBackwardStep();
    position = lanePosition;
    return true;
  }
};

/// The scan a window at a time in 512-bit registers.
struct Avx512Scan {
  /// Three registers.
  static constexpr bool copiesCheaply = true;
  /// All small strides' candidates are tested at once.
  static constexpr bool testsSmallStridesTogether = true;
  /// The test is cheap enough to run for every window as it is counted.
  static constexpr bool testsSmallStridesAhead = true;
  /// Windows counted ahead of the one whose candidates are tried.
  static constexpr size_t countAhead = 4;
  /// A window's distances, counted: byte d holds how many are d.
  using Distances = __m256i;
  __m512i lastSeen;  ///< lane c: the last-seen position of nibble c modulo 256, in its low byte
  __m256i current;   ///< counts of distances 0..31 in the current period
  __m256i previous;  ///< counts of distances 0..31 in the previous period

  /// The backward walk with rows of steps.
  PACKTOOL_AVX512 static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                                                   WalkMemo& memo) {
    return walkBackward<Avx512Runs>(block, p, stride, base, memo);
  }

  /// The forward walk with rows of steps.
  PACKTOOL_AVX512 static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                                            TableEnd* result, WalkMemo& memo) {
    return walkForward<Avx512Steps>(block, len, start, stride, result, memo);
  }

  PACKTOOL_AVX512 void start() {
    lastSeen = _mm512_set1_epi32(0xFF);  // one before the block start
    current = _mm256_setzero_si256();
    previous = _mm256_setzero_si256();
  }

  /// The counts of the distances of the 32 bytes at windowStart into
  /// windowCounts (distance 0 and 31 counted too, but never read), and the
  /// last-seen table moved past them.
  PACKTOOL_AVX512 void distances(const uint8_t* block, int64_t windowStart, __m256i& windowCounts) {
    const __m512i bytes =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + windowStart)));
    const __m512i nibbles = _mm512_gf2p8affine_epi64_epi8(bytes, _mm512_set1_epi64(int64_t(highNibbleMatrix)), 0);
    // Byte j of the low half: the bit of its nibble among nibbles 0..7;
    // of the high half, among 8..15. Transposed, byte n of 64-bit lane q
    // holds the positions 8q + 7 - i of nibble n at bit i.
    const __m512i bits = _mm512_shuffle_epi8(avx512Row(avx512Constants.nibbleBits), nibbles);
    const __m512i transposed = _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(int64_t(bitPerByte)), bits, 0);
    const __m512i masks = _mm512_permutexvar_epi8(avx512Row(avx512Constants.nibbleMasks), transposed);

    // Each nibble's first byte, its distance from the last-seen table as
    // a one-hot bit (none from 32 up); the table moves to its last byte.
    // The positions, up to 32, and the table fit the low bytes of their
    // lanes, the others zero, so byte arithmetic wraps the distances
    // modulo 256 and keeps them valid shift counts; a nibble is absent
    // where its last position is 32.
    const __m512i window = _mm512_set1_epi32(int32_t(windowStart & 0xFF));
    const __m512i firstPosition = _mm512_lzcnt_epi32(masks);
    const __m512i lowestBit = _mm512_and_si512(masks, _mm512_sub_epi32(_mm512_setzero_si512(), masks));
    const __m512i lastPosition = _mm512_lzcnt_epi32(lowestBit);
    const __m512i fromLastSeen = _mm512_add_epi8(_mm512_sub_epi8(window, lastSeen), firstPosition);
    const __m512i firstRows = _mm512_sllv_epi32(_mm512_set1_epi32(1), fromLastSeen);
    lastSeen = _mm512_mask_add_epi8(lastSeen, _mm512_testn_epi8_mask(lastPosition, _mm512_set1_epi8(32)), window,
                                    lastPosition);

    // Row j: the one-hot distance of byte j, sixteen rows per half.
    // The dword permutes read only bits 0..3 of their indices, so one byte
    // permute gives both halves' nibbles, the second half's a shift away.
    const __m512i nibblePairs = _mm512_permutexvar_epi8(avx512Row(avx512Constants.positionNibbles), nibbles);
    __m512i columnCounts = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      const __m512i nibble = h == 0 ? nibblePairs : _mm512_srli_epi32(nibblePairs, 8);
      const __m512i earlier =
          _mm512_srlv_epi32(_mm512_permutexvar_epi32(nibble, masks), avx512Row(avx512Constants.gapShifts[h]));
      // The lowest bit of earlier above bit 0, which is always set.
      const __m512i gapRows = _mm512_andnot_si512(_mm512_sub_epi32(earlier, _mm512_set1_epi32(2)), earlier);
      const __m512i rows =
          _mm512_mask_permutexvar_epi32(gapRows, _mm512_testn_epi32_mask(gapRows, gapRows), nibble, firstRows);
      // Byte i of 64-bit lane 4g + b: how many of rows 8g .. 8g + 7 have bit 8b + i.
      const __m512i columns = _mm512_gf2p8affine_epi64_epi8(
          _mm512_set1_epi64(int64_t(bitPerByte)), _mm512_permutexvar_epi8(avx512Row(avx512Constants.columns), rows),
          0);
      columnCounts = _mm512_add_epi8(columnCounts, _mm512_popcnt_epi8(columns));
    }
    windowCounts = _mm256_add_epi8(_mm512_castsi512_si256(columnCounts), _mm512_extracti64x4_epi64(columnCounts, 1));
  }

  /// The histograms' part of a window: turns the periods over, adds the
  /// window's counts and returns the strides to try, as ScalarScan::window.
  PACKTOOL_AVX512 uint32_t count(const __m256i& windowCounts, bool fullTurnover, bool largeStrides) {
    if (fullTurnover) {
      previous = current;
      current = windowCounts;
    } else {
      previous = _mm256_mask_mov_epi8(previous, smallStrides, current);
      current = _mm256_mask_add_epi8(windowCounts, ~smallStrides, current, windowCounts);
    }
    // Counts of distances 1..maxStride never exceed 128, so a sum that
    // saturates is above either threshold.
    const __m256i hits = _mm256_adds_epu8(previous, current);
    const uint32_t enough = _mm256_cmpge_epu8_mask(hits, constantRow(vectorConstants.strideHits));
    return enough & (largeStrides ? allStrides : smallStrides);
  }

  /// Bit i set when the candidate test of stride passes at first + i, for
  /// every i < stride, sixteen positions at a time: a 256-bit register
  /// holds the sixteen fields, and the second sixteen are needed only above
  /// stride 16. Each byte read lies below first + 4 stride + 32.
  PACKTOOL_AVX512 static uint32_t candidates(const uint8_t* block, int64_t first, int64_t stride) {
    uint32_t found = sixteenCandidates(block, first, stride);
    if (stride > 16) found |= sixteenCandidates(block, first + 16, stride) << 16;
    return found & ((uint32_t(1) << stride) - 1);
  }

  /// Bits 0..15 of candidates, a byte permute of the 32 bytes of each
  /// record from first giving its fields: each byte read lies below
  /// first + 3 stride + 32.
  [[gnu::always_inline]] PACKTOOL_AVX512 static uint32_t sixteenCandidates(const uint8_t* block, int64_t first,
                                                                          int64_t stride) {
    __m256i fields[4];
    for (int m = 0; m < 4; ++m) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + first + m * stride));
      fields[m] = _mm256_permutexvar_epi8(constantRow(avx512Constants.fieldBytes), bytes);
    }
    return passes(fields);
  }

  /// The candidate tests of all small strides at the window at windowStart,
  /// bit smallCandidateBit(k, i) for the position windowStart + i, in one
  /// go: a byte permute of the window gives every candidate's fields, all
  /// in its first 17 bytes.
  PACKTOOL_AVX512 static uint32_t smallCandidates(const uint8_t* block, int64_t windowStart) {
    const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + windowStart));
    __m256i fields[4];
    for (int m = 0; m < 4; ++m)
      fields[m] = _mm256_permutexvar_epi8(constantRow(avx512Constants.smallFields[m]), window);
    return passes(fields) & ((uint32_t(1) << smallCandidateBit(smallStrideLimit + 1, 0)) - 1);
  }

  /// The candidate test in every 16-bit lane, given the fields of the four
  /// records: bit i set where lane i passes. The conditions are combined
  /// in vectors, the spreads by their maximum and the sums' differences by
  /// an or, so that a single masked test stands between them and the
  /// branch on the result.
  [[gnu::always_inline]] PACKTOOL_AVX512 static uint32_t passes(const __m256i (&fields)[4]) {
    // |a - b| <= spread for consecutive high bytes.
    __m256i high[4];
    for (int m = 0; m < 4; ++m) high[m] = _mm256_srli_epi16(fields[m], 8);
    __m256i spread = _mm256_abs_epi16(_mm256_sub_epi16(high[0], high[1]));
    for (int m = 1; m < 3; ++m)
      spread = _mm256_max_epu16(spread, _mm256_abs_epi16(_mm256_sub_epi16(high[m], high[m + 1])));
    const __mmask16 close = _mm256_cmple_epu16_mask(spread, _mm256_set1_epi16(candidateHighByteSpread));
    // Sums of signed 16-bit fields are equal exactly when both their
    // wrapped and their saturated 16-bit sums are.
    const __m256i differ = _mm256_or_si256(
        _mm256_xor_si256(_mm256_add_epi16(fields[0], fields[1]), _mm256_add_epi16(fields[2], fields[3])),
        _mm256_xor_si256(_mm256_adds_epi16(fields[0], fields[1]), _mm256_adds_epi16(fields[2], fields[3])));
    return _mm256_mask_test_epi16_mask(close, differ, differ);
  }
};

/// tableWalks::scanWindows with the AVX-512 scan.
PACKTOOL_AVX512 void scanWindowsAvx512(const uint8_t* block, const ScanStep* steps, size_t count,
                                       uint32_t* strides) {
  scanStepsWith<Avx512Scan>(block, steps, count, strides);
}

/// detectTables with the AVX-512 scan.
PACKTOOL_AVX512 void detectTablesAvx512(uint8_t* block, int32_t len, TableSideStreams& streams) {
  Avx512Scan scan;
  scanBlock(scan, block, len, streams);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

// ---- Extensions and scan paths ---------------------------------------------

namespace tableWalks {

WalkCounters walkCounters;
#ifdef PACKTOOL_WALK_COUNTERS
int64_t walkRecordsPerByte = defaultWalkRecordsPerByte;
#endif

WalkMemo makeMemo() {
  WalkMemo memo;
  memo.backwardRuns.assign(2 * strideAlignmentPairs, FirstRun{-1, -1, false, 0, 0});
  memo.lastForward.assign(2 * strideAlignmentPairs, ForwardResult{-1, 0, 0});
  memo.endlessFrom.assign(2 * strideAlignmentPairs, -1);
  memo.backward.capacity = outcomeCapacity;
  return memo;
}

TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo) {
  return walkBackward<PlainRuns>(block, p, stride, base, memo);
}

bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                   WalkMemo& memo) {
  return walkForward<PlainSteps>(block, len, start, stride, result, memo);
}

TableStart extendBackwardOn(ScanPath path, const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                            WalkMemo& memo) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) return Avx512Scan::extendBackward(block, p, stride, base, memo);
#endif
  return extendBackward(block, p, stride, base, memo);
}

bool extendForwardOn(ScanPath path, const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                     TableEnd* result, WalkMemo& memo) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) return Avx512Scan::extendForward(block, len, start, stride, result, memo);
#endif
  return extendForward(block, len, start, stride, result, memo);
}

bool scanPathAvailable(ScanPath path) {
  switch (path) {
    case ScanPath::Scalar:
      return true;
    case ScanPath::Avx2:
#if PACKTOOL_TABLE_AVX2
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case ScanPath::Avx512:
#if PACKTOOL_TABLE_AVX512
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512bitalg") && __builtin_cpu_supports("gfni");
#else
      return false;
#endif
  }
  return false;
}

ScanPath fastestScanPath() {
  static const ScanPath fastest = scanPathAvailable(ScanPath::Avx512) ? ScanPath::Avx512
                                  : scanPathAvailable(ScanPath::Avx2) ? ScanPath::Avx2
                                                                      : ScanPath::Scalar;
  return fastest;
}

void detectTablesOn(ScanPath path, uint8_t* block, int32_t len, TableSideStreams& streams) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) {
    detectTablesAvx512(block, len, streams);
    return;
  }
#endif
#if PACKTOOL_TABLE_AVX2
  if (path == ScanPath::Avx2) {
    detectTablesAvx2(block, len, streams);
    return;
  }
#endif
  ScalarScan scan;
  scanBlock(scan, block, len, streams);
}

void scanWindows(ScanPath path, const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) {
    scanWindowsAvx512(block, steps, count, strides);
    return;
  }
#endif
#if PACKTOOL_TABLE_AVX2
  if (path == ScanPath::Avx2) {
    scanWindowsAvx2(block, steps, count, strides);
    return;
  }
#endif
  ScalarScan scan;
  scan.start();
  for (size_t i = 0; i < count; ++i)
    strides[i] = scan.window(block, steps[i].windowStart, steps[i].fullTurnover, steps[i].largeStrides);
}

uint32_t testCandidates(ScanPath path, const uint8_t* block, int64_t first, int64_t stride) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) return Avx512Scan::candidates(block, first, stride);
#endif
#if PACKTOOL_TABLE_AVX2
  if (path == ScanPath::Avx2) return Avx2Scan::candidates(block, first, stride);
#endif
  return ScalarScan::candidates(block, first, stride);
}

uint32_t testSmallCandidates(ScanPath path, const uint8_t* block, int64_t windowStart) {
#if PACKTOOL_TABLE_AVX512
  if (path == ScanPath::Avx512) return Avx512Scan::smallCandidates(block, windowStart);
#endif
#if PACKTOOL_TABLE_AVX2
  if (path == ScanPath::Avx2) return Avx2Scan::smallCandidates(block, windowStart);
#endif
  uint32_t found = 0;
  for (int64_t k = 1; k <= smallStrideLimit; ++k)
    found |= ScalarScan::candidates(block, windowStart, k) << smallCandidateBit(int(k), 0);
  return found;
}

}  // namespace tableWalks

// ---- Kernels ---------------------------------------------------------------

void detectTables(uint8_t* block, int32_t len, TableSideStreams& streams) {
  detectTablesOn(fastestScanPath(), block, len, streams);
}

uint32_t transformTable(uint8_t* table, uint32_t stride, uint32_t count, GrowBuffer& scratch) {
  // The record size and count as signed numbers: k columns, n records.
  const int64_t k = stride;
  const int64_t n = count;
  bool isDelta[maxStride];
  if (allDeltaStrides >> k & 1) {
    for (int64_t c = 0; c < k; ++c) isDelta[c] = true;
  } else {
    int64_t changes[maxStride] = {};
    for (int64_t r = 0; r + 1 < n; ++r) {
      const uint8_t* record = table + r * k;
      for (int64_t c = 0; c < k; ++c) changes[c] += record[c] != record[c + k];
    }
    for (int64_t c = 0; c < k; ++c) isDelta[c] = deltaColumnShare * changes[c] >= n;
  }

  // Last record first, so each is reduced against the original bytes of the
  // one before it; adjacent delta columns subtract as one little-endian number.
  for (int64_t r = n - 1; r >= 1; --r) {
    uint8_t* record = table + r * k;
    const uint8_t* previous = record - k;
    int borrow = 0;
    for (int64_t c = 0; c < k; ++c) {
      if (!isDelta[c]) {
        borrow = 0;
        continue;
      }
      const int cur = record[c];
      const int prev = previous[c] + borrow;
      record[c] = uint8_t(cur - prev);
      borrow = cur < prev;
    }
  }

  uint32_t columnMask = uint32_t(1) << k;
  int64_t plain = 0;
  for (int64_t c = 0; c < k; ++c) {
    if (!isDelta[c]) {
      columnMask |= uint32_t(1) << c;
      ++plain;
    }
  }
  // With all columns of one kind the regrouped layout is the record layout.
  if (plain != 0 && plain != k) {
    const uint32_t bytes = uint32_t(n * k);
    reserve(scratch, bytes);
    std::memcpy(scratch.storage, table, bytes);
    uint8_t* plainOut = table;
    uint8_t* deltaOut = table + n * plain;
    for (int64_t r = 0; r < n; ++r) {
      const uint8_t* record = scratch.storage + r * k;
      for (int64_t c = 0; c < k; ++c) *(isDelta[c] ? deltaOut++ : plainOut++) = record[c];
    }
  }
  return columnMask;
}
