// Internals of detectTables, for the tests that hold them against plain
// walks and for the benchmarks: the two extensions of a candidate and what
// they remember between the windows of one block, and the ways the main
// scan can examine its windows.
#pragma once
#include <bit>      // std::bit_cast
#include <cstddef>
#include <cstdint>
#include <cstdlib>  // std::free
#include <memory>   // std::unique_ptr
#include <vector>

#include "filters/table/table.h"

namespace tableWalks {

// ---- Tuning parameters -----------------------------------------------------
// They decide which tables are found, so they are part of the format.

/// Bytes examined per window of the main scan.
constexpr int64_t windowSize = 32;
/// Start of the first window; the histograms need history before it.
constexpr int64_t firstWindow = 30;
/// Strides tried in every analysed window; larger ones only every fourth.
constexpr int smallStrideLimit = 4;
/// Histogram count (two periods) a small stride needs to be tried.
constexpr int smallStrideHits = 12;
/// Histogram count (eight periods) a large stride needs to be tried.
constexpr int largeStrideHits = 24;
/// How far before the window large-stride candidates start: three windows,
/// which the histogram of large strides spans, never reaching before base.
constexpr int64_t largeStrideLookBack = 96;
/// Largest difference of the high bytes of consecutive fields in a candidate.
constexpr int candidateHighByteSpread = 8;
/// ln(offset) multiplier of the cost threshold: 3 ulp above 4/ln 2, and this
/// exact value decides which tables are accepted.
const double costSlope = std::bit_cast<double>(uint64_t(0x40171547652B8301));
/// Cost threshold at offset 1, before squaring.
constexpr double costBase = 30.0;


// The extensions give exactly the results of walking every step afresh,
// which crafted blocks can make quadratic: a plain walk can go back to base,
// or forward to the block end, from every window. Three facts make parts of
// a walk reusable:
//
// 1. The first run of a backward walk (from the candidate down to its first
//    reversal) only needs, besides where it reverses, whether it saw a small
//    step and the tail at the reversal. A later walk of the same stride and
//    alignment that reaches the earlier walk's first step going the same way
//    takes those over: the tail is the earlier one if that run had a small
//    step, else the sum of both.
// 2. After a reversal at v the rest of a backward walk depends only on v, on
//    whether a weak run is being tolerated, and on base; what it can change
//    is the start, through the last run it accepts. So that last accepted
//    start (or none) is remembered per (stride, v, tolerated).
// 3. A forward first run that reaches the block end without reversing does
//    so from every later record of its alignment going the same way; the
//    candidate then fails (no end recorded).
//
// Facts 1 and 2 depend on base, so they are tagged with an epoch that
// advances with every accepted table; fact 3 holds for the whole block.

/// The first run of a backward walk, as far as its result needs it.
struct FirstRun {
  int64_t from;      ///< position of its first step (candidate minus stride)
  int32_t dir;       ///< its run direction
  int64_t epoch;     ///< base epoch it was walked in
  int64_t reversal;  ///< position of the reversing step; -1 when it reached base
  bool sawSmall;     ///< whether a small step occurred in it
  int64_t tail;      ///< tail at the reversal
};

/// One remembered backward outcome after a reversal; all zero when empty.
struct Outcome {
  uint64_t key;   ///< (position, stride, tolerated) packed; 0 when empty
  int64_t epoch;  ///< base epoch it belongs to
  int64_t start;  ///< last start accepted after that reversal; -1 for none
};

/// A reversal state a backward walk passed without finding it remembered.
struct PassedState {
  int64_t v;         ///< position of the reversing step
  bool tolerated;    ///< whether a weak run was being tolerated after it
  int64_t accepted;  ///< start accepted at this reversal; -1 for none
};

/// Pairs of stride and alignment.
constexpr size_t strideAlignmentPairs = maxStride * (maxStride + 1) / 2;

struct FreeOutcomes {
  void operator()(Outcome* outcomes) const { std::free(outcomes); }
};

/// Everything remembered across the windows of one block.
struct WalkMemo {
  int64_t epoch = 0;                    ///< advances whenever base moves
  std::vector<FirstRun> firstRuns;      ///< latest backward first run per (stride, alignment)
  std::vector<int64_t> endlessFrom;     ///< per (stride, alignment, direction): lowest start whose forward first run reached the block end; -1 if none
  /// Direct-mapped, allocated zeroed on first use: a block's walks touch
  /// few of its slots, and untouched pages of a large table cost nothing.
  std::unique_ptr<Outcome[], FreeOutcomes> outcomes;
  int64_t outcomeCapacity = 0;          ///< power of two, entries to allocate on first use
  std::vector<PassedState> passed;      ///< scratch list of one backward walk
};

/// Where the forward walk ends the table.
struct TableEnd {
  int64_t end;       ///< exclusive end of the table; the start when no run was recorded
  int64_t bigSteps;  ///< equal and big steps counted up to that end
};

/// Empty memory for one block of len bytes.
WalkMemo makeMemo(int64_t len);

/// Walks back from the candidate at p (stride k) over runs of the field, one
/// record at a time, and returns the table start: the first record of the
/// furthest run accepted before two weak runs in a row (or base) stop the
/// walk. Every call between two advances of memo.epoch must use one base.
int64_t extendBackward(const uint8_t* block, int64_t p, int64_t k, int64_t base, WalkMemo& memo);

/// Walks forward from the table start over runs of the field and stores in
/// result the end of the last run accepted before two weak runs in a row or
/// the block end of len bytes. False when the block is too short for the
/// walk to begin.
bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t k, TableEnd* result,
                   WalkMemo& memo);

// ---- Scan paths ------------------------------------------------------------
//
// The main scan counts every analysed window into the distance histograms
// and picks the strides worth trying. The scalar scan is the definition;
// the vector scan gives the same histograms, strides and tables, so the
// output never depends on the machine.

/// A way of scanning the windows of a block.
enum class ScanPath : uint8_t {
  Scalar,  ///< one byte at a time; runs everywhere
  Avx2,    ///< a window at a time in 256-bit registers; x86-64 with AVX2 only
};

/// Whether this machine can run the path.
bool scanPathAvailable(ScanPath path);

/// The fastest path this machine can run; detectTables uses it.
ScanPath fastestScanPath();

/// detectTables on the given path, which must be available.
void detectTablesOn(ScanPath path, uint8_t* block, int32_t len, GrowBuffer& offsets, GrowBuffer& masks,
                    GrowBuffer& counts, GrowBuffer& scratch);

/// One window of a scan driven by hand.
struct ScanStep {
  int64_t W;          ///< window start; the window's 32 bytes must lie in the block
  bool fullTurnover;  ///< whether all strides' periods turn over before it, or only the small ones
  bool largeStrides;  ///< whether the large strides are tried after it
};

/// Runs path's window scan from its initial state over count steps and
/// stores in strides the mask of strides each window tries (bit k for k).
void scanWindows(ScanPath path, const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides);

/// Path's candidate tests of stride k (1..maxStride) at first + i for
/// i < k, bit i set for each that passes; the bytes first .. first + 4k +
/// 32 must lie in the block.
uint32_t testCandidates(ScanPath path, const uint8_t* block, int64_t first, int64_t k);

/// Path's candidate tests of the small strides at the window W: bit
/// k (k - 1) / 2 + i for stride k at W + i.
uint32_t testSmallCandidates(ScanPath path, const uint8_t* block, int64_t W);

}  // namespace tableWalks
