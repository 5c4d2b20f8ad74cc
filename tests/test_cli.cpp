// The two programs end to end: round trips, the packed-file format, the
// command line and every refusal with its exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "filters/little_endian.h"
#include "tests/cli.h"
#include "tests/corpus.h"

namespace {

// Records of 12 bytes whose first 16-bit field rises slowly, as in
// relocation or symbol tables, between stretches of other bytes.
std::vector<uint8_t> tableLike(size_t records) {
  // The fixed seed makes the bytes the same on every run, so a failing round trip can be repeated.
  std::mt19937 draw(42);
  std::vector<uint8_t> bytes(1000, 0x90);
  uint16_t field = 0x1000;
  for (size_t r = 0; r < records; ++r) {
    // Each step is 1 to 40 and the cast wraps at 65536. With an average step of about 20, 20000
    // records wrap the field several times, so the table also holds sudden drops.
    field = uint16_t(field + 1 + draw() % 40);
    // A braced list is evaluated left to right, so the three draws of a record land in fixed
    // columns.
    const uint8_t record[12] = {uint8_t(field), uint8_t(field >> 8), 0, 0, uint8_t(draw() % 4), 0x10, 0, 0,
                                uint8_t(draw()), uint8_t(draw()), 0, 0};
    bytes.insert(bytes.end(), record, record + 12);
  }
  bytes.resize(bytes.size() + 500, 0xCC);
  return bytes;
}

// One round-trip input; the name appears only in failure messages.
struct Sample {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Sample> samples() {
  std::vector<Sample> all = {{"empty", {}},
                             {"pe", peFixture()},
                             {"random", randomBytes(300000, 7)},
                             {"repeated", std::vector<uint8_t>(200000, 0xAB)},
                             {"table", tableLike(20000)}};
  // Lengths on and around powers of two, such as 63 and 64 or 65535 to 65537, where window and
  // block edges tend to go wrong. The length doubles as the seed, so each of these samples has its
  // own bytes.
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(7), size_t(8), size_t(9),
                   size_t(31), size_t(62), size_t(63), size_t(64), size_t(65535), size_t(65536), size_t(65537)})
    all.push_back({"random-" + std::to_string(n), randomBytes(n, uint32_t(n))});
  return all;
}

}  // namespace

// Packing is done by packtool alone, and both programs must expand its result. The paths are
// reused from one level to the next, so the status checks matter: after a failed expansion, an
// output left by the level before would still equal the sample.
TEST(Cli, EverySampleRoundTripsAtEveryLevelThroughBothPrograms) {
  TempDir dir;
  for (const Sample& sample : samples()) {
    writeAll(dir / "in", sample.bytes);
    for (const char* level : {"1", "3", "9", "19"}) {
      SCOPED_TRACE(sample.name + " level " + level);
      ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", level}).status, 0);
      const std::vector<uint8_t> packed = readAll(dir / "packed");
      // Must stop the test when it fails, since the next line reads four bytes from the buffer.
      ASSERT_GE(packed.size(), 4u);
      EXPECT_EQ(loadLittleEndian32(packed.data()), sample.bytes.size());
      ASSERT_EQ(runProgram(packtool(), {"d", dir / "packed", dir / "out1"}).status, 0);
      ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "packed", dir / "out2"}).status, 0);
      EXPECT_EQ(readAll(dir / "out1"), sample.bytes);
      EXPECT_EQ(readAll(dir / "out2"), sample.bytes);
    }
  }
}

TEST(Cli, PackedFileIsTheSizeHeaderAndOneZstdFrameOfTheFilteredBytes) {
  TempDir dir;
  std::string text;
  while (text.size() < 1000) text += "The quick brown fox jumps over the lazy dog. ";
  // The loop stops at 1035 bytes, 23 copies of a 45-byte sentence; the cut to 1000 gives the exact
  // length that the header check expects as 0x03E8.
  text.resize(1000);
  writeAll(dir / "in", std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed"}).status, 0);
  std::vector<uint8_t> packed = readAll(dir / "packed");
  ASSERT_GT(packed.size(), 4u);
  EXPECT_LT(packed.size(), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 4), (std::vector<uint8_t>{0xE8, 0x03, 0, 0}));
  // zstd's magic number opens the frame right behind the header.
  EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 4, packed.begin() + 8),
            (std::vector<uint8_t>{0x28, 0xB5, 0x2F, 0xFD}));
  // Without the four header bytes the rest is a plain zstd file, which the separate zstd command
  // can expand. This checks the format independently of the project's own decoder.
  writeAll(dir / "frame.zst", std::vector<uint8_t>(packed.begin() + 4, packed.end()));
  const std::string command = "zstd -q -d -f '" + (dir / "frame.zst") + "' -o '" + (dir / "filtered") + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  // Text has no branches or tables: the filtered stream is the text in two table-block wrappings.
  const std::vector<uint8_t> filtered = readAll(dir / "filtered");
  // The first pass adds a 4-byte block length and a 4-byte side-stream length, giving 1008 bytes.
  // The second pass works in blocks of the original's 1000 bytes, so it sees one of 1000 and one
  // of 8 and adds 8 to each: 1024 in all.
  EXPECT_EQ(filtered.size(), 1000u + 8 + 2 * 8);
}

TEST(Cli, HeaderThatDisagreesWithTheStreamIsReportedAndLeavesTheOutputAlone) {
  TempDir dir;
  const std::vector<uint8_t> original = peFixture();
  writeAll(dir / "in", original);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed", "3"}).status, 0);
  const std::vector<uint8_t> packed = readAll(dir / "packed");
  const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
  // Smaller headers make the table blocks longer than the original they
  // claim; larger ones leave the output short. Either way the decoded bytes
  // are not the file that was packed, and nothing replaces the output.
  for (const uint32_t header : {uint32_t(1), uint32_t(1000), uint32_t(original.size() - 1),
                                uint32_t(original.size() + 1), uint32_t(original.size() * 3)}) {
    std::vector<uint8_t> changed = packed;
    // Overwrites only the first four bytes; the zstd frame behind them stays intact, so the size
    // check alone can cause the refusal.
    storeLittleEndian32(changed.data(), header);
    writeAll(dir / "changed", changed);
    for (const std::string& program : {packtool(), unpacktool()}) {
      // Written anew for each program, so that damage done by one run cannot be mistaken for the
      // other's.
      writeAll(dir / "out", kept);
      EXPECT_EQ(runProgram(program, {"d", dir / "changed", dir / "out"}).status, 6) << header;
      EXPECT_EQ(readAll(dir / "out"), kept) << header;
      // A refused run must also remove whatever temporary file it wrote on the way.
      EXPECT_TRUE(temporaryFiles(dir.path).empty()) << header;
    }
  }
}

TEST(Cli, DamagedPackedFilesEndWithStatusSix) {
  TempDir dir;
  writeAll(dir / "in", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed"}).status, 0);
  const std::vector<uint8_t> packed = readAll(dir / "packed");
  // The first three are shorter than the 4-byte header, the fourth is a header with no frame, and
  // the next two cut the frame in the middle and one byte before its end. The last has a header
  // that matches its five bytes, but those bytes are not a zstd frame.
  const std::vector<std::vector<uint8_t>> damaged = {
      {},
      {0x10},
      {0x10, 0, 0},
      std::vector<uint8_t>(packed.begin(), packed.begin() + 4),
      std::vector<uint8_t>(packed.begin(), packed.begin() + long(packed.size() / 2)),
      std::vector<uint8_t>(packed.begin(), packed.end() - 1),
      {0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'},
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    writeAll(dir / "bad", damaged[i]);
    for (const std::string& program : {packtool(), unpacktool()})
      EXPECT_EQ(runProgram(program, {"d", dir / "bad", dir / "out"}).status, 6) << i;
  }
  // Trailing bytes behind the frame are not part of any packed file.
  std::vector<uint8_t> trailing = packed;
  // One zero byte is enough: the frame before it is complete and expands to the right size, so
  // only a check for the end of the input can notice it.
  trailing.push_back(0);
  writeAll(dir / "bad", trailing);
  EXPECT_EQ(runProgram(unpacktool(), {"d", dir / "bad", dir / "out"}).status, 6);
}

TEST(Cli, CommandLineRules) {
  TempDir dir;
  const std::vector<uint8_t> original = peFixture();
  writeAll(dir / "in", original);
  // Too few arguments: nothing is created.
  EXPECT_EQ(runProgram(packtool(), {}).status, 1);
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "in"}).status, 1);
  EXPECT_EQ(runProgram(unpacktool(), {"d", dir / "in"}).status, 1);
  // Only the first character of the mode counts; only a lower-case d expands.
  for (const char* mode : {"", "D", "x", "compress"}) {
    ASSERT_EQ(runProgram(packtool(), {mode, dir / "in", dir / "packed"}).status, 0) << mode;
    // Expanding with a long word that starts with d shows the other half of the rule, and that the
    // odd mode before it really packed.
    EXPECT_EQ(runProgram(packtool(), {"decompress", dir / "packed", dir / "out"}).status, 0) << mode;
    EXPECT_EQ(readAll(dir / "out"), original) << mode;
  }
  // Levels by atoi's rules, saturating; arguments after the fourth change nothing.
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "default"}).status, 0);
  // Leading space and plus sign are skipped and reading stops at x, which leaves 1. Equal files
  // therefore also show that the level is 1 when none is given.
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "one", " +1xyz", "ignored"}).status, 0);
  EXPECT_EQ(readAll(dir / "one"), readAll(dir / "default"));
  // Text without digits reads as 0, which is a level of its own and not the same as leaving the
  // argument out.
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "zero", "abc"}).status, 0);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "three", "3"}).status, 0);
  EXPECT_EQ(readAll(dir / "zero"), readAll(dir / "three")) << "level 0 is zstd's default, 3";
  // Levels beyond 32 bits saturate, and zstd clamps them to its own bounds.
  for (const auto& [level, bound] : {std::pair{"99999999999", "22"}, std::pair{"-99999999999", "-131072"}}) {
    ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "beyond", level}).status, 0) << level;
    ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "bound", bound}).status, 0) << level;
    EXPECT_EQ(readAll(dir / "beyond"), readAll(dir / "bound")) << level;
  }
  // The first two do not fit in 64 bits either, and 23 is one above zstd's highest level. Here
  // only the round trip is checked, with the same odd level also passed to unpacktool, where it
  // must do no harm.
  for (const char* level : {"99999999999999999999", "-99999999999999999999", "23"}) {
    ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "odd", level}).status, 0) << level;
    ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "odd", dir / "out", level}).status, 0) << level;
    EXPECT_EQ(readAll(dir / "out"), original) << level;
  }
  // unpacktool has no pack mode and touches no file.
  EXPECT_EQ(runProgram(unpacktool(), {"c", dir / "in", dir / "never"}).status, 1);
  EXPECT_FALSE(exists(dir / "never"));
}

TEST(Cli, RefusalsLeaveFilesAlone) {
  TempDir dir;
  const std::vector<uint8_t> original = peFixture();
  writeAll(dir / "in", original);
  writeAll(dir / "keep", {1, 2, 3});
  // Missing input: the output path keeps its content.
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "missing", dir / "keep"}).status, 2);
  EXPECT_EQ(runProgram(unpacktool(), {"d", dir / "missing", dir / "keep"}).status, 2);
  EXPECT_EQ(readAll(dir / "keep"), (std::vector<uint8_t>{1, 2, 3}));
  // An output that cannot be created.
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "no/such/dir"}).status, 3);
  // The output path names an existing folder, and in the next case it is empty.
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "in", dir.path}).status, 3);
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "in", ""}).status, 3);
  // The same file, directly and through links: refused before anything is emptied.
  ASSERT_EQ(symlink((dir / "in").c_str(), (dir / "soft").c_str()), 0);
  // A hard link is a second name for the same file with no link to resolve, so comparing resolved
  // paths would not reveal it.
  ASSERT_EQ(link((dir / "in").c_str(), (dir / "hard").c_str()), 0);
  for (const char* name : {"in", "soft", "hard"}) {
    EXPECT_EQ(runProgram(packtool(), {"c", dir / "in", dir / name}).status, 7) << name;
    // The input here is not a packed file, so decoding it would end with 6; status 7 shows that
    // the same-file check comes first.
    EXPECT_EQ(runProgram(packtool(), {"d", dir / name, dir / "in"}).status, 7) << name;
  }
  EXPECT_EQ(readAll(dir / "in"), original);
}

TEST(Cli, InputsOfFourGibibytesOrMoreAreRefusedBeforeTheOutputIsTouched) {
  TempDir dir;
  const std::string big = dir / "big";
  {
    // Creates the file empty and closes it at the end of the scope, because truncate needs an
    // existing file to extend.
    std::ofstream f(big, std::ios::binary);
  }
  // 4294967296 bytes is the smallest size that the 4-byte header cannot hold. The shift is done in
  // 64 bits, since a 32-bit 1 cannot be shifted that far.
  ASSERT_EQ(truncate(big.c_str(), off_t(uint64_t(1) << 32)), 0);  // sparse
  writeAll(dir / "keep", {9});
  EXPECT_EQ(runProgram(packtool(), {"c", big, dir / "keep"}).status, 5);
  EXPECT_EQ(readAll(dir / "keep"), (std::vector<uint8_t>{9}));
}

TEST(Cli, UnpacktoolCarriesNoCompressionCode) {
  const std::string command = "nm -C '" + unpacktool() +
                              "' | grep -E 'ZSTD_compress|ZSTD_createCCtx|ZSTD_endStream|X86Encoder|TableEncoder|"
                              "ZstdEncoder|detectTables|Arm64Encoder|arm64Encode|writeVersion2Mark' >/dev/null";
  EXPECT_NE(system(command.c_str()), 0);
  const std::string sanity = "nm -C '" + unpacktool() + "' | grep -E 'ZSTD_decompressStream|X86Decoder' >/dev/null";
  EXPECT_EQ(system(sanity.c_str()), 0);
  const std::string arm64 = "nm -C '" + unpacktool() + "' | grep -E 'arm64Decode' >/dev/null";
  EXPECT_EQ(system(arm64.c_str()), 0);
}

TEST(Cli, CorpusRoundTripsAtLevel19AndPacksSmallerThanZstd) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "the instrumented programs take minutes over the corpus";
#else
  const std::string corpus = corpusDirectory() + "/";
  SKIP_WITHOUT_CORPUS(!readCorpusFile(corpusFiles[0]).empty());
  TempDir dir;
  uint64_t packedTotal = 0, zstdTotal = 0;
  for (const ManifestRow& row : corpusManifest("x64")) {
    const std::string& name = row.file;
    const std::string file = corpus + name;
    if (!exists(file)) continue;
    ASSERT_EQ(runProgram(packtool(), {"c", file, dir / "packed", "19"}).status, 0) << name;
    ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "packed", dir / "out"}).status, 0) << name;
    EXPECT_EQ(readAll(dir / "out"), readAll(file)) << name;
    packedTotal += readAll(dir / "packed").size();
    const std::string command = "zstd -q -19 --single-thread -f '" + file + "' -o '" + (dir / "plain.zst") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    zstdTotal += readAll(dir / "plain.zst").size();
  }
  ASSERT_GT(zstdTotal, 0u);
  EXPECT_LT(packedTotal, zstdTotal);
#endif
}
