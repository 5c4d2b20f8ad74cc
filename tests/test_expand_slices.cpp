// Expanding into a file hands the chain its output a slice at a time and
// gives each written slice's pages back: every byte still reaches the file,
// at slice edges, across the output's growth and in a run of several slices.
#include <gtest/gtest.h>

#include "tests/cli.h"

TEST(ExpandSlices, OutputsAroundAndAcrossSliceEdgesComeBackWhole) {
  constexpr size_t MiB = size_t(1) << 20;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Random bytes pack to about their size, so the output is mapped whole at
  // once; a repeated byte packs to almost nothing, so the output grows many
  // times on the way, between slices and inside them.
  const Case cases[] = {
      {"one slice less a byte", randomBytes(MiB - 1, 1)},
      {"one slice", randomBytes(MiB, 2)},
      {"one slice and a byte", randomBytes(MiB + 1, 3)},
      {"five slices and some", randomBytes(5 * MiB + 12345, 4)},
      {"a growing output", std::vector<uint8_t>(7 * MiB / 2 + 77, 0xE8)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeAll(dir / "in", c.bytes);
    ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "1"}).status, 0) << c.name;
    ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}).status, 0) << c.name;
    EXPECT_EQ(readAll(dir / "out"), c.bytes) << c.name;
  }
}
