// The door to the scan paths, and detectTables, which goes through it.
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

ScanPath fastestScanPath() {
  static const ScanPath fastest = [] {
    ScanPath paths[scanPathCount];
    return paths[availableScanPaths(paths) - 1];
  }();
  return fastest;
}

size_t availableScanPaths(ScanPath (&paths)[scanPathCount]) {
  size_t count = 0;
  for (const ScanPath path : {ScanPath::Scalar, ScanPath::Avx2, ScanPath::Avx512})
    if (scanPath(path).available()) paths[count++] = path;
  return count;
}

}  // namespace tableDetect

void detectTables(uint8_t* block, int32_t len, WalkMemo& memo, TableSideStreams& streams) {
  using namespace tableDetect;
  static const ScanPathRecord& fastest = scanPath(fastestScanPath());
  fastest.detect(block, len, memo, streams);
}
