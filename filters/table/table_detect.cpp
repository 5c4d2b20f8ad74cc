// detectTables: finds runs of fixed-size records whose 16-bit field in
// columns 0 and 1 moves slowly in one direction, and rewrites each table so
// that its slowly changing columns become small differences.
#include <algorithm>  // std::clamp
#include <bit>        // std::bit_cast, std::bit_ceil, std::countr_zero, std::endian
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
// See table_detect_internal.h for the three facts that make them exact.

/// Reversals a backward walk passes before it consults and fills the
/// remembered outcomes; real tables rarely get that far, so they pay nothing.
constexpr int plainReversals = 8;

/// Index of (stride k, alignment a < k) among all pairs.
inline size_t pairIndex(int64_t k, int64_t a) { return size_t(k * (k - 1) / 2 + a); }

inline uint64_t outcomeKey(int64_t v, int64_t k, bool tolerated) {
  return (uint64_t(v) << 6 | uint64_t(k) << 1 | uint64_t(tolerated)) + 1;
}

Outcome& outcomeSlot(WalkMemo& memo, uint64_t key) {
  if (!memo.outcomes) {
    memo.outcomes.reset(static_cast<Outcome*>(std::calloc(size_t(memo.outcomeCapacity), sizeof(Outcome))));
    if (!memo.outcomes) std::exit(1);  // as a descriptor buffer that cannot grow
  }
  const uint64_t hash = key * 0x9E3779B97F4A7C15u;
  return memo.outcomes[(hash >> 32) & uint64_t(memo.outcomeCapacity - 1)];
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

/// The first run of a backward walk from its first step at from, going
/// dir, down to its reversal or base (fact 1).
FirstRun walkFirstRun(const uint8_t* block, int64_t from, int32_t dir, int64_t k, int64_t base,
                      WalkMemo& memo) {
  FirstRun& known = memo.firstRuns[pairIndex(k, from % k)];
  FirstRun run{from, dir, memo.epoch, -1, false, 0};
  const bool reusable = known.epoch == memo.epoch && known.dir == dir && known.from <= from;
  for (int64_t v = from;; v -= k) {
    if (reusable && v == known.from) {
      run.reversal = known.reversal;
      run.tail = known.sawSmall ? known.tail : run.tail + known.tail;
      run.sawSmall |= known.sawSmall;
      break;
    }
    const int32_t w = w16(block, v);
    const int32_t delta = w - w16(block, v + k);
    if (delta != 0) {
      if (delta * dir < 0) {
        run.reversal = v;
        break;
      }
      int small = 0;
      countStep(w, delta, small, run.tail);
      run.sawSmall |= small != 0;
    }
    if (v - 2 * k < base) break;
  }
  known = run;
  return run;
}

}  // namespace

// ---- Extensions ------------------------------------------------------------

namespace tableWalks {

WalkMemo makeMemo(int64_t len) {
  WalkMemo memo;
  memo.firstRuns.assign(strideAlignmentPairs, FirstRun{-1, 0, -1, -1, false, 0});
  memo.endlessFrom.assign(2 * strideAlignmentPairs, -1);
  // About one entry per 64 block bytes; a collision only costs a re-walk.
  memo.outcomeCapacity = int64_t(std::bit_ceil(uint64_t(std::clamp<int64_t>(len / 64, 1 << 10, 1 << 20))));
  return memo;
}

/// Walks back from the candidate at p over runs of the field, one record at
/// a time, and returns the table start: the first record of the furthest run
/// accepted before two weak runs in a row (or base) stop the walk.
int64_t extendBackward(const uint8_t* block, int64_t p, int64_t k, int64_t base, WalkMemo& memo) {
  if (p - 2 * k < base) return p;
  const FirstRun first =
      walkFirstRun(block, p - k, direction(w16(block, p - k), w16(block, p)), k, base, memo);
  if (first.reversal < 0) return p;  // reached base: nothing accepted

  // The first run is always accepted. After each reversal the walk is in a
  // state given by the reversal's position and the tolerated flag (fact 2).
  int64_t v = first.reversal;
  int64_t start = v + first.tail * k;
  int64_t acceptedHere = start;  // start accepted at the reversal that made the state
  bool tolerated = false;
  int64_t later = -1;            // last start accepted after the latest passed state
  memo.passed.clear();
  for (int reversals = 1;; ++reversals) {
    if (reversals > plainReversals) {
      const uint64_t key = outcomeKey(v, k, tolerated);
      const Outcome& slot = outcomeSlot(memo, key);
      if (slot.key == key && slot.epoch == memo.epoch) {
        if (slot.start >= 0) start = slot.start;
        later = slot.start >= 0 ? slot.start : acceptedHere;
        break;
      }
      memo.passed.push_back({v, tolerated, acceptedHere});
    }

    // A new run begins at the reversing step, which opens it if it already
    // goes the new way.
    const int32_t w = w16(block, v);
    const int32_t delta = w - w16(block, v + k);
    const int32_t runDirection = direction(w16(block, v - k), w);
    int small = 0;
    int64_t tail = 0;
    if (delta * runDirection > 0) countStep(w, delta, small, tail);
    bool reversed = false;
    while (v - 2 * k >= base) {
      v -= k;
      const int32_t x = w16(block, v);
      const int32_t d = x - w16(block, v + k);
      if (d == 0) continue;
      if (d * runDirection < 0) {
        reversed = true;
        break;
      }
      countStep(x, d, small, tail);
    }
    if (!reversed) break;  // reached base: the run in progress is not accepted
    if (small > 3) {
      start = v + tail * k;
      acceptedHere = start;
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
      acceptedHere = -1;
    }
  }

  // Every state passed learns the last start accepted after it.
  for (size_t i = memo.passed.size(); i-- > 0;) {
    const PassedState& state = memo.passed[i];
    const uint64_t key = outcomeKey(state.v, k, state.tolerated);
    outcomeSlot(memo, key) = Outcome{key, memo.epoch, later};
    if (later < 0) later = state.accepted;
  }
  return start;
}

/// Walks forward from the table start over runs of the field and returns
/// the end of the last run accepted before two weak runs in a row or the
/// block end. False when the block is too short for the walk to begin.
bool extendForward(const uint8_t* block, int64_t len, int64_t start, int64_t k, TableEnd* result,
                   WalkMemo& memo) {
  if (start + 2 * k + 2 > len) return false;
  int32_t runDirection = direction(w16(block, start + k), w16(block, start));
  result->end = start;
  result->bigSteps = 0;
  int64_t& endless = memo.endlessFrom[2 * pairIndex(k, start % k) + (runDirection > 0)];
  if (endless >= 0 && start >= endless) return true;  // fact 3: runs to the end, records nothing

  int64_t sum = 0;
  int small = 0;
  int64_t tail = 0;
  bool first = true;
  bool tolerated = false;
  int64_t q = start + k;
  int32_t h = w16(block, start);  // the field one record before q
  for (;;) {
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
  if (first) endless = start;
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
  WalkMemo memo = makeMemo(len);
  int64_t rescanBudget = len + rescanAllowance;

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
        if (!isCandidate(block, p, k)) continue;
        const int64_t start = extendBackward(block, p, k, base, memo);
        TableEnd end;
        if (!extendForward(block, len, start, k, &end, memo)) continue;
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
        ++memo.epoch;
        phase = 0;
        accepted = true;
        break;
      }
    }
    if (!accepted) W += windowSize;
  }
}
