// packtool_pack_bound: the worst inputs found pack into exactly the bound at
// every level zstd tells apart, the bound saturates instead of overflowing,
// and the levels left out of the grid pack as one that is in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "packtool.h"
#include "tests/pack_bound_inputs.h"

namespace {

using packBoundInputs::Bytes;

/// The most a packed stream can be, header included, and so the bound's cap.
constexpr uint64_t packedLimit = (uint64_t(1) << 32) - 1;

/// Packs input into a buffer of exactly packtool_pack_bound bytes and
/// returns what was written; a failure is reported at the caller's place.
Bytes packIntoBound(const Bytes& input, int level) {
  const size_t bound = packtool_pack_bound(input.size());
  Bytes packed(bound);
  size_t written = 0;
  const int status = packtool_pack(packed.data(), bound, input.data(), input.size(), level, &written);
  EXPECT_EQ(status, PACKTOOL_OK) << input.size() << " bytes at level " << level << ", bound " << bound;
  EXPECT_LE(written, bound);
  packed.resize(written);
  return packed;
}

/// One level of every class of levels zstd tells apart for streams of up to
/// a few blocks: each of the fast levels whose step is shorter than the
/// input, then ever longer steps, zstd's default (0), and 1 to 22. Levels
/// below -131072 are -131072 to zstd and levels above 22 are 22
/// (LevelsOutsideTheGridPackAsTheirClass shows both).
std::vector<int> levelClasses() {
  std::vector<int> levels;
  for (int level = -1; level >= -16; --level) levels.push_back(level);
  for (int level = -32; level >= -131072; level *= 2) levels.push_back(level);
  for (int level = 0; level <= 22; ++level) levels.push_back(level);
  return levels;
}

}  // namespace

TEST(PackBound, IsExactForTheSmallestInputs) {
  // Nothing to filter: the header and zstd's bound of an empty frame.
  EXPECT_EQ(packtool_pack_bound(0), 4u + 64u);
  // One byte: the first pass's block of 1 + 8 bytes, cut by the second into
  // nine 1-byte blocks of 9 bytes each, and zstd's bound of those 81 bytes.
  EXPECT_EQ(packtool_pack_bound(1), 4u + 81u + 63u);
}

TEST(PackBound, SaturatesAtTheLargestPackedStream) {
  for (const uint64_t n : {uint64_t(3) << 30, uint64_t(1) << 32, (uint64_t(1) << 32) + 1, uint64_t(SIZE_MAX)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(packtool_pack_bound(size_t(n)), packedLimit);
  }
  // Below the cap it exceeds the input. It need not grow with it: the
  // second pass cuts blocks of the input's size, so one byte makes nine
  // blocks where four bytes make three.
  EXPECT_GT(packtool_pack_bound(1), packtool_pack_bound(4));
  // And it stays within the line the header states.
  for (uint64_t n = 0; n < (uint64_t(1) << 32); n = n * 3 + 1) {
    const uint64_t bound = packtool_pack_bound(size_t(n));
    EXPECT_GT(bound, std::min(n, packedLimit - 1)) << n;
    EXPECT_LE(double(bound), 1.9316 * double(n) + 310) << n;
  }
}

TEST(PackBound, TheArm64ImagesCarryTheLargestMark) {
  // Version 2: the size header, then a skippable frame (its magic and its
  // length) naming all 16 code ranges: 20 bytes and 12 per range.
  for (const size_t n : {size_t(1000), size_t(4096), size_t(65536)}) {
    SCOPED_TRACE(n);
    const Bytes packed = packIntoBound(packBoundInputs::arm64Image(n, 3), 1);
    ASSERT_GE(packed.size(), 12u);
    const auto at = [&](size_t i) {
      return uint32_t(packed[i]) | uint32_t(packed[i + 1]) << 8 | uint32_t(packed[i + 2]) << 16 |
             uint32_t(packed[i + 3]) << 24;
    };
    EXPECT_EQ(at(4), 0x184D2A52u);
    EXPECT_EQ(at(8), 20u + 12u * 16u - 8u);
  }
}

TEST(PackBound, EveryLevelClassFitsTheWorstInputs) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 64; ++n) sizes.push_back(n);
  for (size_t n = 65; n <= 4096; n = n * 5 / 4 + 1) sizes.push_back(n);
  sizes.push_back(4096);
  for (const packBoundInputs::Family& family : packBoundInputs::families()) {
    for (const size_t n : sizes) {
      const Bytes input = family.make(n, uint32_t(n));
      for (const int level : levelClasses()) {
        SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(n) + " bytes, level " + std::to_string(level));
        packIntoBound(input, level);
      }
    }
  }
}

TEST(PackBound, EveryOneByteInputFits) {
  // The input whose second pass cuts the most blocks (nine of one byte):
  // all 256 of them at a level of each class.
  for (int value = 0; value < 256; ++value) {
    const Bytes input{uint8_t(value)};
    for (const int level : levelClasses()) {
      SCOPED_TRACE("byte " + std::to_string(value) + ", level " + std::to_string(level));
      packIntoBound(input, level);
    }
  }
}

TEST(PackBound, EverySizeUpTo4KiBFits) {
  // The levels that pack least: the fastest (literals only), the programs'
  // default and the strongest.
  for (const packBoundInputs::Family& family : packBoundInputs::families()) {
    for (size_t n = 0; n <= 4096; ++n) {
      const Bytes input = family.make(n, uint32_t(n) + 7);
      for (const int level : {-131072, 1, 22}) {
        SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(n) + " bytes, level " + std::to_string(level));
        packIntoBound(input, level);
      }
    }
  }
}

TEST(PackBound, LargeInputsFit) {
  for (const size_t n : {size_t(65536), size_t(1) << 20, (size_t(1) << 22) + 3}) {
    for (const packBoundInputs::Family& family : packBoundInputs::families()) {
      const Bytes input = family.make(n, 11);
      for (const int level : {-131072, -1, 1, 3}) {
        SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(n) + " bytes, level " + std::to_string(level));
        packIntoBound(input, level);
      }
    }
  }
}

TEST(PackBound, LevelsOutsideTheGridPackAsTheirClass) {
  // zstd clamps levels to [-131072, 22]; 0 is its default, 3; and a fast
  // level's only setting is its step, which past the longest block (32 KiB
  // for these inputs' window) finds nothing more, so every step from there
  // on packs alike.
  const std::vector<std::pair<int, std::vector<int>>> same{
      {-131072, {INT_MIN, -131073, -1000000, -65537, -40000}},
      {22, {23, 100, INT_MAX}},
      {3, {0}},
  };
  for (const packBoundInputs::Family& family : packBoundInputs::families()) {
    for (const size_t n : {size_t(1), size_t(100), size_t(4096)}) {
      const Bytes input = family.make(n, 5);
      for (const auto& [representative, others] : same) {
        const Bytes expected = packIntoBound(input, representative);
        for (const int level : others) {
          SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(n) + " bytes, level " + std::to_string(level));
          EXPECT_EQ(packIntoBound(input, level), expected);
        }
      }
    }
  }
}
