// The walk memory's life: one block of plain arrays made with the encoder,
// emptied for every block, its growing lists kept from block to block.
#include "filters/table/detect/walk_memo.h"

#include <cstring>  // std::memset
#include <new>      // placement new

#include "filters/table/table.h"
#include "pipeline/page_aligned.h"

using namespace tableDetect;

WalkMemo* createWalkMemo() {
  uint8_t* block = allocatePageAligned(sizeof(WalkMemo));
  if (block == nullptr) return nullptr;
  // Every list starts without storage and the outcome table empty.
  WalkMemo* memo = new (block) WalkMemo{};
  resetWalkMemo(*memo);
  return memo;
}

void releaseWalkMemo(WalkMemo* memo) {
  if (memo == nullptr) return;
  for (AcceptLog& log : memo->acceptLogs) releaseGrowBuffer(log.runs);
  releaseGrowBuffer(memo->passed);
  releaseGrowBuffer(memo->accepted);
  freePageAligned(reinterpret_cast<uint8_t*>(memo));
}

void tableDetect::resetWalkMemo(WalkMemo& memo) {
  for (FirstRun& run : memo.backwardRuns) run = FirstRun{-1, -1, false, 0, 0};
  for (ForwardResult& walk : memo.lastForward) walk = ForwardResult{-1, 0, 0};
  for (int32_t& from : memo.endlessFrom) from = -1;
  // Only what the last block wrote needs clearing; most blocks write neither.
  if (memo.outcomesUsed) std::memset(memo.outcomes, 0, sizeof memo.outcomes);
  memo.outcomesUsed = false;
  if (memo.logsUsed) {
    for (AcceptLog& log : memo.acceptLogs) {
      reset(log.runs);
      log.reachable = 0;
    }
  }
  memo.logsUsed = false;
}
