// The main scan, written once for every scan path: window after window,
// the strides a window scan picks are tried candidate by candidate, each
// extended both ways, costed and, when it pays off, rewritten; then the
// scan goes on at the table end. Each scan file instantiates scanBlock
// with its own window scan inside a function compiled for its
// instructions.
#pragma once
#include <array>      // std::array
#include <bit>        // std::countr_zero
#include <cmath>      // std::fma, std::log
#include <cstddef>
#include <cstdint>
#include <cstring>    // std::memcmp
#include <utility>    // std::pair

#include "filters/table/detect/scan_contract.h"
#include "filters/table/detect/walks.h"
#include "filters/table/detect/scan_path.h"
#include "filters/table/table.h"

namespace tableDetect {

// ---- Cost ------------------------------------------------------------------

/// Whether records of stride, of which bigSteps moved in equal or big steps,
/// pay for a descriptor at distance offset from the previous table.
inline bool paysOff(int64_t records, int64_t bigSteps, int64_t stride, int64_t offset) {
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
  WalkMemo& memo;             ///< walks remembered across windows

  /// Extends, costs and, when it pays off, transforms the candidate at p of
  /// stride found by the window at windowStart; then sets windowStart to
  /// where the scan goes on and returns true. The walks are Scan's.
  template <WindowScan Scan>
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
  std::array<std::pair<uint8_t, uint8_t>, smallCandidateCount> at{};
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
template <WindowScan Scan>
[[gnu::always_inline]] inline bool tryStride(BlockScan& state, int64_t stride, int64_t& windowStart) {
  const int64_t firstCandidate = stride <= smallStrideLimit ? windowStart : windowStart - largeStrideLookBack;
  for (uint32_t found = Scan::candidates(state.block, firstCandidate, stride); found != 0; found &= found - 1)
    if (state.template tryCandidate<Scan>(firstCandidate + std::countr_zero(found), stride, windowStart)) return true;
  return false;
}

/// The candidate bits of the small strides set in strides at the window at
/// windowStart, which hold all their candidates, tested at once.
template <WindowScan Scan>
[[gnu::always_inline]] inline uint32_t smallCandidatesOf(const uint8_t* block, uint32_t strides, int64_t windowStart) {
  return Scan::smallCandidates(block, windowStart) & smallCandidateBits[(strides & smallStrides) >> 1];
}

/// tryStride for each small stride set in strides, in increasing order,
/// with their candidates from smallCandidatesOf, or aheadFound when
/// Scan::testsSmallStridesAhead.
template <WindowScan Scan>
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
template <WindowScan Scan>
[[gnu::always_inline]] inline bool tryStrides(BlockScan& state, uint32_t strides, uint32_t aheadFound,
                                              int64_t& windowStart) {
  uint32_t oneByOne = strides;
  if constexpr (Scan::testsSmallStridesTogether) {
    oneByOne &= ~smallStrides;
    if (trySmallStrides<Scan>(state, strides, aheadFound, windowStart)) return true;
  }
  if constexpr (Scan::testsSmallStridesTogether) {
    // The strides tried one by one are the large ones: all their candidate
    // tests first, which have no effect, so that a window none of whose
    // large strides has a candidate (most of them) takes one branch.
    if (oneByOne == 0) return false;
    const int64_t firstCandidate = windowStart - largeStrideLookBack;
    uint32_t found[maxStride + 1];
    uint32_t any = 0;
    for (uint32_t left = oneByOne; left != 0; left &= left - 1) {
      const int stride = std::countr_zero(left);
      found[stride] = Scan::candidates(state.block, firstCandidate, stride);
      any |= found[stride];
    }
    if (any == 0) return false;
    for (; oneByOne != 0; oneByOne &= oneByOne - 1) {
      const int stride = std::countr_zero(oneByOne);
      for (uint32_t bits = found[stride]; bits != 0; bits &= bits - 1)
        if (state.template tryCandidate<Scan>(firstCandidate + std::countr_zero(bits), stride, windowStart))
          return true;
    }
    return false;
  }
  for (; oneByOne != 0; oneByOne &= oneByOne - 1)
    if (tryStride<Scan>(state, std::countr_zero(oneByOne), windowStart)) return true;
  return false;
}

/// The main scan a window at a time: counts the window at windowStart into
/// scan, moving the phase on, and tries the strides it picks.
template <OneWindowAtATime Scan>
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
/// state after it. The summary of the next window is made before this
/// one's is counted, so that the two overlap.
template <CountsAhead Scan>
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
  Scan next;                        ///< counts of the newest counted window, positions past the pending one
  int64_t nextStart;                ///< where the search for windows goes on
  unsigned phase = 0;               ///< analysed windows since the last full turnover, modulo largeStridePeriod
  bool pending = false;             ///< whether a window's summary waits to be counted
  typename Scan::Summary pendingSummary{};  ///< that summary
  int64_t pendingStart = 0;                 ///< and where that window starts

  /// Counts windows until Scan::countAhead of them wait or the block has no
  /// more.
  [[gnu::always_inline]] void fill(const uint8_t* block, int64_t len) {
    while (counted < Scan::countAhead) {
      if (!pending) {
        pendingStart = analysedWindow(block, len, nextStart);
        if (pendingStart + windowSize >= len) return;  // no window left to count
        next.summarize(block, pendingStart, pendingSummary);
        nextStart = pendingStart + windowSize;
        pending = true;
      }
      countPending(block, len);
    }
  }

  /// Summarizes the window after the pending one, then counts the pending
  /// one's summary and queues it with the strides the counts pick.
  [[gnu::always_inline]] void countPending(const uint8_t* block, int64_t len) {
    Counted& window = ahead[(oldest + counted++) % Scan::countAhead];
    window.windowStart = pendingStart;
    const typename Scan::Positions positionsAfter = next.positions();
    const int64_t followingStart = analysedWindow(block, len, nextStart);
    pending = followingStart + windowSize < len;
    typename Scan::Summary followingSummary{};
    if (pending) next.summarize(block, followingStart, followingSummary);
    const unsigned nextPhase = (phase + 1) % largeStridePeriod;
    window.strides = next.count(pendingSummary, phase == 0, nextPhase == 0);
    // Tested here, the candidates are known long before the branch on
    // them, which then costs less when mispredicted; the bytes tested do
    // not change before the window is tried, since an accepted table drops
    // the windows counted after its own.
    if constexpr (Scan::testsSmallStridesAhead)
      window.smallFound = smallCandidatesOf<Scan>(block, window.strides, window.windowStart);
    phase = nextPhase;
    window.after = next;
    window.after.resume(positionsAfter);
    pendingStart = followingStart;
    pendingSummary = followingSummary;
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
template <CountsAhead Scan>
[[gnu::always_inline]] inline void scanWindowsAhead(const Scan& scan, BlockScan& state, int64_t windowStart) {
  WindowsAhead<Scan> windows;
  windows.next = scan;
  windows.nextStart = windowStart;
  for (;;) {
    windows.fill(state.block, state.len);
    if (windows.counted == 0) return;
    const typename WindowsAhead<Scan>::Counted& window = windows.ahead[windows.oldest];
    int64_t at = window.windowStart;
    // smallFound is set only for the scans that test ahead; there a window
    // whose small strides found no candidate and that tries no large stride
    // has nothing to try, which the branch tells less often wrong than
    // whether it tries any stride.
    const bool triesAny = Scan::testsSmallStridesAhead ? (window.smallFound | (window.strides & ~smallStrides)) != 0
                                                       : window.strides != 0;
    if (triesAny &&
        tryStrides<Scan>(state, window.strides, Scan::testsSmallStridesAhead ? window.smallFound : 0, at)) {
      windows.restartAfter(window, at);
    } else {
      windows.dropOldest();
    }
  }
}

/// The main scan with the window scan Scan, whose state starts fresh: a
/// window at a time, or counting ahead when it can; memo is emptied first.
template <WindowScan Scan>
[[gnu::always_inline]] inline void scanBlock(Scan& scan, uint8_t* block, int32_t blockLength, WalkMemo& memo,
                                             TableSideStreams& streams) {
  const int64_t len = blockLength;
  scan.start();
  resetWalkMemo(memo);
  if constexpr (countingWalks) walkCounters = {};
  BlockScan state{block,
                  len,
                  &streams,
                  0,
                  len + rescanAllowance,
                  walkRecordsPerByte * len + walkAllowance,
                  memo};
  const int64_t windowStart = analysedWindow(block, len, firstWindow);
  if constexpr (CountsAhead<Scan>) {
    scanWindowsAhead(scan, state, windowStart);
  } else {
    scanEachWindow(scan, state, windowStart);
  }
  if constexpr (countingWalks) {
    walkCounters.recordsCharged = uint64_t(walkRecordsPerByte * len + walkAllowance - state.walkBudget);
    walkCounters.rescannedBytes = uint64_t(len + rescanAllowance - state.rescanBudget);
  }
}

/// The window scan Scan driven by hand over count steps from its initial
/// state, the strides each window tries stored in strides.
template <WindowScan Scan>
[[gnu::always_inline]] inline void scanSteps(const uint8_t* block, const ScanStep* steps, size_t count,
                                             uint32_t* strides) {
  Scan scan;
  scan.start();
  for (size_t i = 0; i < count; ++i) {
    if constexpr (CountsAhead<Scan>) {
      typename Scan::Summary summary;
      scan.summarize(block, steps[i].windowStart, summary);
      strides[i] = scan.count(summary, steps[i].fullTurnover, steps[i].largeStrides);
    } else {
      strides[i] = scan.window(block, steps[i].windowStart, steps[i].fullTurnover, steps[i].largeStrides);
    }
  }
}

}  // namespace tableDetect
