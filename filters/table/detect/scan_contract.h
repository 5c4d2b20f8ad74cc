// What the main scan needs of a window scan, as concepts: every scan path
// provides one type that meets WindowScan, and either counts a window at a
// time (OneWindowAtATime) or, cheap to copy, lets the main scan count
// windows ahead of the one it tries (CountsAhead).
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>  // std::is_trivially_copyable_v

#include "filters/table/detect/walk_memo.h"

/// The main scan's needs of every window scan: the state before a block's
/// first window; the two walks that extend a candidate; the candidate tests
/// of one stride (bit i for position first + i, i < stride) and of all the
/// small strides at a window (bit smallCandidateBit(k, i)); and whether the
/// small strides' candidates are tested together, with smallCandidates,
/// rather than stride by stride.
template <class Scan>
concept WindowScan = requires(Scan scan, const uint8_t* block, int64_t position, int64_t stride, WalkMemo& memo,
                              tableDetect::TableEnd* end) {
  scan.start();
  { Scan::extendBackward(block, position, stride, position, memo) } -> std::same_as<tableDetect::TableStart>;
  { Scan::extendForward(block, position, position, stride, end, memo) } -> std::same_as<bool>;
  { Scan::candidates(block, position, stride) } -> std::same_as<uint32_t>;
  { Scan::smallCandidates(block, position) } -> std::same_as<uint32_t>;
  { Scan::testsSmallStridesTogether } -> std::convertible_to<bool>;
};

/// A scan that counts each window in one call: turns the periods over (all
/// of them or the small strides'), counts the window at windowStart and
/// returns the strides it tries (bit k for stride k, the large ones only
/// when asked).
template <class Scan>
concept OneWindowAtATime = WindowScan<Scan> && requires(Scan scan, const uint8_t* block, int64_t windowStart,
                                                        bool fullTurnover, bool largeStrides) {
  { scan.window(block, windowStart, fullTurnover, largeStrides) } -> std::same_as<uint32_t>;
};

/// A scan cheap enough to copy for every window that counts in two steps,
/// so that the main scan can count windows ahead: summarize, which reads
/// the window's bytes and carries only the nibbles' last-seen positions
/// from window to window, then count, which adds the summary to the
/// histograms and picks the strides as OneWindowAtATime's window does. The
/// last-seen positions can be read and put back (positions, resume), as a
/// summary made ahead moves them past a window not yet counted. countAhead
/// is how many windows are counted ahead; testsSmallStridesAhead whether
/// the small strides' candidates are tested as each window is counted.
template <class Scan>
concept CountsAhead =
    WindowScan<Scan> && std::is_trivially_copyable_v<Scan> &&
    requires(Scan scan, const Scan& counted, const uint8_t* block, int64_t windowStart,
             typename Scan::Summary& summary, typename Scan::Positions positions, bool fullTurnover,
             bool largeStrides) {
      { Scan::countAhead } -> std::convertible_to<size_t>;
      { Scan::testsSmallStridesAhead } -> std::convertible_to<bool>;
      scan.summarize(block, windowStart, summary);
      { scan.count(summary, fullTurnover, largeStrides) } -> std::same_as<uint32_t>;
      { counted.positions() } -> std::convertible_to<typename Scan::Positions>;
      scan.resume(positions);
    };
