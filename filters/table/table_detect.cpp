// detectTables: finds runs of fixed-size records whose 16-bit field in
// columns 0 and 1 moves slowly in one direction, and rewrites each table so
// that its slowly changing columns become small differences.
#include <algorithm>  // std::min
#include <array>      // std::array
#include <bit>        // std::countr_zero, std::endian
#include <cmath>      // std::fma, std::log
#include <cstdlib>    // std::calloc, std::exit
#include <cstring>    // std::memcmp, std::memcpy, std::memset
#include <utility>    // std::swap
#include <vector>

#include "filters/table/table.h"
#include "filters/table/table_detect_internal.h"

using namespace tableWalks;

namespace {

// ---- Tuning parameters -----------------------------------------------------

/// Bytes a block may scan twice, beyond its own length, because accepted
/// tables ended before the window that found them. Restarting the scan at
/// such a table's end lets crafted blocks re-scan nearly the whole block
/// after every table; real executables re-scan at most a few kilobytes per
/// block (1,205 bytes in the largest corpus file), so only crafted blocks
/// ever exhaust this and then see their later tables found differently.
constexpr int64_t rescanAllowance = int64_t(1) << 20;

// ---- Field arithmetic ------------------------------------------------------

/// The signed 16-bit little-endian field at x, read as one load.
inline int32_t w16(const uint8_t* block, int64_t x) {
  uint16_t v;
  std::memcpy(&v, block + x, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = uint16_t(v >> 8 | v << 8);
  return int16_t(v);
}

inline int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

/// Whether a step of delta to the value newer is small: |delta| below
/// m / 6 (m = |newer| > 4095) or m / 3 (rounded down), written without the
/// division: floor(m / c) > |delta| exactly when m >= c * (|delta| + 1).
inline bool isSmallStep(int32_t delta, int32_t newer) {
  const int32_t m = magnitude(newer);
  const int32_t next = magnitude(delta) + 1;
  return m >= (m > 4095 ? 6 * next : 3 * next);
}

/// -1 when a < b, else +1.
inline int32_t direction(int32_t a, int32_t b) { return a < b ? -1 : 1; }

// ---- Tests and extensions --------------------------------------------------

/// Four consecutive fields whose high bytes stay close and whose values are
/// not balanced in pairs (which rules out constant fields). The fields of
/// every candidate position lie inside its window's block, so the four
/// conditions are combined without branches: which one fails is as random
/// as the data, and the scan tests about two positions per window.
bool isCandidate(const uint8_t* block, int64_t p, int64_t k) {
  const auto close = [&](int64_t a, int64_t b) {
    return magnitude(int32_t(block[a]) - int32_t(block[b])) <= candidateHighByteSpread;
  };
  return bool(int(close(p + 1, p + k + 1)) & int(close(p + k + 1, p + 2 * k + 1)) &
              int(close(p + 2 * k + 1, p + 3 * k + 1)) &
              int(w16(block, p) + w16(block, p + k) != w16(block, p + 2 * k) + w16(block, p + 3 * k)));
}

// ---- Remembered walks ----------------------------------------------------
//
// See table_detect_internal.h for the facts that make them exact.

/// Reversals a walk passes before it consults and fills the remembered
/// outcomes; real tables rarely get that far, so they pay nothing.
constexpr int plainReversals = 8;
/// Bytes a walk goes from where it began before it consults the remembered
/// outcomes even within its first reversals, so that runs far from the
/// candidate are walked once however long they are.
constexpr int64_t plainReach = 256;
/// Entries of the table of remembered outcomes. Walks look up only the
/// states near the windows that have just been scanned, so a small table
/// serves blocks of any length; one sized to the block would be faulted in
/// a page at a time by lookups scattered all over it.
constexpr int64_t outcomeCapacity = int64_t(1) << 10;

/// ceil(2^32 / k) for every stride k.
constexpr std::array<uint64_t, maxStride + 1> strideReciprocals = [] {
  std::array<uint64_t, maxStride + 1> reciprocals{};
  for (uint64_t k = 1; k <= maxStride; ++k) reciprocals[k] = ((uint64_t(1) << 32) + k - 1) / k;
  return reciprocals;
}();

/// The records in bytes, a multiple of the stride k below 2^31, without a
/// division: bytes = n * k, and n * k * ceil(2^32 / k) lies below
/// (n + 1) * 2^32 since n * k < 2^31.
inline int64_t recordsIn(int64_t bytes, int64_t k) {
  return int64_t((uint64_t(bytes) * strideReciprocals[size_t(k)]) >> 32);
}

/// Index of (stride k, alignment a < k) among all pairs.
inline size_t pairIndex(int64_t k, int64_t a) { return size_t(k * (k - 1) / 2 + a); }

inline uint64_t outcomeKey(int64_t v, int64_t k, bool tolerated) {
  return (uint64_t(v) << 6 | uint64_t(k) << 1 | uint64_t(tolerated)) + 1;
}

BackwardOutcome& outcomeSlot(OutcomeTable& table, uint64_t key) {
  if (!table.entries) {
    table.entries.reset(static_cast<BackwardOutcome*>(std::calloc(size_t(table.capacity), sizeof(BackwardOutcome))));
    if (!table.entries) std::exit(1);  // as a descriptor buffer that cannot grow
  }
  if constexpr (countingWalks) ++walkCounters.lookups;
  const uint64_t hash = key * 0x9E3779B97F4A7C15u;
  return table.entries[(hash >> 32) & uint64_t(table.capacity - 1)];
}

/// Counts a step that continues a run into small and tail.
inline void countStep(int32_t newer, int32_t delta, int& small, int64_t& tail) {
  if (isSmallStep(delta, newer)) {
    ++small;
    tail = 1;
  } else {
    ++tail;
  }
}

inline void countBackwardStep() {
  if constexpr (countingWalks) ++walkCounters.backwardSteps;
}

inline void countForwardStep() {
  if constexpr (countingWalks) ++walkCounters.forwardSteps;
}

/// The first run of a backward walk from its first step at from, going
/// dir, down to its reversal or base (fact 1); pair is the index of the
/// stride and alignment.
FirstRun walkFirstRun(const uint8_t* block, int64_t from, int32_t dir, int64_t k, size_t pair, int64_t base,
                      WalkMemo& memo) {
  FirstRun& known = memo.backwardRuns[2 * pair + (dir > 0)];
  const int64_t joinAt = known.from <= from ? known.from : -1;  // never a position walked when -1
  int64_t reversal = -1;
  int small = 0;
  int64_t tail = 0;
  int64_t v = from;
  for (;; v -= k) {
    if (v == joinAt) {
      // The rest of the run is known; base cuts it before the reversal
      // unless a walk would still examine that step.
      reversal = known.reversal - k >= base ? known.reversal : -1;
      tail = known.sawSmall ? known.tail : tail + known.tail;
      small += known.sawSmall;
      break;
    }
    countBackwardStep();
    const int32_t w = w16(block, v);
    const int32_t delta = w - w16(block, v + k);
    if (delta != 0) {
      if (delta * dir < 0) {
        reversal = v;
        break;
      }
      countStep(w, delta, small, tail);
    }
    if (v - 2 * k < base) break;
  }
  known = FirstRun{from, reversal, small != 0, tail, from - v};
  return known;
}

/// Walks the run that begins at the reversal at v down to its own reversal,
/// which it leaves in v, counting its small steps and its tail; false when
/// it reached base first. The reversing step opens the run if it already
/// goes the new way.
inline bool walkRun(const uint8_t* block, int64_t& v, int64_t k, int64_t base, int& small, int64_t& tail) {
  const int32_t w = w16(block, v);
  const int32_t delta = w - w16(block, v + k);
  const int32_t runDirection = direction(w16(block, v - k), w);
  if (delta * runDirection > 0) countStep(w, delta, small, tail);
  while (v - 2 * k >= base) {
    v -= k;
    countBackwardStep();
    const int32_t x = w16(block, v);
    const int32_t d = x - w16(block, v + k);
    if (d == 0) continue;
    if (d * runDirection < 0) return true;
    countStep(x, d, small, tail);
  }
  return false;
}

/// Whether the accept log still holds the run a remembered outcome names.
bool logHolds(const AcceptLog& log, const BackwardOutcome& slot) {
  if (slot.next < 0) return true;  // no run accepted after the state: a higher base cannot change that
  if (size_t(slot.next) >= log.runs.size()) return false;
  const AcceptedRun& run = log.runs[size_t(slot.next)];
  return run.reversal == slot.run.reversal && run.start == slot.run.start;
}

/// Stores what a backward walk learnt: the runs it accepted after its first
/// state go on top of the log, above the state it joined (log index, or -1
/// or -2 for none), replacing what another chain had put there, and every
/// state it passed names the first of them after it.
void rememberBackward(WalkMemo& memo, AcceptLog& log, int64_t k, int64_t joined) {
  const size_t keep = joined >= 0 ? size_t(joined) + 1 : 0;
  log.runs.resize(keep);
  log.reachable = std::min(log.reachable, keep);
  for (size_t i = memo.accepted.size(); i-- > 0;) log.runs.push_back(memo.accepted[i]);
  const int64_t top = int64_t(log.runs.size()) - 1;  // where accepted[0] went
  // Lowest first, so that the states a later walk meets first win a shared slot.
  for (size_t i = memo.passed.size(); i-- > 0;) {
    const PassedState& state = memo.passed[i];
    const uint64_t key = outcomeKey(state.v, k, state.tolerated);
    int64_t next = joined >= 0 ? joined : -1;
    if (size_t(state.accepted) < memo.accepted.size()) next = top - state.accepted;
    BackwardOutcome& slot = outcomeSlot(memo.backward, key);
    slot = BackwardOutcome{key, int32_t(next), next >= 0 ? log.runs[size_t(next)] : AcceptedRun{0, 0}};
  }
}

/// The rest of a backward walk from the state (v, tolerated), reached with
/// start accepted so far, consulting and filling the remembered outcomes at
/// every reversal (fact 2). Kept apart from the walk's first reversals,
/// which most walks never get beyond.
[[gnu::noinline]] TableStart walkRemembered(const uint8_t* block, int64_t v, bool tolerated, int64_t start,
                                            int64_t k, int64_t base, size_t pair, WalkMemo& memo) {
  if (memo.acceptLogs.empty()) memo.acceptLogs.resize(strideAlignmentPairs);
  AcceptLog& log = memo.acceptLogs[pair];
  const int64_t from = v;
  int64_t joined = -2;  // log index of the first run accepted after the state found; -1 for none
  memo.passed.clear();
  memo.accepted.clear();
  for (;;) {
    const uint64_t key = outcomeKey(v, k, tolerated);
    const BackwardOutcome& slot = outcomeSlot(memo.backward, key);
    if (slot.key == key && logHolds(log, slot)) {
      joined = slot.next;
      break;
    }
    memo.passed.push_back({v, tolerated, int64_t(memo.accepted.size())});
    int small = 0;
    int64_t tail = 0;
    if (!walkRun(block, v, k, base, small, tail)) break;  // reached base: the run in progress is not accepted
    if (small > 3) {
      start = v + tail * k;
      memo.accepted.push_back({int32_t(v), int32_t(start)});
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
    }
  }
  // The lowest run after the state found that base has not cut away.
  if (joined >= 0) {
    while (log.reachable < log.runs.size() && log.runs[log.reachable].reversal - k < base) ++log.reachable;
    if (log.reachable <= size_t(joined)) start = log.runs[log.reachable].start;
  }
  if (!memo.passed.empty()) rememberBackward(memo, log, k, joined);
  return TableStart{start, from - v};  // each run begins where the one before it reversed
}

}  // namespace

// ---- Extensions ------------------------------------------------------------

namespace tableWalks {

WalkCounters walkCounters;
#ifdef PACKTOOL_WALK_COUNTERS
int64_t walkRecordsPerByte = defaultWalkRecordsPerByte;
#endif

WalkMemo makeMemo() {
  WalkMemo memo;
  memo.backwardRuns.assign(2 * strideAlignmentPairs, FirstRun{-1, -1, false, 0, 0});
  memo.lastForward.assign(2 * strideAlignmentPairs, ForwardResult{-1, 0, 0});
  memo.endlessFrom.assign(2 * strideAlignmentPairs, -1);
  memo.backward.capacity = outcomeCapacity;
  return memo;
}

/// Walks back from the candidate at p over runs of the field, one record at
/// a time, and returns the table start: the first record of the furthest run
/// accepted before two weak runs in a row (or base) stop the walk.
TableStart extendBackward(const uint8_t* block, int64_t p, int64_t k, int64_t base, WalkMemo& memo) {
  if (p - 2 * k < base) return TableStart{p, 0};
  const size_t pair = pairIndex(k, p % k);
  const FirstRun first =
      walkFirstRun(block, p - k, direction(w16(block, p - k), w16(block, p)), k, pair, base, memo);
  if (first.reversal < 0) return TableStart{p, recordsIn(first.walked, k)};  // reached base: nothing accepted

  // The first run is always accepted. After each reversal the walk is in a
  // state given by the reversal's position and the tolerated flag (fact 2).
  int64_t v = first.reversal;
  int64_t start = v + first.tail * k;
  bool tolerated = false;
  const int64_t plainFloor = p - plainReach;
  for (int reversals = 1;; ++reversals) {
    if (reversals > plainReversals || v < plainFloor) {
      const TableStart rest = walkRemembered(block, v, tolerated, start, k, base, pair, memo);
      return TableStart{rest.start, recordsIn(first.walked + first.reversal - v + rest.walked, k)};
    }
    int small = 0;
    int64_t tail = 0;
    if (!walkRun(block, v, k, base, small, tail)) break;  // reached base: the run in progress is not accepted
    if (small > 3) {
      start = v + tail * k;
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
    }
  }
  // Each run begins where the one before it reversed.
  return TableStart{start, recordsIn(first.walked + first.reversal - v, k)};
}

/// Walks forward from the table start over runs of the field and returns
/// the end of the last run accepted before two weak runs in a row or the
/// block end. False when the block is too short for the walk to begin.
bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t k, TableEnd* result,
                   WalkMemo& memo) {
  if (start + 2 * k + 2 > len) return false;
  int32_t runDirection = direction(w16(block, start + k), w16(block, start));
  *result = TableEnd{start, 0, 0};
  const size_t runSlot = 2 * pairIndex(k, start % k) + (runDirection > 0);
  int64_t& endless = memo.endlessFrom[runSlot];
  if (endless >= 0 && start >= endless) return true;  // fact 4: runs to the end, records nothing
  ForwardResult& last = memo.lastForward[runSlot];
  if (last.start == start) {  // fact 3
    result->end = last.end;
    result->bigSteps = last.bigSteps;
    return true;
  }

  int64_t sum = 0;
  int small = 0;
  int64_t tail = 0;
  bool first = true;
  bool tolerated = false;
  int64_t q = start + k;
  int32_t h = w16(block, start);  // the field one record before q
  for (;;) {
    countForwardStep();
    const int32_t o = w16(block, q);
    const int32_t delta = o - h;
    bool continues = delta != 0 && delta * runDirection > 0;
    if (delta == 0) {
      ++sum;
    } else if (!continues) {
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
      // A step that already goes the new way opens the new run; examining it
      // again would pass the bound check, which q has already passed.
      continues = delta * runDirection > 0;
    }
    if (continues) {
      if (isSmallStep(delta, o)) {
        ++small;
        tail = 1;
      } else {
        ++sum;
        ++tail;
      }
    }
    if (q + 2 * k + 2 > len) break;
    q += k;
    h = o;
  }
  result->walked = recordsIn(q - start, k);
  if (first) endless = start;
  last = ForwardResult{start, result->end, result->bigSteps};
  return true;
}

}  // namespace tableWalks

namespace {

/// Whether n records of stride k, of which bigSteps moved in equal or big
/// steps, pay for a descriptor at distance offset from the previous table.
bool paysOff(int64_t n, int64_t bigSteps, int64_t k, int64_t offset) {
  const int64_t diff = n - bigSteps;
  if (offset <= 0) offset = 1;
  // The threshold must come out bit-identical everywhere: single precision
  // first, then one fused rounding.
  const double distance = double(float(offset));
  const double x = std::fma(std::log(distance), costSlope, costBase);
  const uint64_t threshold = uint64_t(x * x);
  return diff * diff * k > int64_t(threshold);
}

}  // namespace

// ---- Transform -------------------------------------------------------------

uint32_t transformTable(uint8_t* table, uint32_t stride, uint32_t count, GrowBuffer& scratch) {
  const int64_t k = stride;
  const int64_t n = count;
  bool isDelta[maxStride];
  if (k == 2 || k == 4 || k == 8) {
    for (int64_t c = 0; c < k; ++c) isDelta[c] = true;
  } else {
    int64_t changes[maxStride] = {};
    for (int64_t r = 0; r + 1 < n; ++r) {
      const uint8_t* record = table + r * k;
      for (int64_t c = 0; c < k; ++c) changes[c] += record[c] != record[c + k];
    }
    for (int64_t c = 0; c < k; ++c) isDelta[c] = 4 * changes[c] >= n;
  }

  // Last record first, so each is reduced against the original bytes of the
  // one before it; adjacent delta columns subtract as one little-endian number.
  for (int64_t r = n - 1; r >= 1; --r) {
    uint8_t* record = table + r * k;
    const uint8_t* previous = record - k;
    int borrow = 0;
    for (int64_t c = 0; c < k; ++c) {
      if (!isDelta[c]) {
        borrow = 0;
        continue;
      }
      const int cur = record[c];
      const int prev = previous[c] + borrow;
      record[c] = uint8_t(cur - prev);
      borrow = cur < prev;
    }
  }

  uint32_t columnMask = uint32_t(1) << k;
  int64_t plain = 0;
  for (int64_t c = 0; c < k; ++c) {
    if (!isDelta[c]) {
      columnMask |= uint32_t(1) << c;
      ++plain;
    }
  }
  // With all columns of one kind the regrouped layout is the record layout.
  if (plain != 0 && plain != k) {
    const uint32_t bytes = uint32_t(n * k);
    reserve(scratch, bytes);
    std::memcpy(scratch.storage, table, bytes);
    uint8_t* plainOut = table;
    uint8_t* deltaOut = table + n * plain;
    for (int64_t r = 0; r < n; ++r) {
      const uint8_t* record = scratch.storage + r * k;
      for (int64_t c = 0; c < k; ++c) *(isDelta[c] ? deltaOut++ : plainOut++) = record[c];
    }
  }
  return columnMask;
}

// ---- Main scan -------------------------------------------------------------

void detectTables(uint8_t* block, int32_t blockLength, GrowBuffer& offsets, GrowBuffer& masks,
                  GrowBuffer& counts, GrowBuffer& scratch) {
  const int64_t len = blockLength;
  int64_t lastSeen[16];  // latest position of each high nibble
  for (int64_t& position : lastSeen) position = -1;
  // Distance counts of the current and the previous period, indexed by the
  // distance modulo 256; only entries 1..maxStride are read, the others
  // count freely. A full turnover swaps the two instead of copying.
  alignas(32) uint8_t periodA[256] = {};
  alignas(32) uint8_t periodB[256] = {};
  uint8_t* current = periodA;
  uint8_t* previous = periodB;
  unsigned phase = 0;
  int64_t base = 0;
  WalkMemo memo = makeMemo();
  if constexpr (countingWalks) walkCounters = {};
  int64_t rescanBudget = len + rescanAllowance;
  int64_t walkBudget = walkRecordsPerByte * len + walkAllowance;

  int64_t W = firstWindow;
  while (W + windowSize < len) {
    const uint8_t* window = block + W;
    // Repeated bytes and period-3 patterns carry no table worth the search.
    if (std::memcmp(window, window + 3, 4) == 0) {
      W += windowSize;
      continue;
    }

    if (phase == 0) {
      // Entries 1..maxStride of the previous period become the current
      // ones, and the new current period starts from zero.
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
    // Eight bytes per load; byte j of a word is the one at W + 8 * word + j
    // whichever the host's byte order, as the shifts below take it.
    for (int64_t word = 0; word < windowSize / 8; ++word) {
      uint64_t bytes;
      std::memcpy(&bytes, window + 8 * word, sizeof bytes);
      if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
      for (int j = 0; j < 8; ++j) {
        const int nibble = int(bytes >> (8 * j + 4)) & 15;
        const int64_t q = W + 8 * word + j;
        ++current[uint8_t(q - lastSeen[nibble])];
        lastSeen[nibble] = q;
      }
    }
    phase = (phase + 1) & 3;

    // Bit k set for every stride with enough repetitions to be tried.
    uint32_t strides = 0;
    for (int k = 1; k <= smallStrideLimit; ++k)
      strides |= uint32_t(previous[k] + current[k] >= smallStrideHits) << k;
    if (phase == 0) {
      for (int k = smallStrideLimit + 1; k <= int(maxStride); ++k)
        strides |= uint32_t(previous[k] + current[k] >= largeStrideHits) << k;
    }

    bool accepted = false;
    for (; strides != 0 && !accepted; strides &= strides - 1) {
      const int64_t k = std::countr_zero(strides);
      const int64_t firstCandidate = k <= smallStrideLimit ? W : W - largeStrideLookBack;
      for (int64_t p = firstCandidate; p < firstCandidate + k; ++p) {
        if (walkBudget < 0 || !isCandidate(block, p, k)) continue;
        const TableStart found = extendBackward(block, p, k, base, memo);
        const int64_t start = found.start;
        walkBudget -= found.walked;
        TableEnd end;
        if (!extendForward(block, len, start, k, &end, memo)) continue;
        walkBudget -= end.walked;
        const int64_t n = (end.end - start) / k;
        if (!paysOff(n, end.bigSteps, k, start - base)) continue;

        const uint32_t columnMask = transformTable(block + start, uint32_t(k), uint32_t(n), scratch);
        appendU32(offsets, uint32_t(start - base));
        appendU32(masks, columnMask);
        appendU32(counts, uint32_t(n));
        // The scan restarts at the table end, unless that would re-scan
        // more than the budget has left; then it goes on after this window.
        const int64_t rescan = W + windowSize - end.end;
        base = end.end;
        if (rescan <= 0) {
          W = end.end;
        } else if (rescan <= rescanBudget) {
          rescanBudget -= rescan;
          W = end.end;
        } else {
          W += windowSize;
        }
        phase = 0;
        accepted = true;
        break;
      }
    }
    if (!accepted) W += windowSize;
  }
  if constexpr (countingWalks) walkCounters.recordsCharged = uint64_t(walkRecordsPerByte * len + walkAllowance - walkBudget);
}
