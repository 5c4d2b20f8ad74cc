// The remembered part of the backward walk, the memory it consults and
// fills, and the plain walks compiled once for every processor.
#include "filters/table/detect/walks.h"

#include <algorithm>  // std::min

namespace tableDetect {

WalkCounters walkCounters;
#ifdef PACKTOOL_WALK_COUNTERS
int64_t walkRecordsPerByte = defaultWalkRecordsPerByte;
#endif

namespace {

/// The key of a reversal state in the outcome table; never 0, which marks
/// an empty slot.
inline uint64_t outcomeKey(int64_t reversal, int64_t stride, bool tolerated) {
  return (uint64_t(reversal) << 6 | uint64_t(stride) << 1 | uint64_t(tolerated)) + 1;
}

/// The slot of the outcome table that key hashes to.
BackwardOutcome& outcomeSlot(WalkMemo& memo, uint64_t key) {
  if constexpr (countingWalks) ++walkCounters.lookups;
  const uint64_t hash = key * outcomeHashMultiplier;
  return memo.outcomes[(hash >> 32) & uint64_t(outcomeCapacity - 1)];
}

/// Whether the accept log still holds the run a remembered outcome names.
bool logHolds(const AcceptLog& log, const BackwardOutcome& slot) {
  if (slot.next < 0) return true;  // no run accepted after the state: a higher base cannot change that
  if (size_t(slot.next) >= entryCount<AcceptedRun>(log.runs)) return false;
  const AcceptedRun& run = entries<AcceptedRun>(log.runs)[size_t(slot.next)];
  return run.reversal == slot.run.reversal && run.start == slot.run.start;
}

/// Stores what a backward walk learnt: the runs it accepted after its first
/// state go on top of the log, above the state it joined (log index, or -1
/// or -2 for none), replacing what another chain had put there, and every
/// state it passed names the first of them after it.
void rememberBackward(WalkMemo& memo, AcceptLog& log, int64_t stride, int64_t joined) {
  const size_t keep = joined >= 0 ? size_t(joined) + 1 : 0;
  truncateEntries<AcceptedRun>(log.runs, keep);
  log.reachable = std::min(log.reachable, keep);
  const AcceptedRun* accepted = entries<AcceptedRun>(memo.accepted);
  const size_t acceptedCount = entryCount<AcceptedRun>(memo.accepted);
  for (size_t i = acceptedCount; i-- > 0;) appendEntry(log.runs, accepted[i]);
  const AcceptedRun* runs = entries<AcceptedRun>(log.runs);
  const int64_t top = int64_t(entryCount<AcceptedRun>(log.runs)) - 1;  // where accepted[0] went
  const PassedState* passed = entries<PassedState>(memo.passed);
  memo.outcomesUsed = true;
  // Lowest first, so that the states a later walk meets first win a shared slot.
  for (size_t i = entryCount<PassedState>(memo.passed); i-- > 0;) {
    const PassedState& state = passed[i];
    const uint64_t key = outcomeKey(state.reversal, stride, state.tolerated);
    int64_t next = joined >= 0 ? joined : -1;
    if (size_t(state.accepted) < acceptedCount) next = top - state.accepted;
    BackwardOutcome& slot = outcomeSlot(memo, key);
    slot = BackwardOutcome{key, int32_t(next), next >= 0 ? runs[size_t(next)] : AcceptedRun{0, 0}};
  }
}

/// Gives a list of the walk memory its first storage when it has none.
void ensureStorage(GrowBuffer& list, uint32_t capacity) {
  if (list.storage == nullptr && !createGrowBuffer(list, capacity)) failForLackOfMemory();
}

}  // namespace

TableStart walkRemembered(const uint8_t* block, int64_t reversal, bool tolerated, int64_t start, int64_t stride,
                          int64_t base, size_t pair, WalkMemo& memo) {
  AcceptLog& log = memo.acceptLogs[pair];
  ensureStorage(log.runs, acceptLogInitialCapacity);
  ensureStorage(memo.passed, growBufferInitialCapacity);
  ensureStorage(memo.accepted, growBufferInitialCapacity);
  memo.logsUsed = true;
  int64_t position = reversal;
  int64_t joined = -2;  // log index of the first run accepted after the state found; -1 for none
  reset(memo.passed);
  reset(memo.accepted);
  for (;;) {
    const uint64_t key = outcomeKey(position, stride, tolerated);
    const BackwardOutcome& slot = outcomeSlot(memo, key);
    if (slot.key == key && logHolds(log, slot)) {
      joined = slot.next;
      break;
    }
    appendEntry(memo.passed, PassedState{position, tolerated, int64_t(entryCount<AcceptedRun>(memo.accepted))});
    int small = 0;
    int64_t tail = 0;
    // Reached base: the run in progress is not accepted.
    if (!walkRun(block, position, stride, base, small, tail)) break;
    if (small > weakRunSmallSteps) {
      start = position + tail * stride;
      appendEntry(memo.accepted, AcceptedRun{int32_t(position), int32_t(start)});
      tolerated = false;
    } else if (tolerated) {
      break;
    } else {
      tolerated = true;
    }
  }
  // The lowest run after the state found that base has not cut away.
  if (joined >= 0) {
    const AcceptedRun* runs = entries<AcceptedRun>(log.runs);
    const size_t count = entryCount<AcceptedRun>(log.runs);
    while (log.reachable < count && runs[log.reachable].reversal - stride < base) ++log.reachable;
    if (log.reachable <= size_t(joined)) start = runs[log.reachable].start;
  }
  if (entryCount<PassedState>(memo.passed) != 0) rememberBackward(memo, log, stride, joined);
  return TableStart{start, reversal - position};  // each run begins where the one before it reversed
}

TableStart extendBackwardPlain(const uint8_t* block, int64_t p, int64_t stride, int64_t base, WalkMemo& memo) {
  return walkBackward<PlainRuns>(block, p, stride, base, memo);
}

bool extendForwardPlain(const uint8_t* block, int64_t len, int64_t start, int64_t stride, TableEnd* result,
                        WalkMemo& memo) {
  return walkForward<PlainSteps>(block, len, start, stride, result, memo);
}

}  // namespace tableDetect
