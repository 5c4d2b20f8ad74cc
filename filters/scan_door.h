// The door to a filter's scan paths, one shape for every filter: the filter
// lists its paths (ScanPathList), the door picks the fastest one this
// processor runs, once, and tests and benchmarks force another the same way
// for every filter. Each filter then runs the path chosenScanPath names.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

/// A filter's scan paths, specialised by the filter for its enumeration
/// Path, numbered from 0 and slowest first, the slowest one running on
/// every processor of the build. The specialisation gives count, how many
/// paths there are, and available(path), whether this processor runs the
/// path, decided from cpuFeatures() (cpu.h) and nothing else.
template <class Path>
struct ScanPathList;

/// The paths of a filter that this processor runs, slowest first.
template <class Path>
struct AvailableScanPaths {
  Path paths[ScanPathList<Path>::count];  ///< the first count of them hold the paths
  size_t count;                           ///< how many there are, at least 1
  const Path* begin() const { return paths; }
  const Path* end() const { return paths + count; }
};

/// Whether this processor runs path.
template <class Path>
bool scanPathAvailable(Path path) {
  return ScanPathList<Path>::available(path);
}

/// The paths of a filter that this processor runs.
template <class Path>
AvailableScanPaths<Path> availableScanPaths() {
  AvailableScanPaths<Path> available{};
  for (size_t i = 0; i < ScanPathList<Path>::count; ++i)
    if (scanPathAvailable(Path(i))) available.paths[available.count++] = Path(i);
  return available;
}

/// The fastest path of a filter that this processor runs, chosen once.
template <class Path>
Path fastestScanPath() {
  static const Path fastest = [] {
    const AvailableScanPaths<Path> available = availableScanPaths<Path>();
    return available.paths[available.count - 1];
  }();
  return fastest;
}

/// The path a filter's forceScanPath set, or -1 for none; a constant
/// before any code runs, so the choice holds from the first call on.
template <class Path>
inline std::atomic<int> forcedScanPath{-1};

/// The path a filter runs: the fastest, unless forced.
template <class Path>
Path chosenScanPath() {
  const int forced = forcedScanPath<Path>.load(std::memory_order_relaxed);
  return forced < 0 ? fastestScanPath<Path>() : Path(forced);
}

/// For the tests, fuzz targets and benchmarks that hold the paths to each
/// other: the filter runs path, which this processor must run, until the
/// next call; forcing fastestScanPath() puts the choice back.
template <class Path>
void forceScanPath(Path path) {
  forcedScanPath<Path>.store(int(path), std::memory_order_relaxed);
}
