// The scalar scan path: the window scan byte by byte, as the format defines
// it, with the plain walks. It runs on every processor and is compiled for
// the build's baseline only; the build checks that it holds no AVX
// instruction.
#include <cstring>  // std::memcpy, std::memset
#include <utility>  // std::swap

#include "filters/table/detect/main_scan.h"

namespace tableDetect {
namespace {

/// The scan byte by byte, as the format defines it.
struct ScalarScan {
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
    return extendBackwardPlain(block, p, stride, base, memo);
  }

  /// The plain forward walk.
  static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                            WalkMemo& memo) {
    return extendForwardPlain(block, len, start, stride, result, memo);
  }

  /// candidateMask, which tests the positions one by one.
  static uint32_t candidates(const uint8_t* block, int64_t first, int64_t stride) {
    return candidateMask(block, first, stride);
  }

  /// The small strides' candidates at windowStart, stride by stride.
  static uint32_t smallCandidates(const uint8_t* block, int64_t windowStart) {
    uint32_t found = 0;
    for (int k = 1; k <= smallStrideLimit; ++k) found |= candidateMask(block, windowStart, k) << smallCandidateBit(k, 0);
    return found;
  }
};

/// detectTables on the scalar path.
void detectScalar(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams) {
  ScalarScan scan;
  scanBlock(scan, block, len, memo, streams);
}

/// ScanPathRecord::scanWindows on the scalar path.
void scanWindowsScalar(const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides) {
  scanSteps<ScalarScan>(block, steps, count, strides);
}

}  // namespace

extern const ScanPathRecord scalarScanPath{
    "scalar",          [] { return true; },          detectScalar,
    scanWindowsScalar, ScalarScan::candidates,       ScalarScan::smallCandidates,
    extendBackwardPlain, extendForwardPlain};

}  // namespace tableDetect
