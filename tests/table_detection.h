// Detection as the tests, the table fuzz target and the benchmarks drive
// it: walk memory that frees itself, the scan paths this machine runs, and
// detectTables on one of them.
#pragma once
#include <cstdint>
#include <cstdlib>  // std::abort
#include <memory>   // std::unique_ptr
#include <vector>

#include "filters/table/detect/scan_path.h"
#include "filters/table/table.h"

/// Releases a walk memory.
struct WalkMemoRelease {
  void operator()(WalkMemo* memo) const { releaseWalkMemo(memo); }
};

/// A walk memory released when it goes out of scope.
using OwnedWalkMemo = std::unique_ptr<WalkMemo, WalkMemoRelease>;

/// A fresh walk memory; aborts when the heap is exhausted.
inline OwnedWalkMemo makeWalkMemo() {
  OwnedWalkMemo memo(createWalkMemo());
  if (!memo) std::abort();
  return memo;
}

/// The scan paths this machine runs, slowest first.
inline std::vector<tableDetect::ScanPath> availablePaths() {
  const AvailableScanPaths<tableDetect::ScanPath> paths = availableScanPaths<tableDetect::ScanPath>();
  return std::vector<tableDetect::ScanPath>(paths.begin(), paths.end());
}

/// detectTables on path, with walk memory of its own.
inline void detectOn(tableDetect::ScanPath path, uint8_t* block, int32_t len, TableSideStreams& streams) {
  const OwnedWalkMemo memo = makeWalkMemo();
  tableDetect::scanPath(path).detect(block, len, *memo, streams);
}

/// detectTables, with walk memory of its own.
inline void detectOnce(uint8_t* block, int32_t len, TableSideStreams& streams) {
  const OwnedWalkMemo memo = makeWalkMemo();
  detectTables(block, len, *memo, streams);
}
