// The detector's scan path records, and detectTables, which runs the one the
// door chooses.
#include "filters/table/detect/scan_path.h"

#include "filters/table/table.h"

namespace tableDetect {

// Each defined by its own scan file.
extern const ScanPathRecord scalarScanPath;
#if PACKTOOL_X86_SCANS
extern const ScanPathRecord avx2ScanPath;
extern const ScanPathRecord avx512ScanPath;
#else
/// The vector paths' records on a build for another processor: never available.
const ScanPathRecord avx2ScanPath{.name = "avx2", .available = [] { return false; }};
const ScanPathRecord avx512ScanPath{.name = "avx512", .available = [] { return false; }};
#endif

const ScanPathRecord& scanPath(ScanPath path) {
  switch (path) {
    case ScanPath::Scalar:
      break;
    case ScanPath::Avx2:
      return avx2ScanPath;
    case ScanPath::Avx512:
      return avx512ScanPath;
  }
  return scalarScanPath;
}

}  // namespace tableDetect

void detectTables(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams) {
  using namespace tableDetect;
  scanPath(chosenScanPath<ScanPath>()).detect(block, len, memo, streams);
}
