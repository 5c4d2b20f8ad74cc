// The door to the scan paths, the same for every filter: the paths this
// processor runs, slowest first, and the fastest of them chosen unless a
// test forces another.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstddef>

#include "filters/arm64/arm64.h"
#include "filters/scan_door.h"
#include "filters/table/detect/scan_path.h"
#include "filters/x86/x86.h"

namespace {

/// The door's promises for one filter's paths.
template <class Path>
void expectDoorKeepsItsWord() {
  const AvailableScanPaths<Path> available = availableScanPaths<Path>();
  ASSERT_GE(available.count, 1u);
  EXPECT_EQ(int(available.paths[0]), 0) << "the slowest path runs everywhere";
  for (size_t i = 1; i < available.count; ++i)
    EXPECT_LT(int(available.paths[i - 1]), int(available.paths[i])) << "slowest first";
  for (size_t i = 0; i < ScanPathList<Path>::count; ++i) {
    bool listed = false;
    for (const Path path : available) listed = listed || path == Path(i);
    EXPECT_EQ(listed, scanPathAvailable(Path(i))) << "path " << i;
  }
  EXPECT_EQ(fastestScanPath<Path>(), available.paths[available.count - 1]);
  EXPECT_EQ(chosenScanPath<Path>(), fastestScanPath<Path>()) << "unforced, the fastest";
  for (const Path path : available) {
    forceScanPath(path);
    EXPECT_EQ(chosenScanPath<Path>(), path);
  }
  forceScanPath(fastestScanPath<Path>());
  EXPECT_EQ(chosenScanPath<Path>(), fastestScanPath<Path>());
}

}  // namespace

TEST(ScanDoor, X86FilterPathsGoThroughTheDoor) { expectDoorKeepsItsWord<X86ScanPath>(); }

TEST(ScanDoor, TableDetectorPathsGoThroughTheDoor) { expectDoorKeepsItsWord<tableDetect::ScanPath>(); }

TEST(ScanDoor, Arm64FilterPathsGoThroughTheDoor) { expectDoorKeepsItsWord<Arm64WordPath>(); }
