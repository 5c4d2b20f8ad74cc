// The AVX-512 scan path: the window scan a window at a time with one-hot
// distances in 512-bit registers, and both walks in rows of sixteen
// records. Every function that uses AVX-512 carries its target, so this
// file runs on any x86-64 processor until the door hands out the path,
// which it does only where the processor has every subset named below.
#include <immintrin.h>

#include "filters/cpu.h"
#include "filters/table/detect/main_scan.h"
#include "filters/table/detect/row_runs.h"

/// Compiles a function for the AVX-512 subsets its scan uses, whatever the
/// build's target; cpuFeatures().avx512Scan checks each of them.
#define PACKTOOL_AVX512 \
  [[gnu::target("avx2,avx512f,avx512bw,avx512vl,avx512cd,avx512vbmi,avx512bitalg,gfni")]]

// GCC 12 takes the self-initialised placeholder of the AVX-512 intrinsics
// that leave lanes undefined for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tableDetect {
namespace {

// ---- AVX-512 scan ----------------------------------------------------------
//
// The scalar scan's counts, each byte's distance kept as a one-hot bit of
// a 32-bit lane instead of a number. A GFNI bit transpose of one-hot bytes
// gives the position masks of the sixteen nibbles, position j at bit
// 31 - j; shifting a byte's mask right by 31 - j leaves its own bit at bit
// 0 and each earlier byte of its nibble at the bit of its gap, and the
// lowest of those, isolated, is the byte's distance. The first byte of each
// nibble has none; its distance from the last-seen table is made one-hot
// per nibble and permuted to it. The window's histogram is then the column
// popcounts of its 32 one-hot rows: a second transpose, byte popcounts and
// two adds.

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
  uint8_t strideHits[32];          ///< byte k: the hits stride k needs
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
  for (int k = 0; k < 32; ++k) c.strideHits[k] = uint8_t(k <= smallStrideLimit ? smallStrideHits : largeStrideHits);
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
  for (int lane = smallCandidateCount; lane < 16; ++lane) {
    for (int m = 0; m < 4; ++m) c.smallFields[m][2 * lane + 1] = 1;
  }
  return c;
}();

/// A 64-byte row of avx512Constants in a register.
PACKTOOL_AVX512 inline __m512i avx512Row(const void* row) {
  return _mm512_load_si512(row);
}

/// A 32-byte row of avx512Constants in a register.
PACKTOOL_AVX512 inline __m256i avx512Row256(const void* row) {
  return _mm256_load_si256(static_cast<const __m256i*>(row));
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

/// The rows of sixteen records the backward walk (RowRuns) goes down, each
/// gathered into 32-bit lanes: lane i of a row is the record i records
/// below its top.
struct Avx512Rows {
  /// Records per row.
  static constexpr int records = 16;
  int64_t stride;        ///< the candidate's stride
  __m512i offsets;       ///< lane i: -i records, in bytes
  __m512i reachFloor;    ///< base + stride: records below it no walk examines
  __m512i fields;        ///< the row's fields
  __m512i positions;     ///< lane i: where record i of the row lies
  __m512i byteIndices;   ///< strides up to permutedStride: lane i, the bytes of record i among the 128 up to the top field's end
  StepMasks masks;       ///< the row's steps
  uint32_t outOfReach;   ///< lanes below reachFloor

  PACKTOOL_AVX512 void begin(int64_t walkStride, int64_t walkBase) {
    stride = walkStride;
    offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15),
                                 _mm512_set1_epi32(int32_t(stride)));
    reachFloor = _mm512_set1_epi32(int32_t(walkBase + stride));
    if (stride <= permutedStride) byteIndices = fieldByteIndices(_mm512_add_epi32(_mm512_set1_epi32(126), offsets));
  }

  /// The row whose record 0 is at top, below the record whose field is
  /// aboveField.
  PACKTOOL_AVX512 void readBelow(const uint8_t* block, int64_t top, int32_t aboveField) {
    read(block, top, _mm512_set1_epi32(aboveField));
  }

  /// The row whose record 0 is at top, below the row held.
  PACKTOOL_AVX512 void readNext(const uint8_t* block, int64_t top) {
    read(block, top, fields);
  }

  /// Gathers the row whose record 0 is at top, below the record whose field
  /// is lane 15 of above. Records before the block start are not read: they
  /// lie below base, out of reach.
  PACKTOOL_AVX512 void read(const uint8_t* block, int64_t top, __m512i above) {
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

  /// The lanes of the row that lie at position, a record of the walk or -1.
  PACKTOOL_AVX512 uint32_t lanesAt(int64_t position, int64_t) const {
    return _mm512_cmpeq_epi32_mask(positions, _mm512_set1_epi32(int32_t(position)));
  }
};

/// The scan a window at a time in 512-bit registers.
struct Avx512Scan {
  /// All small strides' candidates are tested at once.
  static constexpr bool testsSmallStridesTogether = true;
  /// The test is cheap enough to run for every window as it is counted.
  static constexpr bool testsSmallStridesAhead = true;
  /// Windows counted ahead of the one whose candidates are tried.
  static constexpr size_t countAhead = 4;
  /// What a window contributes: its distances counted, byte d holding how
  /// many are d.
  using Summary = __m256i;
  /// The last-seen positions carried from window to window.
  using Positions = __m512i;
  __m512i lastSeen;  ///< lane c: the last-seen position of nibble c modulo 256, in its low byte
  __m256i current;   ///< counts of distances 0..31 in the current period
  __m256i previous;  ///< counts of distances 0..31 in the previous period

  /// The backward walk with rows of steps.
  PACKTOOL_AVX512 static TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                                                   WalkMemo& memo) {
    return walkBackward<RowRuns<Avx512Rows>>(block, p, stride, base, memo);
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

  /// The last-seen table, for a copy of the scan that resumes from it; by
  /// reference, as a vector is passed by value only between functions
  /// compiled for it.
  const Positions& positions() const { return lastSeen; }

  /// Goes on from the last-seen table of positions.
  void resume(const Positions& seen) { lastSeen = seen; }

  /// The counts of the distances of the 32 bytes at windowStart into
  /// windowCounts (distance 0 and 31 counted too, but never read), and the
  /// last-seen table moved past them.
  PACKTOOL_AVX512 void summarize(const uint8_t* block, int64_t windowStart, __m256i& windowCounts) {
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
    const uint32_t enough = _mm256_cmpge_epu8_mask(hits, avx512Row256(avx512Constants.strideHits));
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
      fields[m] = _mm256_permutexvar_epi8(avx512Row256(avx512Constants.fieldBytes), bytes);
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
      fields[m] = _mm256_permutexvar_epi8(avx512Row256(avx512Constants.smallFields[m]), window);
    return passes(fields) & ((uint32_t(1) << smallCandidateCount) - 1);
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

/// detectTables on the AVX-512 path.
PACKTOOL_AVX512 void detectAvx512(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams) {
  Avx512Scan scan;
  scanBlock(scan, block, len, memo, streams);
}

/// ScanPathRecord::scanWindows on the AVX-512 path.
PACKTOOL_AVX512 void scanWindowsAvx512(const uint8_t* block, const ScanStep* steps, size_t count,
                                       uint32_t* strides) {
  scanSteps<Avx512Scan>(block, steps, count, strides);
}

}  // namespace

extern const ScanPathRecord avx512ScanPath{
    "avx512",          [] { return cpuFeatures().avx512Scan; }, detectAvx512,
    scanWindowsAvx512, Avx512Scan::candidates,                   Avx512Scan::smallCandidates,
    Avx512Scan::extendBackward, Avx512Scan::extendForward};

}  // namespace tableDetect
