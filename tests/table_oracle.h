// The plain detector that every scan path is held to: detectTables restated
// from its definition, without remembered walks, budgets or vector scans,
// with its own copy of the tuning constants. The table tests and the table
// fuzz target compare every path this machine runs with it.
#pragma once
#include <bit>      // std::bit_cast
#include <cmath>    // std::fma, std::log
#include <cstdint>
#include <cstring>  // std::memcmp

#include "filters/table/table.h"

namespace reference {

// ---- Tuning parameters -----------------------------------------------------

// Written out again rather than taken from the detector, so that a constant
// changed there by mistake shows in the comparisons; the step and run
// limits are literals where the rules below use them.
constexpr int64_t windowSize = 32;
constexpr int64_t firstWindow = 30;
constexpr int smallStrideLimit = 4;
constexpr int smallStrideHits = 12;
constexpr int largeStrideHits = 24;
constexpr int64_t largeStrideLookBack = 96;
constexpr int candidateHighByteSpread = 8;
const double costSlope = std::bit_cast<double>(uint64_t(0x40171547652B8301));
constexpr double costBase = 30.0;

// ---- Field arithmetic ------------------------------------------------------

/// The signed 16-bit little-endian field at x.
inline int32_t w16(const uint8_t* block, int64_t x) {
  return int16_t(uint16_t(block[x] | block[x + 1] << 8));
}

/// Below this step magnitude a step from or to v counts as small.
inline int32_t tolerance(int32_t v) {
  const int32_t m = v < 0 ? -v : v;
  return m > 4095 ? m / 6 : m / 3;
}

/// -1 when a < b, else +1.
inline int32_t direction(int32_t a, int32_t b) { return a < b ? -1 : 1; }

inline int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

// ---- Tests and extensions --------------------------------------------------

/// Four consecutive fields whose high bytes stay close and whose values are
/// not balanced in pairs (which rules out constant fields).
inline bool isCandidate(const uint8_t* block, int64_t p, int64_t k) {
  const auto close = [&](int64_t a, int64_t b) {
    return magnitude(int32_t(block[a]) - int32_t(block[b])) <= candidateHighByteSpread;
  };
  return close(p + 1, p + k + 1) && close(p + k + 1, p + 2 * k + 1) &&
         w16(block, p) + w16(block, p + k) != w16(block, p + 2 * k) + w16(block, p + 3 * k) &&
         close(p + 2 * k + 1, p + 3 * k + 1);
}

/// Walks back from the candidate at p over runs of the field, one record at
/// a time, and returns the table start: the first record of the furthest run
/// accepted before two weak runs in a row (or base) stop the walk.
inline int64_t extendBackward(const uint8_t* block, int64_t p, int64_t k, int64_t base) {
  int64_t start = p;
  if (p - 2 * k < base) return start;
  int32_t runDirection = direction(w16(block, p - k), w16(block, p));
  int small = 0;
  int64_t tail = 0;
  bool first = true;
  bool tolerated = false;
  for (int64_t v = p - k;; v -= k) {
    const int32_t w = w16(block, v);
    const int32_t delta = w - w16(block, v + k);
    if (delta != 0) {
      if (delta * runDirection <= 0) {
        // The run reverses here: keep it if it moved in enough small steps,
        // let one weak run pass, stop at the second.
        if (small > 3 || first) {
          start = v + tail * k;
          tolerated = false;
        } else if (tolerated) {
          break;
        } else {
          tolerated = true;
        }
        runDirection = direction(w16(block, v - k), w);
        small = 0;
        tail = 0;
        first = false;
      }
      // A reversing step that already goes the new run's way is its first step.
      if (delta * runDirection > 0) {
        if (magnitude(delta) < tolerance(w)) {
          ++small;
          tail = 1;
        } else {
          ++tail;
        }
      }
    }
    if (v - 2 * k < base) break;
  }
  return start;
}

/// Where the forward walk ends the table.
struct TableEnd {
  int64_t end;       ///< exclusive end of the table; the start when no run was recorded
  int64_t bigSteps;  ///< equal and big steps counted up to that end
};

/// Walks forward from the table start over runs of the field and returns
/// the end of the last run accepted before two weak runs in a row or the
/// block end. False when the block is too short for the walk to begin.
inline bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t k, TableEnd* result) {
  if (start + 2 * k + 2 > len) return false;
  int32_t runDirection = direction(w16(block, start + k), w16(block, start));
  result->end = start;
  result->bigSteps = 0;
  int64_t sum = 0;
  int small = 0;
  int64_t tail = 0;
  bool first = true;
  bool tolerated = false;
  int64_t q = start + k;
  for (;;) {
    const int32_t o = w16(block, q);
    const int32_t delta = o - w16(block, q - k);
    int64_t next = q + k;
    if (delta == 0) {
      ++sum;
    } else if (delta * runDirection > 0) {
      if (magnitude(delta) < tolerance(o)) {
        ++small;
        tail = 1;
      } else {
        ++sum;
        ++tail;
      }
    } else {
      if (small > 3 || first) {
        result->end = q - tail * k;
        result->bigSteps = sum;
        tolerated = false;
      } else if (tolerated) {
        break;
      } else {
        tolerated = true;
      }
      runDirection = direction(w16(block, q + k), o);
      small = 0;
      tail = 0;
      first = false;
      if (delta * runDirection > 0) next = q;  // the step opens the new run
    }
    if (next + k + 2 > len) break;
    q = next;
  }
  return true;
}

/// Whether n records of stride k, of which bigSteps moved in equal or big
/// steps, pay for a descriptor at distance offset from the previous table.
inline bool paysOff(int64_t n, int64_t bigSteps, int64_t k, int64_t offset) {
  const int64_t diff = n - bigSteps;
  if (offset <= 0) offset = 1;
  // The threshold must come out bit-identical everywhere: single precision
  // first, then one fused rounding.
  const double distance = double(float(offset));
  const double x = std::fma(std::log(distance), costSlope, costBase);
  const uint64_t threshold = uint64_t(x * x);
  return diff * diff * k > int64_t(threshold);
}

/// detectTables restated plainly: every extension walked afresh from every
/// window, every restart taken, no budget.
inline void referenceDetectTables(uint8_t* block, int32_t blockLength, TableSideStreams& streams) {
  GrowBuffer& offsets = streams.offsets;
  GrowBuffer& masks = streams.masks;
  GrowBuffer& counts = streams.counts;
  GrowBuffer& scratch = streams.scratch;
  const int64_t len = blockLength;
  int64_t lastSeen[16];  // latest position of each high nibble
  for (int64_t& position : lastSeen) position = -1;
  // Distance counts, indexed modulo 256; only entries 1..maxStride matter.
  uint8_t current[256] = {};
  uint8_t previous[256] = {};
  unsigned phase = 0;
  int64_t base = 0;

  int64_t W = firstWindow;
  while (W + windowSize < len) {
    // Repeated bytes and period-3 patterns carry no table worth the search.
    if (std::memcmp(block + W, block + W + 3, 4) == 0) {
      W += windowSize;
      continue;
    }

    const int turnover = phase == 0 ? int(maxStride) : smallStrideLimit;
    for (int d = 1; d <= turnover; ++d) {
      previous[d] = current[d];
      current[d] = 0;
    }
    for (int64_t q = W; q < W + windowSize; ++q) {
      const int nibble = block[q] >> 4;
      ++current[uint8_t(q - lastSeen[nibble])];
      lastSeen[nibble] = q;
    }
    phase = (phase + 1) & 3;
    const int64_t largestStride = phase == 0 ? int64_t(maxStride) : smallStrideLimit;

    bool accepted = false;
    for (int64_t k = 1; k <= largestStride && !accepted; ++k) {
      const int hits = previous[k] + current[k];
      int64_t firstCandidate = W;
      if (k <= smallStrideLimit) {
        if (hits < smallStrideHits) continue;
      } else {
        if (hits < largeStrideHits) continue;
        firstCandidate = W - largeStrideLookBack;
      }
      for (int64_t p = firstCandidate; p < firstCandidate + k; ++p) {
        if (!isCandidate(block, p, k)) continue;
        const int64_t start = extendBackward(block, p, k, base);
        TableEnd end;
        if (!extendForward(block, len, start, k, &end)) continue;
        const int64_t n = (end.end - start) / k;
        if (!paysOff(n, end.bigSteps, k, start - base)) continue;

        const uint32_t columnMask = transformTable(block + start, uint32_t(k), uint32_t(n), scratch);
        appendU32(offsets, uint32_t(start - base));
        appendU32(masks, columnMask);
        appendU32(counts, uint32_t(n));
        base = W = end.end;
        phase = 0;
        accepted = true;
        break;
      }
    }
    if (!accepted) W += windowSize;
  }
}

}  // namespace reference
