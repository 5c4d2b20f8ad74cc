// The AVX2 scan path: the window scan a window at a time in 256-bit
// registers, counting windows ahead and testing the small strides'
// candidates as each is counted, and both walks in rows of sixteen records
// up to stride 8 (a step at a time beyond). Every function that uses AVX2
// carries its target, so this file runs on any x86-64 processor until the
// door hands out the path, which it does only where the processor has AVX2.
#include <immintrin.h>

#include <cstring>  // std::memcpy

#include "filters/cpu.h"
#include "filters/table/detect/main_scan.h"
#include "filters/table/detect/row_runs.h"

/// Compiles a function for AVX2 whatever the build's target.
#define PACKTOOL_AVX2 [[gnu::target("avx2")]]

namespace tableDetect {
namespace {

// ---- AVX2 scan -------------------------------------------------------------
//
// The scalar scan's counts a window at a time. A byte's distance is its gap
// to the latest earlier byte of its high nibble; only the low byte of a
// last-seen position matters modulo 256, so the last-seen table is sixteen
// bytes, read by a byte shuffle. Each half window is taken on its own: the
// nibbles' position masks, transposed into two tables of sixteen bytes per
// half (byte c: the positions of nibble c among the half's first eight, or
// its last eight), give every byte by a byte shuffle the earlier positions
// of its nibble in its half, and the highest of them is read from its two
// nibbles by two more. A byte first of its nibble in the second half takes
// its distance from the first half's last byte of that nibble, or from the
// table; in the first half, from the table. The histogram adds a row of
// 4-bit counts per pair of distances (measured: the window's bytes one row
// each, or the distances' bit planes counted by nibbles, took longer); both
// histograms hold distances 0..31 in one register each, so turnovers are
// blends and the stride thresholds one saturating add and compare.

static_assert(windowSize == 32, "the AVX2 scan holds a window in one register");
static_assert(maxStride < 31, "the AVX2 scan counts distances 1..30 and clamps the others to 31");

/// The AVX2 scan's constants, one 32-byte row each.
struct alignas(32) Avx2Constants {
  uint8_t lowNibbles[32];        ///< 0x0F in every byte
  uint32_t notBit0[8];           ///< lane c: all ones when bit 0 of c is clear
  uint32_t notBit1[8];           ///< lane c: all ones when bit 1 of c is clear
  uint32_t notBit2[8];           ///< lane c: all ones when bit 2 of c is clear
  uint8_t maskBytes[32];         ///< per half: bytes 0, 2, 1 and 3 of each of its four lanes, byte by byte
  uint32_t tableOrder[8];        ///< the lanes of two unpacks in nibble order
  uint8_t earlierLow[32];        ///< half-window byte i: its earlier positions among the half's first eight
  uint8_t earlierHigh[32];       ///< half-window byte i: its earlier positions among the half's last eight
  uint8_t lastOfLow[4][32];      ///< 1 + the highest bit of a nibble, 0 for none, plus 0, 4, 8 or 12
  uint8_t halfIndexPlusOne[32];  ///< byte j: 1 + its index in its half
  uint8_t byteIndex[32];         ///< byte j: j
  uint8_t lastBias[32];          ///< half h: 16h - 1, from 1 + a half's index to the window's
  uint8_t smallDistances[32];    ///< all ones at distances 1..smallStrideLimit
  uint8_t lastDistance[32];      ///< 31 in every byte: distances from 31 up are not counted
  uint8_t strideHits[32];        ///< the hits each stride needs
  uint8_t smallFields[4][32];    ///< record m, 16-bit lane smallCandidateBit(k, i): the field at i + m * k
  uint8_t highByteSpread[32];    ///< candidateHighByteSpread in every byte
};

constexpr Avx2Constants avx2Constants = [] {
  Avx2Constants c{};
  const uint8_t maskBytes[16] = {0, 4, 8, 12, 2, 6, 10, 14, 1, 5, 9, 13, 3, 7, 11, 15};
  for (int i = 0; i < 32; ++i) {
    const int inHalf = i % 16;
    c.lowNibbles[i] = 0x0F;
    c.maskBytes[i] = maskBytes[inHalf];
    c.earlierLow[i] = uint8_t(inHalf >= 8 ? 0xFF : (1 << inHalf) - 1);
    c.earlierHigh[i] = uint8_t(inHalf >= 8 ? (1 << (inHalf - 8)) - 1 : 0);
    // The highest set bit of the nibble inHalf, counted from 1.
    const int highest = inHalf == 0 ? 0 : 32 - __builtin_clz(unsigned(inHalf));
    for (int q = 0; q < 4; ++q) c.lastOfLow[q][i] = uint8_t(highest == 0 ? 0 : highest + 4 * q);
    c.halfIndexPlusOne[i] = uint8_t(inHalf + 1);
    c.byteIndex[i] = uint8_t(i);
    c.lastBias[i] = uint8_t(i < 16 ? -1 : 15);
    c.smallDistances[i] = i >= 1 && i <= smallStrideLimit ? 0xFF : 0;
    c.lastDistance[i] = 31;
    c.strideHits[i] = uint8_t(i <= smallStrideLimit ? smallStrideHits : largeStrideHits);
    c.highByteSpread[i] = candidateHighByteSpread;
  }
  // The second half's bytes start one further; lanes past the last
  // candidate take the field at 0 (or 1).
  for (int k = 1; k <= smallStrideLimit; ++k) {
    for (int i = 0; i < k; ++i) {
      const int lane = smallCandidateBit(k, i);
      const int shift = lane >= 8 ? 1 : 0;
      for (int m = 0; m < 4; ++m) {
        c.smallFields[m][2 * lane] = uint8_t(i + m * k - shift);
        c.smallFields[m][2 * lane + 1] = uint8_t(i + m * k + 1 - shift);
      }
    }
  }
  for (int lane = smallCandidateCount; lane < 16; ++lane) {
    for (int m = 0; m < 4; ++m) c.smallFields[m][2 * lane + 1] = 1;
  }
  const uint32_t tableOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  for (int lane = 0; lane < 8; ++lane) {
    c.notBit0[lane] = lane & 1 ? 0 : ~0u;
    c.notBit1[lane] = lane & 2 ? 0 : ~0u;
    c.notBit2[lane] = lane & 4 ? 0 : ~0u;
    c.tableOrder[lane] = tableOrder[lane];
  }
  return c;
}();

/// A 32-byte row of avx2Constants in a register.
PACKTOOL_AVX2 inline __m256i constantRow(const void* row) {
  return _mm256_load_si256(static_cast<const __m256i*>(row));
}


// ---- AVX2 walks --------------------------------------------------------------
//
// Both walks take rows of sixteen records, as the AVX-512 path's do, their
// fields in the 16-bit lanes of a register: the two halves of a row are
// read as up to four 16-byte pieces each, one pair of pieces per register,
// and a byte shuffle puts each field's bytes in its lane. Larger strides
// walk a step at a time.

/// Largest stride whose walks take rows: a half row of fields spans
/// 7 * stride + 2 bytes, at most four pieces.
constexpr int64_t rowStride = 8;

/// How the sixteen fields of a row of stride k are read: the pieces of each
/// half (byte offsets from the row's lowest byte, all inside the 15k + 2
/// bytes of its fields) and, for each pair of pieces, where each byte of a
/// lane comes from (0x80 where another pair gives it). Lane i holds record
/// i from the row's first, which is its lowest one going forward and its
/// highest one going backward.
struct RowPattern {
  int pieces;                          ///< pairs of pieces
  int32_t offsets[4][2];               ///< pair c, half h: offset of its piece
  alignas(32) uint8_t index[4][32];    ///< pair c: the byte shuffle
};

constexpr RowPattern makeRowPattern(int k, bool backward) {
  RowPattern r{};
  const int width = 7 * k + 2;  // bytes of a half row's fields
  const int extent = 15 * k + 2;
  r.pieces = (width + 15) / 16;
  for (int h = 0; h < 2; ++h) {
    const int lowest = backward ? (h == 0 ? 8 * k : 0) : 8 * k * h;
    for (int c = 0; c < r.pieces; ++c) {
      int offset = lowest + 16 * c;
      if (c == r.pieces - 1 && (r.pieces > 1 || lowest + 16 > extent)) offset = lowest + width - 16;
      r.offsets[c][h] = offset;
    }
    for (int i = 0; i < 8; ++i) {
      const int record = 8 * h + i;
      const int at = backward ? (15 - record) * k : record * k;
      for (int b = 0; b < 2; ++b) {
        bool placed = false;
        for (int c = 0; c < r.pieces; ++c) {
          const int offset = r.offsets[c][h];
          const bool here = !placed && at + b >= offset && at + b < offset + 16;
          r.index[c][16 * h + 2 * i + b] = here ? uint8_t(at + b - offset) : 0x80;
          placed = placed || here;
        }
      }
    }
  }
  return r;
}

/// The patterns of every stride up to rowStride, forward then backward.
struct RowPatterns {
  RowPattern forward[rowStride + 1];
  RowPattern backward[rowStride + 1];
  constexpr RowPatterns() : forward{}, backward{} {
    for (int k = 1; k <= int(rowStride); ++k) {
      forward[k] = makeRowPattern(k, false);
      backward[k] = makeRowPattern(k, true);
    }
  }
};
constexpr RowPatterns rowPatterns;

/// The sixteen fields of a row whose lowest byte is at lowest, read as
/// pattern says.
PACKTOOL_AVX2 inline __m256i rowFields(const uint8_t* lowest, const RowPattern& pattern) {
  __m256i fields = _mm256_setzero_si256();
  for (int c = 0; c < pattern.pieces; ++c) {
    const __m256i pieces = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lowest + pattern.offsets[c][0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowest + pattern.offsets[c][1])), 1);
    fields = _mm256_or_si256(fields, _mm256_shuffle_epi8(pieces, constantRow(pattern.index[c])));
  }
  return fields;
}

/// The kinds of the steps into the sixteen fields of a row, word 15 of
/// previous the field before the first. The steps saturate at 16 bits,
/// which keeps their signs and leaves every step that saturates big, as
/// the fields' magnitudes are at most 2^15; so does three times a step.
PACKTOOL_AVX2 inline StepMasks rowSteps(__m256i fields, __m256i previous) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i before = _mm256_alignr_epi8(fields, _mm256_permute2x128_si256(previous, fields, 0x21), 14);
  const __m256i delta = _mm256_subs_epi16(fields, before);
  // isSmallStep lane by lane: |field| >= (3 * (|delta| + 1)) << (|field| > 4095), unsigned.
  const __m256i m = _mm256_abs_epi16(fields);
  const __m256i next = _mm256_add_epi16(_mm256_abs_epi16(delta), _mm256_set1_epi16(1));
  const __m256i limit = _mm256_adds_epu16(_mm256_adds_epu16(next, next), next);
  static_assert(smallFieldStepDivisor == 3 && largeFieldStepDivisor == 6);
  const __m256i smallField =
      _mm256_cmpeq_epi16(_mm256_subs_epu16(m, _mm256_set1_epi16(int16_t(largeFieldMagnitude))), zero);
  const __m256i bound = _mm256_adds_epu16(limit, _mm256_andnot_si256(smallField, limit));
  const __m256i small = _mm256_cmpeq_epi16(_mm256_max_epu16(m, bound), m);
  // Packed to bytes, the lanes' halves come apart; the quarters go back in order.
  const __m256i directions = _mm256_permute4x64_epi64(
      _mm256_packs_epi16(_mm256_cmpgt_epi16(delta, zero), _mm256_cmpgt_epi16(zero, delta)), 0xD8);
  const uint32_t kinds = uint32_t(_mm256_movemask_epi8(directions));
  const uint32_t smallBits =
      uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(small, small), 0xD8)));
  return StepMasks{kinds & 0xFFFF, kinds >> 16, smallBits & 0xFFFF};
}

/// Rows of sixteen steps for the forward walk.
struct Avx2Steps {
  /// Steps per row.
  static constexpr int records = 16;
  const RowPattern* pattern;  ///< how a row of the stride is read
  __m256i previous;           ///< word 15: the field before the next row

  PACKTOOL_AVX2 void begin(int64_t stride, int32_t previousField) {
    pattern = &rowPatterns.forward[stride];
    previous = _mm256_set1_epi16(int16_t(previousField));
  }

  /// The steps into the sixteen records from position on, whose fields lie
  /// in the block.
  PACKTOOL_AVX2 StepMasks row(const uint8_t* block, int64_t position) {
    const __m256i fields = rowFields(block + position, *pattern);
    const StepMasks masks = rowSteps(fields, previous);
    previous = fields;
    return masks;
  }
};

/// The rows of sixteen records the backward walk (RowRuns) goes down, read
/// a row at a time: lane i of a row is the record i records below its top.
struct Avx2Rows {
  /// Records per row.
  static constexpr int records = 16;
  const RowPattern* pattern;  ///< how a row of the stride is read
  int64_t stride;             ///< the candidate's stride
  int64_t base;               ///< where the walk stops
  __m256i fields;             ///< the row's fields
  StepMasks masks;            ///< the row's steps
  uint32_t outOfReach;        ///< lanes below base + stride, which no walk examines

  PACKTOOL_AVX2 void begin(int64_t walkStride, int64_t walkBase) {
    stride = walkStride;
    base = walkBase;
    pattern = &rowPatterns.backward[stride];
  }

  /// The row whose record 0 is at top, below the record whose field is
  /// aboveField.
  PACKTOOL_AVX2 void readBelow(const uint8_t* block, int64_t top, int32_t aboveField) {
    read(block, top, _mm256_set1_epi16(int16_t(aboveField)));
  }

  /// The row whose record 0 is at top, below the row held.
  PACKTOOL_AVX2 void readNext(const uint8_t* block, int64_t top) {
    read(block, top, fields);
  }

  /// Reads the row whose record 0 is at top, below the record whose field
  /// is word 15 of above. A row that reaches before the block start is read
  /// from a copy, zero before the start: those records lie below base, out
  /// of reach.
  PACKTOOL_AVX2 void read(const uint8_t* block, int64_t top, __m256i above) {
    const int64_t lowest = top - (records - 1) * stride;
    if (lowest >= 0) {
      fields = rowFields(block + lowest, *pattern);
    } else {
      uint8_t copy[(records - 1) * rowStride + 2] = {};
      const int64_t extent = (records - 1) * stride + 2;
      std::memcpy(copy - lowest, block, size_t(extent + lowest));
      fields = rowFields(copy, *pattern);
    }
    masks = rowSteps(fields, above);
    // Lane i is in reach while top - i * stride >= base + stride.
    const int64_t reach = top - base - stride;
    if (reach < 0) {
      outOfReach = 0xFFFF;
    } else {
      const int64_t inReach = recordsIn(reach - alignmentOf(reach, stride), stride) + 1;
      outOfReach = inReach >= records ? 0 : (uint32_t(0xFFFF) << inReach) & 0xFFFF;
    }
  }

  /// The lane of position in the row whose record 0 is at top, a record of
  /// the walk, as a mask; 0 when it lies outside the row or is negative.
  uint32_t lanesAt(int64_t position, int64_t top) const {
    if (position < 0 || position > top) return 0;
    const int64_t below = recordsIn(top - position, stride);
    return below < records ? uint32_t(1) << below : 0;
  }
};

/// Row (b, a) for distances a and b, 16 bytes of 4-bit counts, bins 0..15
/// in the low nibbles and 16..31 in the high ones: one count for a and one
/// for b.
struct PairRows {
  alignas(64) uint8_t rows[32][32][16];
  constexpr PairRows() : rows{} {
    for (int b = 0; b < 32; ++b) {
      for (int a = 0; a < 32; ++a) {
        rows[b][a][a % 16] = uint8_t(rows[b][a][a % 16] + (a < 16 ? 1 : 16));
        rows[b][a][b % 16] = uint8_t(rows[b][a][b % 16] + (b < 16 ? 1 : 16));
      }
    }
  }
};
constexpr PairRows pairRows;

/// The scan a window at a time in 256-bit registers.
struct Avx2Scan {
  /// All small strides' candidates are tested at once.
  static constexpr bool testsSmallStridesTogether = true;
  /// The test runs as each window is counted: it is cheap enough, and the
  /// main scan then branches only on windows that have a candidate.
  static constexpr bool testsSmallStridesAhead = true;
  /// Windows counted ahead of the one whose candidates are tried.
  static constexpr size_t countAhead = 4;
  /// What a window contributes: the distances of its bytes.
  using Summary = __m256i;
  /// The last-seen positions carried from window to window.
  using Positions = __m256i;
  __m256i lastSeen;  ///< low byte of the last-seen position of each nibble, in both halves
  __m256i current;   ///< counts of distances 0..31 in the current period
  __m256i previous;  ///< counts of distances 0..31 in the previous period

  /// The backward walk, with rows of steps up to rowStride.
  PACKTOOL_AVX2 static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                                                 WalkMemo& memo) {
    if (stride <= rowStride) return walkBackward<RowRuns<Avx2Rows>>(block, p, stride, base, memo);
    return extendBackwardPlain(block, p, stride, base, memo);
  }

  /// The forward walk, with rows of steps up to rowStride.
  PACKTOOL_AVX2 static bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                                          TableEnd* result, WalkMemo& memo) {
    if (stride <= rowStride) return walkForward<Avx2Steps>(block, len, start, stride, result, memo);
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

  /// 1 + the highest set bit of each byte of bits (0 for none) as the
  /// position of its bit 0 is 0, 8, 16 or 24 (high: positions 8..15 of a
  /// half, else 0..7), from its two nibbles. The low nibble's shuffle needs
  /// no mask: it reads bits 0..3, and gives 0 only where bit 7 is set,
  /// where the upper nibble's is larger.
  [[gnu::always_inline]] PACKTOOL_AVX2 static __m256i highestOf(__m256i bits, bool high) {
    const __m256i lowNibbles = constantRow(avx2Constants.lowNibbles);
    const __m256i upper = _mm256_and_si256(_mm256_srli_epi16(bits, 4), lowNibbles);
    return _mm256_max_epu8(_mm256_shuffle_epi8(constantRow(avx2Constants.lastOfLow[high ? 2 : 0]), bits),
                           _mm256_shuffle_epi8(constantRow(avx2Constants.lastOfLow[high ? 3 : 1]), upper));
  }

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
    // Byte c of half h of tableLow: the positions 16h .. 16h + 7 of nibble
    // c, one bit each; of tableHigh, the positions 16h + 8 .. 16h + 15.
    const __m256i bytesLow = _mm256_shuffle_epi8(positionsLow, constantRow(avx2Constants.maskBytes));
    const __m256i bytesHigh = _mm256_shuffle_epi8(positionsHigh, constantRow(avx2Constants.maskBytes));
    const __m256i order = constantRow(avx2Constants.tableOrder);
    const __m256i tableLow = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi32(bytesLow, bytesHigh), order);
    const __m256i tableHigh = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(bytesLow, bytesHigh), order);

    // Each byte's latest earlier byte of its nibble in its half, 1 + its
    // index there (0 for none), and the gap to it.
    const __m256i earlierLow = _mm256_and_si256(_mm256_shuffle_epi8(tableLow, nibbles),
                                                constantRow(avx2Constants.earlierLow));
    const __m256i earlierHigh = _mm256_and_si256(_mm256_shuffle_epi8(tableHigh, nibbles),
                                                 constantRow(avx2Constants.earlierHigh));
    const __m256i latest = _mm256_max_epu8(highestOf(earlierLow, false), highestOf(earlierHigh, true));
    const __m256i gaps = _mm256_sub_epi8(constantRow(avx2Constants.halfIndexPlusOne), latest);
    const __m256i firstOfNibble = _mm256_cmpeq_epi8(latest, _mm256_setzero_si256());

    // Each nibble's last byte in each half, 1 + its index there (0 for
    // none), and its position modulo 256. The first half's bytes of a
    // nibble first in their half take their distance from the last-seen
    // table, the second half's from the first half's last byte or, without
    // one, from the table; the table moves to the second half's last byte,
    // else the first half's.
    const __m256i lastInHalf = _mm256_max_epu8(highestOf(tableLow, false), highestOf(tableHigh, true));
    const __m256i window = _mm256_set1_epi8(char(windowStart));
    const __m256i lastPositions =
        _mm256_add_epi8(_mm256_add_epi8(window, constantRow(avx2Constants.lastBias)), lastInHalf);
    const __m256i absent = _mm256_cmpeq_epi8(lastInHalf, _mm256_setzero_si256());
    const __m256i afterFirstHalf = _mm256_blendv_epi8(lastPositions, lastSeen, absent);  // its first half
    const __m256i before = _mm256_inserti128_si256(lastSeen, _mm256_castsi256_si128(afterFirstHalf), 1);
    const __m256i positions = _mm256_add_epi8(window, constantRow(avx2Constants.byteIndex));
    const __m256i fromLastSeen = _mm256_sub_epi8(positions, _mm256_shuffle_epi8(before, nibbles));
    windowDistances = _mm256_blendv_epi8(gaps, fromLastSeen, firstOfNibble);
    const __m256i after = _mm256_blendv_epi8(
        lastPositions, _mm256_permute2x128_si256(afterFirstHalf, afterFirstHalf, 0x00), absent);
    lastSeen = _mm256_permute2x128_si256(after, after, 0x11);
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

  /// Counts a window's distances, clamped to 31, into current: each pair
  /// of neighbouring bytes adds the row of its two distances, whose offset
  /// in eighths one multiply-add of the pair gives (ordering the pair first
  /// would halve the 16 KiB of rows but take more instructions than the
  /// rest of the count); a 4-bit count takes at most seven rows, two per
  /// row, so the sixteen go to three sums.
  [[gnu::always_inline]] PACKTOOL_AVX2 void addDistances(const __m256i& windowDistances) {
    const __m256i d = _mm256_min_epu8(windowDistances, constantRow(avx2Constants.lastDistance));
    static_assert(sizeof pairRows.rows[0][0] == 16 && sizeof pairRows.rows[0] == 64 * 8);
    const __m256i offsets = _mm256_maddubs_epi16(d, _mm256_set1_epi16(64 << 8 | 2));
    alignas(32) uint16_t stored[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(stored), offsets);
    // Read back from memory: taken from the register one by one, the
    // offsets measured slower.
    __asm__("" : "+m"(stored));
    const uint8_t* rows = &pairRows.rows[0][0][0];
    __m128i sums[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int i = 0; i < 16; ++i) {
      sums[i / 7] =
          _mm_add_epi8(sums[i / 7], _mm_load_si128(reinterpret_cast<const __m128i*>(rows + 8 * size_t(stored[i]))));
    }
    const __m128i nibbles = _mm_set1_epi8(0x0F);
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    for (const __m128i& sum : sums) {
      low = _mm_add_epi8(low, _mm_and_si128(sum, nibbles));
      high = _mm_add_epi8(high, _mm_and_si128(_mm_srli_epi16(sum, 4), nibbles));
    }
    current = _mm256_add_epi8(current, _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1));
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
  /// every large stride. The bytes from each record's position are the low
  /// bytes of its fields, and the 16-bit fields at the even positions; from
  /// one byte further, the high bytes and the fields at the odd positions.
  PACKTOOL_AVX2 static uint32_t candidates(const uint8_t* block, int64_t first, int64_t stride) {
    __m256i low[4], high[4];  // the bytes at each position of records 0..3, and one further
    for (int m = 0; m < 4; ++m) {
      low[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + first + m * stride));
      high[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + first + m * stride + 1));
    }
    // |a - b| <= spread for consecutive high bytes: the largest of the three.
    __m256i spread = _mm256_setzero_si256();
    for (int m = 0; m < 3; ++m) {
      spread = _mm256_max_epu8(
          spread, _mm256_or_si256(_mm256_subs_epu8(high[m], high[m + 1]), _mm256_subs_epu8(high[m + 1], high[m])));
    }
    const uint32_t close = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_subs_epu8(spread, constantRow(avx2Constants.highByteSpread)), _mm256_setzero_si256())));
    // A word's mask sets both its bits: the even positions' are the even bits.
    const uint32_t equal = (uint32_t(_mm256_movemask_epi8(sumsEqual(low))) & 0x55555555u) |
                           (uint32_t(_mm256_movemask_epi8(sumsEqual(high))) & 0xAAAAAAAAu);
    return close & ~equal & ((uint32_t(1) << stride) - 1);
  }

  /// All ones in the 16-bit lanes whose fields of records 0 and 1 sum to
  /// those of records 2 and 3: sums of signed 16-bit fields are equal
  /// exactly when both their wrapped and their saturated 16-bit sums are.
  [[gnu::always_inline]] PACKTOOL_AVX2 static __m256i sumsEqual(const __m256i (&fields)[4]) {
    return _mm256_and_si256(
        _mm256_cmpeq_epi16(_mm256_add_epi16(fields[0], fields[1]), _mm256_add_epi16(fields[2], fields[3])),
        _mm256_cmpeq_epi16(_mm256_adds_epi16(fields[0], fields[1]), _mm256_adds_epi16(fields[2], fields[3])));
  }

  /// The candidate tests of all small strides at the window at windowStart,
  /// bit smallCandidateBit(k, i) for the position windowStart + i, in one
  /// go, a candidate in each 16-bit lane: a byte shuffle of the window's
  /// first 16 bytes (in the first half) and of the 16 from its second (in
  /// the second) gives every candidate's four fields.
  PACKTOOL_AVX2 static uint32_t smallCandidates(const uint8_t* block, int64_t windowStart) {
    const __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + windowStart))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + windowStart + 1)), 1);
    __m256i fields[4], high[4];
    for (int m = 0; m < 4; ++m) {
      fields[m] = _mm256_shuffle_epi8(window, constantRow(avx2Constants.smallFields[m]));
      high[m] = _mm256_srli_epi16(fields[m], 8);
    }
    __m256i spread = _mm256_abs_epi16(_mm256_sub_epi16(high[0], high[1]));
    for (int m = 1; m < 3; ++m) spread = _mm256_max_epi16(spread, _mm256_abs_epi16(_mm256_sub_epi16(high[m], high[m + 1])));
    const __m256i fails = _mm256_or_si256(
        _mm256_cmpgt_epi16(spread, _mm256_set1_epi16(candidateHighByteSpread)), sumsEqual(fields));
    // Packed to bytes, lanes 0..7 come out in bits 0..7 and lanes 8..15 in bits 16..23.
    const uint32_t failing = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(fails, fails)));
    static_assert(smallCandidateCount <= 16);
    const uint32_t candidateBits = (uint32_t(1) << smallCandidateCount) - 1;
    return ~((failing & 0xFF) | (failing >> 8 & 0xFF00)) & candidateBits;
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
