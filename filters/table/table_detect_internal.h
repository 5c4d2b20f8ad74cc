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
// Every constant that decides which tables are found, and so is part of the
// format. The last two groups bound the work of crafted blocks: real
// executables never reach those bounds, and only blocks that do find other
// tables.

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

// The extensions give exactly the results of walking every step afresh,
// which crafted blocks can make quadratic: a plain walk can go back to base,
// or forward to the block end, from every window. These facts make parts of
// a walk reusable, whatever base is, as long as it never decreases, as it
// does not within a block:
//
// 1. The first run of a backward walk (from the candidate down to its first
//    reversal) only needs, besides where it reverses, whether it saw a small
//    step and the tail at the reversal. A later walk of the same stride,
//    alignment and direction that reaches the earlier walk's first step
//    takes those over: the tail is the earlier one if that run had a small
//    step, else the sum of both. Base only cuts a run short: a walk finds a
//    reversal at v only while v - stride >= base, and finds none below.
// 2. After a reversal the rest of a backward walk depends only on where it
//    reversed and whether a weak run is being tolerated (its state), and on
//    base. Every run it accepts ends at a reversal after which the walk goes
//    on alike from any state that got there, so the runs a state can still
//    accept are the accepted runs of one chain, of which a growing base cuts
//    away the lowest. The accepted runs of the latest chain of each stride
//    and alignment are kept in order (an accept log), and a state remembers
//    which of them is the first after it: the walk's start is the lowest
//    one that base has not cut away.
// 3. A forward walk depends only on its start and stride, never on base:
//    the last one of each stride, alignment and direction is remembered
//    whole, since the walks from one window after another tend to begin at
//    the same start.
// 4. A forward first run that reaches the block end without reversing does
//    so from every later record of its alignment going the same way; the
//    candidate then fails (no end recorded).

/// The first run of a backward walk, as far as its result needs it.
struct FirstRun {
  int64_t from;      ///< position of its first step; -1 while empty
  int64_t reversal;  ///< position of the reversing step; -1 when the run reached base
  bool sawSmall;     ///< whether a small step occurred in it
  int64_t tail;      ///< tail at the reversal
  int64_t walked;    ///< bytes the latest walk of it stepped over; it knew the rest
};

/// A run that a backward walk accepted.
struct AcceptedRun {
  int32_t reversal;  ///< position of the reversing step that ended it
  int32_t start;     ///< table start it gave
};

/// The accepted runs of the latest backward chain of one stride and
/// alignment, lowest first: each the first one accepted after the reversal
/// of the one above it.
struct AcceptLog {
  std::vector<AcceptedRun> runs;  ///< lowest first
  size_t reachable = 0;           ///< the runs below this index end below base + stride, out of any walk's reach
};

/// The remembered rest of a backward walk after a reversal; all zero when empty.
struct BackwardOutcome {
  uint64_t key;     ///< (position, stride, tolerated) packed; 0 when empty
  int32_t next;     ///< index in the accept log of the first run accepted after the state; -1 for none
  AcceptedRun run;  ///< that run, to tell whether the log still holds it there
};

/// A reversal state a backward walk passed without finding it remembered.
struct PassedState {
  int64_t reversal;  ///< position of the reversing step
  bool tolerated;    ///< whether a weak run was being tolerated after it
  int64_t accepted;  ///< runs the walk had listed as accepted when it got there
};

/// Pairs of stride and alignment.
constexpr size_t strideAlignmentPairs = maxStride * (maxStride + 1) / 2;

struct FreeOutcomes {
  void operator()(BackwardOutcome* outcomes) const { std::free(outcomes); }
};

/// A direct-mapped table of remembered outcomes, allocated zeroed on first
/// use; a slot lost to another state only costs a walk.
struct OutcomeTable {
  std::unique_ptr<BackwardOutcome[], FreeOutcomes> entries;  ///< null until first used
  int64_t capacity = 0;                                     ///< power of two, entries to allocate on first use
};

/// Where the backward walk starts the table.
struct TableStart {
  int64_t start;   ///< first record of the table
  int64_t walked;  ///< records the walk stepped over; the parts it knew are not counted
};

/// Where the forward walk ends the table.
struct TableEnd {
  int64_t end;       ///< exclusive end of the table; the start when no run was recorded
  int64_t bigSteps;  ///< equal and big steps counted up to that end
  int64_t walked;    ///< records the walk stepped over; none when it knew the result
};

/// A forward walk and where it ended the table.
struct ForwardResult {
  int64_t start;     ///< where it began; -1 while empty
  int64_t end;       ///< the table end it found
  int64_t bigSteps;  ///< and the equal and big steps up to there
};

/// Everything remembered across the windows of one block.
struct WalkMemo {
  std::vector<FirstRun> backwardRuns;      ///< latest backward first run per (stride, alignment, direction)
  std::vector<AcceptLog> acceptLogs;       ///< per (stride, alignment); empty until a walk first needs one
  OutcomeTable backward;                   ///< rest of a backward walk per reversal state
  std::vector<ForwardResult> lastForward;  ///< latest forward walk per (stride, alignment, direction)
  /// Per (stride, alignment, direction): the lowest start whose forward
  /// first run reached the block end; -1 if none.
  std::vector<int64_t> endlessFrom;
  std::vector<PassedState> passed;         ///< scratch list of one backward walk
  /// Scratch list of the runs one backward walk accepted after its first
  /// passed state.
  std::vector<AcceptedRun> accepted;
};

/// Empty memory for one block.
WalkMemo makeMemo();

/// Walks back from the candidate at p over runs of the field, one record
/// (stride bytes) at a time, and returns the table start: the first record
/// of the furthest run accepted before two weak runs in a row (or base)
/// stop the walk. base must never decrease from one call to the next.
TableStart extendBackward(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo);

/// Walks forward from the table start over runs of the field and stores in
/// result the end of the last run accepted before two weak runs in a row or
/// the block end of len bytes. False when the block is too short for the
/// walk to begin.
bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                   WalkMemo& memo);

// ---- Counters --------------------------------------------------------------

/// What the walks and the re-scans of one detectTables call did, counted
/// only where PACKTOOL_WALK_COUNTERS is defined (the tests), so that the
/// release detector pays nothing for them.
struct WalkCounters {
  uint64_t backwardSteps;   ///< fields examined by backward walks
  uint64_t forwardSteps;    ///< fields examined by forward walks
  uint64_t lookups;         ///< remembered outcomes looked up or stored
  uint64_t recordsCharged;  ///< records the walks stepped over, as the walk allowance counts them
  uint64_t rescannedBytes;  ///< bytes the scan went over again after restarting, as the re-scan allowance counts them
};

/// Whether this build counts what the walks do.
#ifdef PACKTOOL_WALK_COUNTERS
constexpr bool countingWalks = true;
#else
constexpr bool countingWalks = false;
#endif

/// Counts of the latest detectTables call (and of the extensions called on
/// their own since); zero in builds that do not count.
extern WalkCounters walkCounters;

// ---- Walk allowance --------------------------------------------------------

/// Records per block byte the extensions may step over: the default, which
/// in counting builds tests may lower to see a block spend it.
#ifdef PACKTOOL_WALK_COUNTERS
extern int64_t walkRecordsPerByte;
#else
constexpr int64_t walkRecordsPerByte = defaultWalkRecordsPerByte;
#endif

// ---- Scan paths ------------------------------------------------------------
//
// The main scan counts every analysed window into the distance histograms
// and picks the strides worth trying. The scalar scan is the definition;
// the vector scans give the same histograms, strides and tables, so the
// output never depends on the machine.

/// A way of scanning the windows of a block.
enum class ScanPath : uint8_t {
  Scalar,  ///< one byte at a time; runs everywhere
  Avx2,    ///< a window at a time in 256-bit registers; x86-64 with AVX2 only
  Avx512,  ///< a window at a time in 512-bit registers; x86-64 with AVX-512 BW, VL, CD, VBMI, BITALG and GFNI only
};

/// Whether this machine can run the path.
bool scanPathAvailable(ScanPath path);

/// The fastest path this machine can run; detectTables uses it.
ScanPath fastestScanPath();

/// extendBackward as detectTablesOn walks it on the given path, which must
/// be available: the same results, in rows of records where the path has
/// the gathers for them.
TableStart extendBackwardOn(ScanPath path, const uint8_t* block, int64_t p, int64_t stride, int64_t base,
                            WalkMemo& memo);

/// extendForward as detectTablesOn walks it on the given path, which must
/// be available: the same results, in rows of records where the path has
/// the gathers for them.
bool extendForwardOn(ScanPath path, const uint8_t* block, int64_t len, int64_t start, int64_t stride,
                     TableEnd* result, WalkMemo& memo);

/// detectTables on the given path, which must be available.
void detectTablesOn(ScanPath path, uint8_t* block, int32_t len, TableSideStreams& streams);

/// One window of a scan driven by hand.
struct ScanStep {
  int64_t windowStart;  ///< where the window starts; its windowSize bytes must lie in the block
  bool fullTurnover;    ///< whether all strides' periods turn over before it, or only the small ones
  bool largeStrides;    ///< whether the large strides are tried after it
};

/// Runs path's window scan from its initial state over count steps and
/// stores in strides the mask of strides each window tries (bit k for
/// stride k).
void scanWindows(ScanPath path, const uint8_t* block, const ScanStep* steps, size_t count, uint32_t* strides);

/// Path's candidate tests of stride (1..maxStride) at first + i for i <
/// stride, bit i set for each that passes; the bytes first .. first +
/// 4 * stride + 32 must lie in the block.
uint32_t testCandidates(ScanPath path, const uint8_t* block, int64_t first, int64_t stride);

/// Path's candidate tests of the small strides at the window at
/// windowStart: bit k (k - 1) / 2 + i for stride k at windowStart + i.
uint32_t testSmallCandidates(ScanPath path, const uint8_t* block, int64_t windowStart);

}  // namespace tableWalks
