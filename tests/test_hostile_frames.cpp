// Hand-built packed files of at most 64 KiB whose frames claim up to
// gigabytes expand to the status they must, under an address-space limit of
// their declared window and a fixed allowance.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli.h"
#include "tests/hostile_frames.h"

namespace {

TEST(HostileFrames, EachIsSmall) {
  for (const HostileFrame& frame : hostileFrames()) EXPECT_LE(frame.bytes.size(), 65550u) << frame.name;
}

TEST(HostileFrames, ExpandWithinTheirWindowAndEndAsTheyMust) {
  // The files are made here, in the build folder, at every run.
  const std::string folder = std::string(PACKTOOL_BINARY_DIR) + "/hostile-frames";
  std::filesystem::create_directories(folder);
  TempDir out;
  for (const HostileFrame& frame : hostileFrames()) {
    const std::string packed = folder + "/" + frame.name + ".pt";
    writeAll(packed, frame.bytes);
    ChildSetup setup;
#ifndef UNDER_ASAN
    setup.addressSpace = frame.addressLimit;
#endif
    const std::string expanded = out / frame.name;
    const Exit exit = runProgram(unpacktool(), {"d", packed, expanded}, setup);
    EXPECT_EQ(exit.signal, 0) << frame.name;
    EXPECT_EQ(exit.status, frame.status) << frame.name << " (" << frame.what << ")";
    EXPECT_EQ(exists(expanded), frame.status == 0) << frame.name << ": a refused file leaves nothing";
  }
  // The valid ones expand to what their blocks hold.
  EXPECT_EQ(readAll(out / "empty-blocks-256m"), std::vector<uint8_t>{});
  EXPECT_EQ(readAll(out / "valid-16-bytes-after-1g-of-empty-blocks"), std::vector<uint8_t>(16, 'a'));
}

}  // namespace
