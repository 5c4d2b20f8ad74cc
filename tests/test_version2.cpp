// Tests of format version 2: which files get it, its mark's rules, and round
// trips through the library, where a damaged mark must end with status 6.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zstd.h>

#include "codec/codec.h"
#include "driver/version2.h"
#include "filters/little_endian.h"
#include "packtool.h"
#include "tests/corpus.h"
#include "tests/sha256.h"
#include "tests/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes arm64Fixture() {
  return readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-conpty-console-list-arm64.node");
}

Bytes x64Fixture() { return readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-zlib1-win64.dll"); }

Bytes pack(const Bytes& input, int level) {
  Bytes packed(packtool_pack_bound(input.size()));
  size_t written = 0;
  EXPECT_EQ(packtool_pack(packed.data(), packed.size(), input.data(), input.size(), level, &written), PACKTOOL_OK);
  packed.resize(written);
  return packed;
}

int expand(const Bytes& packed, Bytes* out) {
  uint64_t size = 0;
  if (packtool_expanded_size(packed.data(), packed.size(), &size) != PACKTOOL_OK) return PACKTOOL_DAMAGED;
  out->assign(size_t(size), 0);
  size_t written = 0;
  const int status = packtool_expand(out->data(), out->size(), packed.data(), packed.size(), &written);
  out->resize(written);
  return status;
}

TEST(Version2, AnArm64ImagePacksAsVersion2AndExpandsBack) {
  const Bytes input = arm64Fixture();
  for (const int level : {1, 3, 19}) {
    const Bytes packed = pack(input, level);
    ASSERT_GE(packed.size(), 4u + version2FixedBytes);
    EXPECT_EQ(loadLittleEndian32(packed.data()), input.size());
    EXPECT_EQ(loadLittleEndian32(packed.data() + 4), version2Magic);
    EXPECT_EQ(loadLittleEndian32(packed.data() + 12), version2Number);
    EXPECT_EQ(loadLittleEndian32(packed.data() + 16), version2FilterArm64);
    EXPECT_EQ(loadLittleEndian32(packed.data() + 20), 1u);  // one code range, .text
    Bytes out;
    EXPECT_EQ(expand(packed, &out), PACKTOOL_OK) << level;
    EXPECT_EQ(out, input) << level;
  }
}

TEST(Version2, EverythingElsePacksAsVersion1) {
  Bytes notArm64 = arm64Fixture();
  notArm64[loadLittleEndian32(notArm64.data() + 0x3C) + 4] = 0x64;  // machine 0x8664
  notArm64[loadLittleEndian32(notArm64.data() + 0x3C) + 5] = 0x86;
  for (const Bytes& input : {x64Fixture(), notArm64, Bytes{'M', 'Z'}, Bytes(1000, 0)}) {
    const Bytes packed = pack(input, 1);
    ASSERT_GE(packed.size(), 8u);
    EXPECT_EQ(loadLittleEndian32(packed.data() + 4), 0xFD2FB528u) << "a zstd frame right behind the header";
  }
}

/// The filtered stream zstd packs into a frame at level with the version-1
/// parameters for its size and, when not 0, a minimum match of minMatch.
Bytes zstdFrame(const Bytes& filtered, uint32_t size, int level, int minMatch) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  configureZstdContext(context, level, windowLogFor(size));
  // packtool streams the stream in, so its frame never names the content
  // size; given it all at once, zstd would.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  if (minMatch != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_minMatch, minMatch);
  Bytes frame(ZSTD_compressBound(filtered.size()));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{filtered.data(), filtered.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(context, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// Version 2's frame at level 1 is libzstd's with a minimum match of 5 over the
// filtered stream the frame holds, and not the frame of level 1's own match.
// (The other levels' frames are pinned by the golden version-2 files.)
TEST(Version2, LevelOnePacksWithAMinimumMatchOfFive) {
  const Bytes input = arm64Fixture();
  const Bytes packed = pack(input, 1);
  const uint32_t markBytes = 8 + loadLittleEndian32(packed.data() + 8);
  const Bytes frame(packed.begin() + 4 + markBytes, packed.end());
  Bytes filtered(2 * input.size());  // the table passes' blocks add their headers
  const size_t filteredSize = ZSTD_decompress(filtered.data(), filtered.size(), frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(filteredSize));
  filtered.resize(filteredSize);
  EXPECT_EQ(frame, zstdFrame(filtered, uint32_t(input.size()), 1, arm64LevelOneMinMatch));
  EXPECT_NE(frame, zstdFrame(filtered, uint32_t(input.size()), 1, 0)) << "level 1's own minimum match";
}

/// The fixture packed at level 1, and its mark's length.
struct Packed {
  Bytes bytes;
  uint32_t markBytes;
};

Packed packedFixture() {
  const Bytes packed = pack(arm64Fixture(), 1);
  return {packed, 8 + loadLittleEndian32(packed.data() + 8)};
}

TEST(Version2, ADamagedMarkEndsWithStatus6) {
  struct Case {
    const char* what;
    uint32_t at;     ///< offset in the packed file of the 32-bit field changed
    uint32_t value;  ///< its new value
  };
  const Case cases[] = {
      {"version 3", 12, 3},
      {"version 1 in a mark", 12, 1},
      {"filter 0", 16, 0},
      {"filter 2", 16, 2},
      {"no range", 20, 0},
      {"more ranges than the mark holds", 20, 2},
      {"17 ranges", 20, 17},
      {"a frame length 4 short", 8, 20},
      {"a range offset moved by a word", 24, 0x404},
      {"a range offset unaligned", 24, 0x402},
      {"a range one word shorter", 28, 0},  // set below from the fixture's range
      {"a range address moved by a page", 32, 0x2000},
      {"a range past the original", 28, 0x7FFFFFFC},
  };
  const Packed good = packedFixture();
  const uint32_t length = loadLittleEndian32(good.bytes.data() + 28);
  for (const Case& c : cases) {
    Bytes packed = good.bytes;
    storeLittleEndian32(packed.data() + c.at, c.at == 28 && c.value == 0 ? length - 4 : c.value);
    Bytes out;
    EXPECT_EQ(expand(packed, &out), PACKTOOL_DAMAGED) << c.what;
  }
  // Cut inside the mark, and the mark alone.
  for (uint32_t cut = 5; cut <= 4 + good.markBytes; ++cut) {
    Bytes out;
    EXPECT_EQ(expand(Bytes(good.bytes.begin(), good.bytes.begin() + cut), &out), PACKTOOL_DAMAGED) << cut;
  }
  // The mark twice, and the mark in front of a version-1 frame of the same
  // image, which its headers would not fit.
  Bytes twice = good.bytes;
  twice.insert(twice.begin() + 4, good.bytes.begin() + 4, good.bytes.begin() + 4 + good.markBytes);
  Bytes out;
  EXPECT_EQ(expand(twice, &out), PACKTOOL_DAMAGED);
  const Bytes notArm64 = [] {
    Bytes b = arm64Fixture();
    b[loadLittleEndian32(b.data() + 0x3C) + 4] = 0x64;
    b[loadLittleEndian32(b.data() + 0x3C) + 5] = 0x86;
    return b;
  }();
  Bytes mixed = pack(notArm64, 1);
  mixed.insert(mixed.begin() + 4, good.bytes.begin() + 4, good.bytes.begin() + 4 + good.markBytes);
  EXPECT_EQ(expand(mixed, &out), PACKTOOL_DAMAGED);
}

TEST(Version2, TheMarkReadsBackAndOtherSkippableFramesAreNotOurs) {
  Arm64Layout layout{};
  layout.count = 2;
  layout.ranges[0] = {0x400, 0x800, 0x1000};
  layout.ranges[1] = {0xC00, 0x400, 0x3000};
  Bytes mark(version2MarkBytes(layout));
  writeVersion2Mark(mark.data(), layout);
  EXPECT_EQ(mark.size(), 44u);
  Arm64Layout read{};
  uint32_t bytes = 0;
  EXPECT_EQ(readVersion2Mark(mark.data(), mark.size(), 0x1000, &read, &bytes), StreamVersion::Two);
  EXPECT_EQ(bytes, 44u);
  EXPECT_EQ(read.count, 2u);
  EXPECT_EQ(read.ranges[1].address, 0x3000u);
  EXPECT_EQ(readVersion2Mark(mark.data(), mark.size(), 0xFFF, &read, &bytes), StreamVersion::Damaged);
  for (const uint32_t magic : {0x184D2A50u, 0x184D2A53u, 0x184D2A5Fu, 0xFD2FB528u}) {
    storeLittleEndian32(mark.data(), magic);
    EXPECT_EQ(readVersion2Mark(mark.data(), mark.size(), 0x1000, &read, &bytes), StreamVersion::One) << magic;
  }
}

TEST(Version2, TheArm64CorpusPacksAsVersion2AndRoundTrips) {
  const std::string folder = PACKTOOL_ARM64_CORPUS_DIR;
  if (folder.empty()) {
    if (corpusRequired()) FAIL() << "the corpus is required, and PACKTOOL_ARM64_CORPUS_DIR is not set";
    GTEST_SKIP() << "PACKTOOL_ARM64_CORPUS_DIR is not set";
  }
  int files = 0;
  for (const ManifestRow& row : corpusManifest("arm64")) {
    const std::string& name = row.file;
    const std::string& digest = row.sha256;
    const Bytes input = readAll(folder + "/" + name);
    ASSERT_EQ(sha256Hex(input), digest) << name << " is missing or not the manifest's";
    const Bytes packed = pack(input, 1);
    EXPECT_EQ(loadLittleEndian32(packed.data() + 4), version2Magic) << name;
    Bytes out;
    EXPECT_EQ(expand(packed, &out), PACKTOOL_OK) << name;
    EXPECT_TRUE(out == input) << name;
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
