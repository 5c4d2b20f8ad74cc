// Expanding into a file hands the chain its output a slice at a time and
// gives each written slice's pages back, and decodes the frame into the
// output's own view ahead of the x86 filter: every byte still reaches the
// file, at slice edges, across the output's growth, in a run of several
// slices and with the filter rewriting as it goes.
#include <gtest/gtest.h>

#include "tests/cli.h"

/// Random bytes with a call opcode every five: the x86 filter rewrites an
/// operand at nearly every step while it writes just behind what it reads,
/// and the stream still packs to about its size, so the frame is decoded
/// into the output's own view.
std::vector<uint8_t> callsEverywhere(size_t size) {
  std::vector<uint8_t> bytes = randomBytes(size, 5);
  for (size_t i = 0; i < size; i += 5) bytes[i] = 0xE8;
  return bytes;
}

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
      {"a call every five bytes", callsEverywhere(3 * MiB + 5)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeAll(dir / "in", c.bytes);
    ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "1"}).status, 0) << c.name;
    ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}).status, 0) << c.name;
    EXPECT_EQ(readAll(dir / "out"), c.bytes) << c.name;
  }
}
