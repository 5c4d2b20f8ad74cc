// Whole-program faults: damaged and truncated packed files, a full disk, an
// input emptied while it is mapped, and memory exhaustion. Each must end with
// its exit status, never with a signal.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include "tests/cli.h"
#include "tests/table_inputs.h"

namespace {

std::vector<uint8_t> pack(const TempDir& dir, const std::vector<uint8_t>& original, const char* level) {
  writeAll(dir / "original", original);
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "original", dir / "packed", level}).status, 0);
  return readAll(dir / "packed");
}

/// What the output path holds before each run that may fail.
const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};

// Expands bytes with unpacktool; checks it ended by status, not signal, and
// that a failed run left the output as it was, with no temporary file.
int expand(const TempDir& dir, const std::vector<uint8_t>& packed, std::vector<uint8_t>* out) {
  writeAll(dir / "damaged", packed);
  writeAll(dir / "out", kept);
  const Exit exit = runProgram(unpacktool(), {"d", dir / "damaged", dir / "out"});
  EXPECT_EQ(exit.signal, 0);
  *out = readAll(dir / "out");
  if (exit.status != 0) {
    EXPECT_EQ(*out, kept);
  }
  EXPECT_TRUE(temporaryFiles(dir.path).empty());
  return exit.status;
}

}  // namespace

TEST(Faults, EveryPrefixOfAPackedFileIsReportedDamaged) {
  TempDir dir;
  // Small: every length. Large: a sample, denser near both ends.
  const std::vector<uint8_t> small = pack(dir, randomBytes(3000, 3), "3");
  std::vector<uint8_t> out;
  for (size_t n = 0; n < small.size(); ++n)
    ASSERT_EQ(expand(dir, std::vector<uint8_t>(small.begin(), small.begin() + long(n)), &out), 6) << n;
  const std::vector<uint8_t> large = pack(dir, peFixture(), "9");
  for (size_t n = 0; n < large.size(); n += (n < 64 || n + 64 > large.size()) ? 1 : 997)
    ASSERT_EQ(expand(dir, std::vector<uint8_t>(large.begin(), large.begin() + long(n)), &out), 6) << n;
}

TEST(Faults, SingleByteChangesGiveTheOriginalOrStatusSix) {
  TempDir dir;
  const std::vector<uint8_t> original = peFixture();
  const std::vector<uint8_t> packed = pack(dir, original, "19");
  std::mt19937 draw(11);
  std::vector<uint8_t> out;
  for (int i = 0; i < 120; ++i) {
    std::vector<uint8_t> changed = packed;
    const size_t at = i < 8 ? size_t(i) : draw() % packed.size();
    changed[at] ^= uint8_t(1 + draw() % 255);
    const int status = expand(dir, changed, &out);
    if (status == 0)
      EXPECT_EQ(out, original) << at;
    else
      EXPECT_EQ(status, 6) << at;
  }
}

TEST(Faults, AnInputEmptiedWhileMappedEndsWithStatusEight) {
  TempDir dir;
  writeAll(dir / "in", peFixture());
  const ChildSetup truncating{{{"LD_PRELOAD", TRUNCATE_ON_MAP}}};
  const Exit packed = runProgram(packtool(), {"c", dir / "in", dir / "packed"}, truncating);
  EXPECT_EQ(packed.signal, 0);
  EXPECT_EQ(packed.status, 8);

  writeAll(dir / "in", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed"}).status, 0);
  const Exit expanded = runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}, truncating);
  EXPECT_EQ(expanded.signal, 0);
  EXPECT_EQ(expanded.status, 8);
}

TEST(Faults, AFullDiskEndsWithStatusFourAndTheOldOutputKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir, disk;
  if (mount("packtool-test", disk.path.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  const std::vector<uint8_t> big = randomBytes(8 << 20, 5);
  writeAll(dir / "in", big);
  writeAll(disk / "packed", kept);
  const Exit packing = runProgram(packtool(), {"c", dir / "in", disk / "packed"});
  EXPECT_EQ(packing.signal, 0);
  EXPECT_EQ(packing.status, 4);
  EXPECT_EQ(readAll(disk / "packed"), kept);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed"}).status, 0);
  writeAll(disk / "out", kept);
  const Exit expanding = runProgram(unpacktool(), {"d", dir / "packed", disk / "out"});
  EXPECT_EQ(expanding.signal, 0);
  EXPECT_EQ(expanding.status, 4);
  EXPECT_EQ(readAll(disk / "out"), kept);
  EXPECT_TRUE(temporaryFiles(disk.path).empty());

  // Storage is reserved as the packed file grows, not for the input's size:
  // 32 MiB of zeros pack into a few kilobytes on this small disk.
  const std::vector<uint8_t> zeros(32 << 20, 0);
  writeAll(dir / "zeros", zeros);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "zeros", disk / "packed"}).status, 0);
  ASSERT_EQ(runProgram(unpacktool(), {"d", disk / "packed", dir / "back"}).status, 0);
  EXPECT_EQ(readAll(dir / "back"), zeros);
  umount(disk.path.c_str());
}

TEST(Faults, MemoryExhaustionEndsWithStatusOne) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  TempDir dir;
  const std::vector<uint8_t> input = randomBytes(8 << 20, 9);
  writeAll(dir / "in", input);
  // Enough for the program and both mappings, not for a level-19 context
  // with a 2^23 window and its table buffers.
  const ChildSetup tight{{}, 96ull << 20};
  const Exit packing = runProgram(packtool(), {"c", dir / "in", dir / "packed", "19"}, tight);
  EXPECT_EQ(packing.signal, 0);
  EXPECT_EQ(packing.status, 1);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "19"}).status, 0);
  // Enough for the program and both mappings: the frame is decoded into the
  // output's view and needs no memory of its own.
  const Exit expanding = runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}, ChildSetup{{}, 24ull << 20});
  EXPECT_EQ(expanding.signal, 0);
  EXPECT_EQ(expanding.status, 0);
  // A frame far smaller than what it holds is decoded into a block of its
  // own: enough for the program and the output, not for that block.
  writeAll(dir / "in", std::vector<uint8_t>(12 << 20, 0));
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "19"}).status, 0);
  const Exit blockOfItsOwn = runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}, ChildSetup{{}, 24ull << 20});
  EXPECT_EQ(blockOfItsOwn.signal, 0);
  EXPECT_EQ(blockOfItsOwn.status, 1);
#endif
}

TEST(Faults, EveryAddressSpaceLimitEndsARunWithDoneOrOutOfMemory) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  // Tables for the detector and a window of zstd's: every allocation of a
  // pack and an expand is reached by one limit or another.
  TempDir dir;
  const std::vector<uint8_t> pe = peFixture();
  std::vector<uint8_t> input;
  for (int copy = 0; copy < 24; ++copy) input.insert(input.end(), pe.begin(), pe.end());
  const std::vector<uint8_t> noise = randomBytes(2 << 20, 12);
  input.insert(input.end(), noise.begin(), noise.end());
  writeAll(dir / "in", input);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "9"}).status, 0);
  for (uint64_t limit = 8ull << 20; limit <= 768ull << 20; limit += limit / 6) {
    for (const bool packing : {true, false}) {
      SCOPED_TRACE(std::to_string(limit >> 20) + " MiB, " + (packing ? "packing" : "expanding"));
      writeAll(dir / "out", kept);
      const Exit exit = packing ? runProgram(packtool(), {"c", dir / "in", dir / "out", "9"}, ChildSetup{{}, limit})
                                : runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}, ChildSetup{{}, limit});
      EXPECT_EQ(exit.signal, 0);
      EXPECT_TRUE(exit.status == 0 || exit.status == 1) << exit.status;
      if (exit.status == 1) {
        EXPECT_EQ(readAll(dir / "out"), kept);
      } else if (!packing) {
        EXPECT_EQ(readAll(dir / "out"), input);
      }
      EXPECT_TRUE(temporaryFiles(dir.path).empty());
    }
  }
#endif
}

TEST(Faults, PackingUnderAnyAddressSpaceLimitEndsWithAStatus) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  // Tables of several strides and blocks that make the walks remember and
  // grow their lists, so that every limit cuts some allocation short: the
  // program's, a mapping's, zstd's or the detector's.
  TempDir dir;
  std::vector<uint8_t> input;
  for (const std::vector<uint8_t>& part :
       {tableInputs::tables(1 << 20, 4, 1), tableInputs::sawtooth(1 << 20), tableInputs::unitsBelowTrigger(1 << 20),
        tableInputs::restarts(1 << 19), tableInputs::tables(1 << 20, 12, 2)})
    input.insert(input.end(), part.begin(), part.end());
  writeAll(dir / "in", input);
  for (uint64_t megabytes = 8; megabytes <= 120; megabytes += 2) {
    const Exit run = runProgram(packtool(), {"c", dir / "in", dir / "packed", "1"}, ChildSetup{{}, megabytes << 20});
    EXPECT_EQ(run.signal, 0) << megabytes << " MiB";
    // A mapping the limit refuses is memory exhausted too.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << megabytes << " MiB: " << run.status;
  }
  // And with room enough the file packs.
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "1"}, ChildSetup{{}, 512ull << 20}).status, 0);
#endif
}

TEST(Faults, AStreamThatClaimsMoreThanTheHeaderIsRefusedWithoutBufferingIt) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  // Header: 100 bytes. Stream: a table block claiming 2 GiB, followed by
  // 512 MiB of zeros that zstd packs into a few kilobytes.
  TempDir dir;
  std::vector<uint8_t> packed = {100, 0, 0, 0};
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
  std::vector<uint8_t> chunk(1 << 20, 0), frame(1 << 20);
  const uint8_t length[4] = {0xF0, 0xFF, 0xFF, 0x7F};
  std::memcpy(chunk.data(), length, 4);
  for (int i = 0; i < 512; ++i) {
    ZSTD_inBuffer in = {chunk.data(), chunk.size(), 0};
    const ZSTD_EndDirective end = i == 511 ? ZSTD_e_end : ZSTD_e_continue;
    size_t left;
    do {
      ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
      left = ZSTD_compressStream2(context, &out, &in, end);
      ASSERT_FALSE(ZSTD_isError(left));
      packed.insert(packed.end(), frame.begin(), frame.begin() + long(out.pos));
    } while (in.pos < in.size || (end == ZSTD_e_end && left != 0));
    std::memset(chunk.data(), 0, 4);
  }
  ZSTD_freeCCtx(context);
  ASSERT_LT(packed.size(), 1u << 20);
  writeAll(dir / "bomb", packed);
  writeAll(dir / "out", kept);
  // Far too little memory to buffer what the block claims.
  const Exit exit = runProgram(unpacktool(), {"d", dir / "bomb", dir / "out"}, ChildSetup{{}, 128ull << 20});
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.status, 6);
  EXPECT_EQ(readAll(dir / "out"), kept);
#endif
}
