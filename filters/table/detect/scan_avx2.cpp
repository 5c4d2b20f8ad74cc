// The AVX2 scan path: the window scan a window at a time in 256-bit
// registers, with the plain walks (AVX2's gathers do not pay for them).
// Every function that uses AVX2 carries its target, so this file runs on
// any x86-64 processor until the door hands out the path, which it does
// only where the processor has AVX2.
#include <immintrin.h>

#include <cstring>  // std::memcpy

#include "filters/cpu.h"
#include "filters/table/detect/main_scan.h"

/// Compiles a function for AVX2 whatever the build's target.
#define PACKTOOL_AVX2 [[gnu::target("avx2")]]

namespace tableDetect {
namespace {

// ---- AVX2 scan -------------------------------------------------------------
//
// The scalar scan's counts a window at a time. A byte's distance is its gap to the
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

static_assert(windowSize == 32, "the AVX2 scan holds a window in one register");
static_assert(maxStride < 31, "the AVX2 scan counts distances 1..30 and clamps the others to 31");

/// The AVX2 scan's constants, one 32-byte row each.
struct alignas(32) Avx2Constants {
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

constexpr Avx2Constants avx2Constants = [] {
  Avx2Constants c{};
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
  for (int lane = smallCandidateCount; lane < 16; ++lane) {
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

/// A 32-byte row of avx2Constants in a register.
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
  /// All small strides' candidates are tested at once.
  static constexpr bool testsSmallStridesTogether = true;
  /// The test runs once the window's candidates are tried: for every
  /// window counted it costs more than it saves.
  static constexpr bool testsSmallStridesAhead = false;
  /// Windows counted ahead of the one whose candidates are tried.
  static constexpr size_t countAhead = 4;
  /// What a window contributes: the distances of its bytes.
  using Summary = __m256i;
  /// The last-seen positions carried from window to window.
  using Positions = __m256i;
  __m256i lastSeen;  ///< low byte of the last-seen position of each nibble, in both halves
  __m256i current;   ///< counts of distances 0..31 in the current period
  __m256i previous;  ///< counts of distances 0..31 in the previous period

  /// The plain backward walk, as the forward one.
  static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo) {
    return extendBackwardPlain(block, p, stride, base, memo);
  }

  /// The plain forward walk: AVX2's gathers do not pay for it.
  static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                            WalkMemo& memo) {
    return extendForwardPlain(block, len, start, stride, result, memo);
  }

  PACKTOOL_AVX2 void start() {
    lastSeen = _mm256_set1_epi8(char(0xFF));  // -1: one before the block start
    current = _mm256_setzero_si256();
    previous = _mm256_setzero_si256();
  }

  /// The last-seen table, for a copy of the scan that resumes from it; by
  /// reference, as a vector is passed by value only between functions
  /// compiled for it.
  const Positions& positions() const { return lastSeen; }

  /// Goes on from the last-seen table of positions.
  void resume(const Positions& seen) { lastSeen = seen; }

  /// The distances of the 32 bytes at windowStart modulo 256 into
  /// windowDistances, and the last-seen table moved past them.
  PACKTOOL_AVX2 void summarize(const uint8_t* block, int64_t windowStart, __m256i& windowDistances) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + windowStart));
    const __m256i nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), constantRow(avx2Constants.lowNibbles));
    // Bit j of plane b: bit b of the nibble of byte j.
    const __m256i plane3 = _mm256_set1_epi32(_mm256_movemask_epi8(bytes));
    const __m256i plane2 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_add_epi8(bytes, bytes)));
    const __m256i plane1 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 2)));
    const __m256i plane0 = _mm256_set1_epi32(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 3)));
    // Lane c of the two halves: positions of nibble c and of nibble c + 8.
    const __m256i bit0 = _mm256_xor_si256(plane0, constantRow(avx2Constants.notBit0));
    const __m256i bit1 = _mm256_xor_si256(plane1, constantRow(avx2Constants.notBit1));
    const __m256i bit2 = _mm256_xor_si256(plane2, constantRow(avx2Constants.notBit2));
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
      const __m256i nibble = _mm256_shuffle_epi8(halves[g / 2], constantRow(avx2Constants.spread[g % 2]));
      const __m256i mask = _mm256_castps_si256(_mm256_blendv_ps(
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(positionsLow, nibble)),
          _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(positionsHigh, nibble)),
          _mm256_castsi256_ps(_mm256_slli_epi32(nibble, 28))));
      // Byte j's own bit to bit 31, which is then dropped: bit 31 - gap is
      // set for every earlier byte of the nibble.
      const __m256i earlier = _mm256_and_si256(_mm256_sllv_epi32(mask, constantRow(avx2Constants.ownBitToTop[g])),
                                               constantRow(avx2Constants.belowTop));
      const __m256i thinned = _mm256_andnot_si256(_mm256_srli_epi32(earlier, 1), earlier);
      const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(thinned)), 23);
      gaps[g] = _mm256_sub_epi32(constantRow(avx2Constants.gapBase), exponent);
    }
    const __m256i gapBytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packus_epi32(gaps[0], gaps[1]), _mm256_packus_epi32(gaps[2], gaps[3])),
        constantRow(avx2Constants.unpackGroups));
    const __m256i positions =
        _mm256_add_epi8(_mm256_set1_epi8(char(windowStart)), constantRow(avx2Constants.byteIndex));
    const __m256i fromLastSeen = _mm256_sub_epi8(positions, _mm256_shuffle_epi8(lastSeen, nibbles));
    const __m256i firstOfNibble = _mm256_cmpeq_epi8(gapBytes, constantRow(avx2Constants.noGap));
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
      lastPlusOne[h] = _mm256_max_epi32(_mm256_sub_epi32(exponent, constantRow(avx2Constants.lastBase)),
                                        _mm256_min_epu32(mask, constantRow(avx2Constants.ones)));
    }
    const __m256i packed = _mm256_packus_epi32(lastPlusOne[0], lastPlusOne[1]);
    const __m256i last =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(packed, packed), constantRow(avx2Constants.unpackNibbles));
    // positions - byteIndex + last - 1 = windowStart - 1 + last.
    const __m256i lastPositions =
        _mm256_add_epi8(_mm256_sub_epi8(positions, constantRow(avx2Constants.byteIndexPlusOne)), last);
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
      const __m256i small = constantRow(avx2Constants.smallDistances);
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
        _mm256_slli_epi16(_mm256_min_epu8(windowDistances, constantRow(avx2Constants.lastDistance)), 2);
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
    const __m256i thresholds = constantRow(avx2Constants.strideHits);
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
      low[m] = _mm256_shuffle_epi8(window, constantRow(avx2Constants.smallRecord[m]));
      high[m] = _mm256_shuffle_epi8(windowPlusOne, constantRow(avx2Constants.smallRecord[m]));
    }
    const uint32_t candidateBits = (uint32_t(1) << smallCandidateCount) - 1;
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
      const __m256i beyond = _mm256_subs_epu8(spread, constantRow(avx2Constants.highByteSpread));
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


/// detectTables on the AVX2 path.
PACKTOOL_AVX2 void detectAvx2(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams) {
  Avx2Scan scan;
  scanBlock(scan, block, len, memo, streams);
}

/// ScanPathRecord::scanWindows on the AVX2 path.
PACKTOOL_AVX2 void scanWindowsAvx2(const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides) {
  scanSteps<Avx2Scan>(block, steps, count, strides);
}

}  // namespace

extern const ScanPathRecord avx2ScanPath{
    "avx2",          [] { return cpuFeatures().avx2; }, detectAvx2,
    scanWindowsAvx2, Avx2Scan::candidates,             Avx2Scan::smallCandidates,
    Avx2Scan::extendBackward, Avx2Scan::extendForward};

}  // namespace tableDetect
