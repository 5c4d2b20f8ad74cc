// The table detector's tuning: every constant that decides which tables are
// found, and so is part of the format, and the bounds on a block's work.
#pragma once
#include <bit>      // std::bit_cast
#include <cstddef>
#include <cstdint>

#include "filters/table/table.h"

namespace tableDetect {

// The last two groups bound the work of crafted blocks: real executables
// never reach those bounds, and only blocks that do find other tables.

// The window scan.

/// Bytes examined per window of the main scan.
constexpr int64_t windowSize = 32;
/// Start of the first window; the histograms need history before it.
constexpr int64_t firstWindow = 30;
/// Analysed windows from one full turnover of the distance histograms to the
/// next; the large strides are tried in the last of them.
constexpr unsigned largeStridePeriod = 4;
/// Strides tried in every analysed window; larger ones only every
/// largeStridePeriod windows.
constexpr int smallStrideLimit = 4;
/// Histogram count (two periods) a small stride needs to be tried.
constexpr int smallStrideHits = 12;
/// Histogram count (eight periods) a large stride needs to be tried.
constexpr int largeStrideHits = 24;
/// How far before the window large-stride candidates start: three windows,
/// which the histogram of large strides spans, never reaching before base.
constexpr int64_t largeStrideLookBack = 96;
/// A window whose first skippedPatternBytes bytes equal the ones
/// skippedPatternPeriod bytes further is skipped: repeated bytes and
/// period-3 patterns carry no table worth the search.
constexpr int64_t skippedPatternPeriod = 3;
/// Bytes compared to tell such a window.
constexpr size_t skippedPatternBytes = 4;

// Candidates and the runs of their field.

/// Largest difference of the high bytes of consecutive fields in a candidate.
constexpr int candidateHighByteSpread = 8;
/// Field magnitudes above this are large: a step to a large field is small
/// below a finer share of it than a step to a small one.
constexpr int32_t largeFieldMagnitude = 4095;
/// A step to a large field of magnitude m is small when below m divided by
/// this, rounded down.
constexpr int32_t largeFieldStepDivisor = 6;
/// The same for a step to any other field.
constexpr int32_t smallFieldStepDivisor = 3;
/// Most small steps a weak run makes. A walk accepts every run with more,
/// lets one weak run pass and stops at the second in a row.
constexpr int weakRunSmallSteps = 3;

// What a table must save to be accepted.

/// ln(offset) multiplier of the cost threshold: 3 ulp above 4/ln 2, and this
/// exact value decides which tables are accepted.
const double costSlope = std::bit_cast<double>(uint64_t(0x40171547652B8301));
/// Cost threshold at offset 1, before squaring.
constexpr double costBase = 30.0;

/// The fewest bytes an accepted table can span: records r of stride s pay
/// off only when r * r * s exceeds costBase squared, whatever the offset.
/// Stride 1 is tried like every other (its 16-bit fields overlap), and its
/// 31 records are the smallest table of all.
constexpr uint32_t smallestTableFor(double base) {
  uint32_t smallest = UINT32_MAX;
  for (uint32_t stride = 1; stride <= maxStride; ++stride) {
    uint32_t records = 1;
    while (double(records) * records * stride <= base * base) ++records;
    if (records * stride < smallest) smallest = records * stride;
  }
  return smallest;
}
static_assert(smallestTableFor(costBase) == smallestTableBytes, "the pack bound rests on this");

// How an accepted table is rewritten.

/// Strides whose columns all become differences however often they change
/// (bit k for stride k): records most likely of whole 16-, 32- or 64-bit
/// numbers, whose differences carry from byte to byte.
constexpr uint32_t allDeltaStrides = uint32_t(1) << 2 | uint32_t(1) << 4 | uint32_t(1) << 8;
/// Any other column becomes differences when it changes between at least
/// one in deltaColumnShare of the table's record pairs.
constexpr int64_t deltaColumnShare = 4;

// Bounds on the work of one block.

/// Bytes a block may scan twice, beyond its own length, because accepted
/// tables ended before the window that found them. Restarting the scan at
/// such a table's end lets crafted blocks re-scan nearly the whole block
/// after every table; real executables re-scan at most a few kilobytes per
/// block (1,205 bytes in the largest corpus file), so only crafted blocks
/// ever exhaust this and then see their later tables found differently.
constexpr int64_t rescanAllowance = int64_t(1) << 20;
/// Records the extensions of a block may step over in all, per block byte,
/// besides a fixed allowance; the parts they know from earlier walks are
/// not counted. The remembered walks keep every block measured so far
/// linear and far below this (real executables step over fewer than 0.25
/// records per byte, crafted blocks up to 8), but no bound is known for
/// every block; once a block has spent it, no more candidates are extended,
/// so that its later tables are not found.
constexpr int64_t defaultWalkRecordsPerByte = 16;
/// Records the extensions of any block may step over besides.
constexpr int64_t walkAllowance = int64_t(1) << 20;

// What the walks remember. The results are exact either way; these only
// decide how much of a walk is known rather than stepped over, which the
// walk allowance charges.

/// Reversals a walk passes before it consults and fills the remembered
/// outcomes; real tables rarely get that far, so they pay nothing.
constexpr int plainReversals = 8;
/// Bytes a walk goes from where it began before it consults the remembered
/// outcomes even within its first reversals, so that runs far from the
/// candidate are walked once however long they are.
constexpr int64_t plainReach = 256;
/// Entries of the table of remembered outcomes, a power of two. Walks look
/// up only the states near the windows that have just been scanned, so a
/// small table serves blocks of any length; one sized to the block would be
/// faulted in a page at a time by lookups scattered all over it.
constexpr int64_t outcomeCapacity = int64_t(1) << 10;
/// Multiplier that hashes an outcome's key to its slot: 2^64 divided by the
/// golden ratio, so that the keys of nearby states spread over the table.
constexpr uint64_t outcomeHashMultiplier = 0x9E3779B97F4A7C15u;


// Stride masks and the order of candidate trials.

/// Bits 1..smallStrideLimit: the strides tried in every analysed window.
constexpr uint32_t smallStrides = ((uint32_t(1) << (smallStrideLimit + 1)) - 1) & ~uint32_t(1);
/// Bits 1..maxStride: every stride, tried when the phase comes back to 0.
constexpr uint32_t allStrides = ((uint32_t(1) << (maxStride + 1)) - 1) & ~uint32_t(1);

/// Candidate bit of stride k at window offset i among the small strides:
/// stride after stride, in increasing order, which is the order of trial.
constexpr int smallCandidateBit(int k, int i) { return k * (k - 1) / 2 + i; }

/// Candidates of all the small strides in one window, one bit each.
constexpr int smallCandidateCount = smallCandidateBit(smallStrideLimit + 1, 0);

}  // namespace tableDetect
