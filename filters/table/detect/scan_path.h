// The detector's scan paths: one record per path, handed out by scanPath,
// the only place that knows which paths exist, and their list for the door
// (scan_door.h). detectTables takes the path the door chooses, the fastest
// one this processor runs unless forced; tests and benchmarks take each
// one in turn through the same records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filters/scan_door.h"
#include "filters/table/detect/walk_memo.h"
#include "filters/table/table.h"

namespace tableDetect {

/// A way of scanning the windows of a block, slowest first. Every path
/// gives the same histograms, strides and tables as the scalar one, which
/// defines them, so the output never depends on the machine.
enum class ScanPath : uint8_t {
  Scalar,  ///< one byte at a time; runs everywhere
  Avx2,    ///< a window at a time in 256-bit registers; x86-64 with AVX2 only
  Avx512,  ///< a window at a time in 512-bit registers; x86-64 with the AVX-512 subsets of cpu.h only
};

/// Number of scan paths.
constexpr size_t scanPathCount = 3;

/// One window of a scan driven by hand.
struct ScanStep {
  int64_t windowStart;  ///< where the window starts; its windowSize bytes must lie in the block
  bool fullTurnover;    ///< whether all strides' periods turn over before it, or only the small ones
  bool largeStrides;    ///< whether the large strides are tried after it
};

/// What a scan path provides. Every function but available may be called
/// only where available() is true.
struct ScanPathRecord {
  const char* name;   ///< "scalar", "avx2" or "avx512", as tests and benchmarks name the path
  bool (*available)();  ///< whether this processor runs the path
  /// detectTables on the path.
  void (*detect)(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams);
  /// The path's window scan from its initial state over count steps,
  /// storing the mask of strides each window tries (bit k for stride k).
  void (*scanWindows)(const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides);
  /// The candidate tests of stride (1..maxStride) at first + i for i <
  /// stride, bit i set for each that passes; the bytes first .. first +
  /// 4 * stride + 32 must lie in the block.
  uint32_t (*testCandidates)(const uint8_t* block, int64_t first, int64_t stride);
  /// The candidate tests of the small strides at the window at
  /// windowStart: bit smallCandidateBit(k, i) for stride k at windowStart + i.
  uint32_t (*testSmallCandidates)(const uint8_t* block, int64_t windowStart);
  /// Walks back from the candidate at p over runs of the field, one record
  /// (stride bytes) at a time, and returns the table start: the first
  /// record of the furthest run accepted before two weak runs in a row (or
  /// base) stop the walk. base must never decrease from one call to the
  /// next with the same memo.
  TableStart (*extendBackward)(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo);
  /// Walks forward from the table start over runs of the field and stores
  /// in result the end of the last run accepted before two weak runs in a
  /// row or the block end of len bytes. False when the block is too short
  /// for the walk to begin.
  bool (*extendForward)(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                        WalkMemo& memo);
};

/// The record of path; on a build for another processor than x86-64 the
/// vector paths' records say they are unavailable.
const ScanPathRecord& scanPath(ScanPath path);

}  // namespace tableDetect

/// The detector's scan paths, for the door: available as their records say.
template <>
struct ScanPathList<tableDetect::ScanPath> {
  /// Number of paths.
  static constexpr size_t count = tableDetect::scanPathCount;
  static bool available(tableDetect::ScanPath path) { return tableDetect::scanPath(path).available(); }
};
