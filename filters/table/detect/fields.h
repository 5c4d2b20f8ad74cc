// The arithmetic of the detector's 16-bit field: reading it, telling small
// steps, the candidate test, and the stride arithmetic (records in a span,
// a position's alignment) done without divisions. Every scan path reads
// fields through these, so all of them agree on every step.
#pragma once
#include <array>    // std::array
#include <bit>      // std::endian
#include <cstddef>
#include <cstdint>
#include <cstring>  // std::memcpy

#include "filters/table/detect/tuning.h"

namespace tableDetect {

// ---- Field arithmetic ------------------------------------------------------

/// The signed 16-bit little-endian field at x, read as one load.
inline int32_t w16(const uint8_t* block, int64_t x) {
  uint16_t v;
  std::memcpy(&v, block + x, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = uint16_t(v >> 8 | v << 8);
  return int16_t(v);
}

/// |v|, for the field's 16-bit values and their differences.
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

// ---- Stride arithmetic -----------------------------------------------------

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

/// Pairs of stride and alignment.
constexpr size_t strideAlignmentPairs = maxStride * (maxStride + 1) / 2;

/// Index of (stride, alignment < stride) among all pairs.
inline size_t pairIndex(int64_t stride, int64_t alignment) { return size_t(stride * (stride - 1) / 2 + alignment); }

}  // namespace tableDetect
