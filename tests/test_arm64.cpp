// Tests of the ARM64 branch filter: single words against hand-worked values,
// the kernels on both word paths against a plain reference, the stages
// under every window split, the layout's rules, and the image reader.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "filters/arm64/arm64_image.h"
#include "filters/arm64/arm64_kernel.h"
#include "filters/arm64/arm64_stage.h"
#include "tests/harness.h"
#include "tests/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Reference --------------------------------------------------------------

/// The transform written the plain way, in signed arithmetic, with the
/// instruction fields spelled out: an independent check on the kernels.
uint32_t referenceWord(uint32_t w, uint32_t pc, bool encoding) {
  const int64_t sign = encoding ? 1 : -1;
  if (w >> 26 == 0x25) {  // BL: 100101 then imm26
    const int64_t target = int64_t(w & 0x3FFFFFF) + sign * int64_t(pc / 4);
    return 0x94000000u | uint32_t(((target % (1 << 26)) + (1 << 26)) % (1 << 26));
  }
  if ((w >> 31) == 1 && ((w >> 24) & 0x1F) == 0x10) {  // ADRP: 1, immlo, 10000, immhi, Rd
    const uint32_t field = ((w >> 5) & 0x7FFFF) * 4 + ((w >> 29) & 3);
    const int64_t offset = field >= (1u << 20) ? int64_t(field) - (1 << 21) : int64_t(field);
    if (offset < -65536 || offset >= 65536) return w;
    const int64_t moved = offset + 65536 + sign * int64_t(pc / 4096);
    const int64_t stored = ((moved % 131072) + 131072) % 131072 - 65536;
    const uint32_t bits = uint32_t(stored) & 0x1FFFFF;
    return (w & 0x9F00001F) | (bits & 3) << 29 | (bits >> 2) << 5;
  }
  return w;
}

/// The filter over a whole stream: every aligned word of every range.
Bytes reference(Bytes data, const Arm64Layout& layout, bool encoding) {
  for (uint32_t r = 0; r < layout.count; ++r) {
    const Arm64CodeRange& range = layout.ranges[r];
    for (uint32_t k = 0; k + 4 <= range.length && range.offset + k + 4 <= data.size(); k += 4) {
      uint8_t* p = data.data() + range.offset + k;
      const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      const uint32_t out = referenceWord(w, range.address + k, encoding);
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(out >> (8 * i));
    }
  }
  return data;
}

// ---- Inputs -----------------------------------------------------------------

/// A word drawn to hit every case: BL, ADRP in and out of reach and at its
/// edges, other instructions and noise.
uint32_t drawWord(std::mt19937& draw) {
  const uint32_t noise = draw();
  switch (draw() % 8) {
    case 0: return 0x94000000 | (noise & 0x3FFFFFF);                        // BL anywhere
    case 1: return 0x97FFFFFF - (noise & 0xFF);                              // BL just backwards
    case 2: return (noise & 0x6000001F) | 0x90000000 | ((noise & 0x7FF) << 5);  // ADRP near
    case 3: return (noise & 0x60FFFFFF) | 0x90000000;                        // ADRP anywhere
    case 4: {                                                                // ADRP at the reach's edges
      const uint32_t edges[] = {0xFFFF, 0x10000, 0x1F0000, 0x1EFFFF, 0};
      const uint32_t field = edges[noise % 5];
      return 0x90000000 | (field & 3) << 29 | (field >> 2) << 5 | (noise >> 27);
    }
    case 5: return 0x14000000 | (noise & 0x3FFFFFF);  // B: not converted
    default: return noise;
  }
}

Bytes drawCode(uint32_t words, uint32_t seed) {
  std::mt19937 draw(seed);
  Bytes bytes(size_t(words) * 4);
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t w = drawWord(draw);
    std::memcpy(bytes.data() + 4 * i, &w, 4);
  }
  return bytes;
}

/// A layout of a few ranges inside size bytes, at addresses that are not
/// their offsets, some pages apart.
Arm64Layout drawLayout(uint32_t size, uint32_t seed) {
  std::mt19937 draw(seed);
  Arm64Layout layout{};
  uint32_t at = uint32_t(4 * (draw() % 64));
  while (layout.count < 4 && at + 8 <= size) {
    const uint32_t length = uint32_t(4 * (1 + draw() % ((size - at) / 4)));
    const uint32_t address = uint32_t(0x1000 * (1 + draw() % 4096) + 4 * (draw() % 1024));
    layout.ranges[layout.count++] = Arm64CodeRange{at, length, address};
    at += length + uint32_t(4 * (draw() % 40));
  }
  return layout;
}

/// One kernel call over whole buffers.
Bytes runKernel(const Bytes& input, const Arm64Layout& layout, bool encoding) {
  Arm64FilterState state;
  arm64InitState(&state, layout);
  Bytes out(input.size());
  const uint8_t* ip = input.data();
  uint8_t* op = out.data();
  const size_t written = encoding ? arm64Encode(&state, &ip, input.data() + input.size(), &op, out.data() + out.size())
                                  : arm64Decode(&state, &ip, input.data() + input.size(), &op, out.data() + out.size());
  EXPECT_EQ(ip, input.data() + input.size());
  EXPECT_EQ(written, size_t(op - out.data()));
  EXPECT_TRUE(arm64Flush(&state, &op, out.data() + out.size()));
  EXPECT_EQ(op, out.data() + out.size());
  return out;
}

template <class S>
Bytes runThroughStage(const Bytes& input, const Arm64Layout& layout, WindowPlan in, WindowPlan out) {
  auto stage = std::make_unique<S>();
  initStage(stage.get());
  arm64InitState(&stage->state, layout);
  const StageRun run = runStage(stage.get(), input, in, out);
  EXPECT_EQ(run.last, Done);
  EXPECT_EQ(run.breaches, 0);
  EXPECT_EQ(run.unread, 0u);
  return run.output;
}

Arm64Layout oneRange(uint32_t offset, uint32_t length, uint32_t address) {
  Arm64Layout layout{};
  layout.count = 1;
  layout.ranges[0] = Arm64CodeRange{offset, length, address};
  return layout;
}

/// Runs check once on each word path this processor runs.
template <class Check>
void onEveryWordPath(Check check) {
  for (const Arm64WordPath path : availableScanPaths<Arm64WordPath>()) {
    SCOPED_TRACE(path == Arm64WordPath::Plain ? "plain word path" : "AVX2 word path");
    forceScanPath(path);
    check();
  }
  forceScanPath(fastestScanPath<Arm64WordPath>());
}

// ---- Words ------------------------------------------------------------------

struct WordCase {
  const char* what;
  uint32_t word, pc, encoded;
};

TEST(Arm64, WordsConvertAsWorkedOutByHand) {
  const WordCase cases[] = {
      {"BL +8 at 0x1000: word target 0x402", 0x94000002, 0x1000, 0x94000402},
      {"BL -4 at 0x1000: target 0x3FF", 0x97FFFFFF, 0x1000, 0x940003FF},
      {"BL wraps in 26 bits", 0x95FFFFFF, 0x8000004, 0x94000000},
      {"ADRP x0, +1 page at page 5: page 6", 0xB0000000, 0x5000, 0xD0000020},
      {"ADRP x3, -65536 pages at page 1", 0x90F80003, 0x1FFC, 0xB0F80003},
      {"ADRP +65535 pages at page 1 wraps to -65536", 0xF007FFE0, 0x1000, 0x90F80000},
      {"ADRP +65536 pages: out of reach, kept", 0x90080000, 0x5000, 0x90080000},
      {"ADRP -65537 pages: out of reach, kept", 0xF0F7FFE0, 0x5000, 0xF0F7FFE0},
      {"ADR (bit 31 clear) kept", 0x30000000, 0x5000, 0x30000000},
      {"B kept", 0x14000002, 0x1000, 0x14000002},
      {"ADD kept", 0x91000000, 0x1000, 0x91000000},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(referenceWord(c.word, c.pc, true), c.encoded);
    EXPECT_EQ(arm64ConvertWord<true>(c.word, c.pc), c.encoded);
    EXPECT_EQ(arm64ConvertWord<false>(c.encoded, c.pc), c.word);
  }
}

TEST(Arm64, EveryWordRoundTripsAndMatchesTheReference) {
  std::mt19937 draw(7);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t w = i % 2 ? draw() : drawWord(draw);
    const uint32_t pc = draw() & ~3u;
    const uint32_t encoded = arm64ConvertWord<true>(w, pc);
    ASSERT_EQ(encoded, referenceWord(w, pc, true)) << std::hex << w << " at " << pc;
    ASSERT_EQ(arm64ConvertWord<false>(encoded, pc), w) << std::hex << w << " at " << pc;
  }
}

TEST(Arm64, BothWordPathsGiveTheSameWords) {
  const Bytes code = drawCode(4099, 3);
  for (const uint32_t pc : {0u, 0x1000u, 0xFFFFF000u, 0x12344u}) {
    for (const bool forward : {true, false}) {
      Bytes plain(code.size()), wide(code.size());
      if (forward)
        arm64ConvertWordsPlain<true>(code.data(), plain.data(), code.size() / 4, pc);
      else
        arm64ConvertWordsPlain<false>(code.data(), plain.data(), code.size() / 4, pc);
#if defined(__x86_64__)
      if (!scanPathAvailable(Arm64WordPath::Avx2)) GTEST_SKIP() << "no AVX2 here";
      if (forward)
        arm64ConvertWordsWide<true>(code.data(), wide.data(), code.size() / 4, pc);
      else
        arm64ConvertWordsWide<false>(code.data(), wide.data(), code.size() / 4, pc);
      EXPECT_EQ(plain, wide) << "pc " << pc;
#endif
      EXPECT_EQ(plain, reference(code, oneRange(0, uint32_t(code.size()), pc), forward));
    }
  }
}

// ---- Kernels and stages -----------------------------------------------------

TEST(Arm64, KernelsMatchTheReferenceOnRandomLayouts) {
  onEveryWordPath([] {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      const Bytes input = drawCode(300 + seed * 37, seed);
      const Arm64Layout layout = drawLayout(uint32_t(input.size()), seed);
      ASSERT_TRUE(arm64LayoutValid(layout, uint32_t(input.size()))) << seed;
      const Bytes encoded = runKernel(input, layout, true);
      EXPECT_EQ(encoded, reference(input, layout, true)) << seed;
      EXPECT_EQ(runKernel(encoded, layout, false), input) << seed;
    }
  });
}

TEST(Arm64, BytesOutsideTheRangesPassUnchanged) {
  const Bytes input = drawCode(256, 11);
  const Arm64Layout layout = oneRange(100, 400, 0x2000);
  const Bytes encoded = runKernel(input, layout, true);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 100, encoded.begin()));
  EXPECT_TRUE(std::equal(input.begin() + 500, input.end(), encoded.begin() + 500));
  EXPECT_NE(encoded, input);
  // An empty layout converts nothing.
  EXPECT_EQ(runKernel(input, Arm64Layout{}, true), input);
}

struct SplitCase {
  const char* what;  ///< the shape of the windows
  WindowPlan in;     ///< input windows
  WindowPlan out;    ///< output windows
};

TEST(Arm64, StagesGiveTheSameBytesUnderEveryWindowSplit) {
  const SplitCase cases[] = {
      {"one byte in, large out", {1}, {1 << 20}},
      {"large in, one byte out", {1 << 20}, {1}},
      {"one byte both ways", {1}, {1}},
      {"three bytes in, five out", {3}, {5}},
      {"random in, random out", {97, true, 1}, {61, true, 2}},
      {"random small both ways", {9, true, 3}, {7, true, 4}},
      {"whole", {1 << 20}, {1 << 20}},
  };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // A stream that ends inside a range and inside a word: the word stays.
    Bytes input = drawCode(2000, seed);
    input.resize(input.size() - seed % 4);
    Arm64Layout layout = drawLayout(uint32_t(input.size()), seed);
    layout.ranges[layout.count - 1].length =  // the last range runs to the end
        (uint32_t(input.size()) + 3 - layout.ranges[layout.count - 1].offset) & ~3u;
    const Bytes encoded = reference(input, layout, true);
    onEveryWordPath([&] {
      for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runThroughStage<Arm64Encoder>(input, layout, c.in, c.out), encoded) << seed;
        EXPECT_EQ(runThroughStage<Arm64Decoder>(encoded, layout, c.in, c.out), input) << seed;
      }
    });
  }
}

TEST(Arm64, EmptyAndTinyStreams) {
  const Arm64Layout layout = oneRange(0, 4, 0x1000);
  for (const Bytes& input : {Bytes{}, Bytes{0x02}, Bytes{0x02, 0x00, 0x00}, Bytes{0x02, 0x00, 0x00, 0x94}}) {
    const Bytes encoded = runThroughStage<Arm64Encoder>(input, layout, {1}, {1});
    EXPECT_EQ(encoded, reference(input, layout, true));
    EXPECT_EQ(runThroughStage<Arm64Decoder>(encoded, layout, {1}, {1}), input);
  }
}

// ---- Layouts ----------------------------------------------------------------

TEST(Arm64, LayoutRules) {
  struct Case {
    const char* what;
    Arm64Layout layout;
    bool valid;
  };
  Arm64Layout two{};
  two.count = 2;
  two.ranges[0] = {0, 8, 0x1000};
  two.ranges[1] = {8, 8, 0x3000};
  Arm64Layout overlapping = two;
  overlapping.ranges[1].offset = 4;
  Arm64Layout descending = two;
  descending.ranges[0].offset = 16;
  Arm64Layout tooMany{};
  tooMany.count = arm64MaxRanges + 1;
  const Case cases[] = {
      {"one range", oneRange(0, 100, 0x1000), true},
      {"ending at the size", oneRange(96, 4, 0), true},
      {"two ranges touching", two, true},
      {"no range", Arm64Layout{}, false},
      {"too many", tooMany, false},
      {"past the size", oneRange(96, 8, 0), false},
      {"offset unaligned", oneRange(2, 4, 0), false},
      {"length unaligned", oneRange(0, 6, 0), false},
      {"address unaligned", oneRange(0, 4, 2), false},
      {"empty range", oneRange(0, 0, 0), false},
      {"address past 2^32", oneRange(0, 8, 0xFFFFFFFC), false},
      {"overlapping", overlapping, false},
      {"descending", descending, false},
  };
  for (const Case& c : cases) EXPECT_EQ(arm64LayoutValid(c.layout, 100), c.valid) << c.what;
}

// ---- Image headers ----------------------------------------------------------

/// A minimal PE image: headers at 0, the section table, sections' raw bytes
/// behind; fields as the cases change them.
struct Image {
  uint16_t machine = 0xAA64;
  uint16_t magic = 0x20B;
  uint32_t sections = 2;
  uint32_t textFlags = 0x60000020;
  uint64_t chpe = 0;  ///< CHPEMetadataPointer in the load configuration; 0: none
  bool loadConfig = true;

  Bytes build() const {
    Bytes b(0x2000, 0);
    auto put16 = [&](size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v), put16(at + 2, v >> 16); };
    put16(0, 0x5A4D);
    put32(0x3C, 0x80);
    put32(0x80, 0x00004550);
    put16(0x84, machine);
    put16(0x86, sections);
    put16(0x94, 0xF0);  // SizeOfOptionalHeader
    put16(0x98, magic);
    put32(0x98 + 108, 16);  // NumberOfRvaAndSizes
    if (loadConfig) put32(0x98 + 112 + 80, 0x3000), put32(0x98 + 112 + 84, 0x140);
    const size_t table = 0x98 + 0xF0;
    // .text at 0x400, 0x800 bytes, at 0x1000; .rdata at 0xC00, 0x800 bytes, at 0x3000.
    put32(table + 8, 0x7F0), put32(table + 12, 0x1000), put32(table + 16, 0x800), put32(table + 20, 0x400);
    put32(table + 36, textFlags);
    put32(table + 40 + 8, 0x800), put32(table + 40 + 12, 0x3000), put32(table + 40 + 16, 0x800),
        put32(table + 40 + 20, 0xC00), put32(table + 40 + 36, 0x40000040);
    put32(0xC00, 0x140);  // the load configuration's Size
    put32(0xC00 + 0xC8, uint32_t(chpe)), put32(0xC00 + 0xCC, uint32_t(chpe >> 32));
    return b;
  }
};

TEST(Arm64, TheImageHeaderChoosesTheFilter) {
  struct Case {
    const char* what;
    Image image;
    bool arm64;
  };
  Image x64;
  x64.machine = 0x8664;
  Image i386;
  i386.machine = 0x14C;
  i386.magic = 0x10B;
  Image pe32;
  pe32.magic = 0x10B;
  Image arm64x;
  arm64x.chpe = 0x180003000;
  Image noLoadConfig;
  noLoadConfig.loadConfig = false;
  Image noCode;
  noCode.textFlags = 0x40000040;
  Image manySections;
  manySections.sections = 200;  // a table beyond the file
  const Case cases[] = {
      {"ARM64", Image{}, true},
      {"ARM64 without a load configuration", noLoadConfig, true},
      {"x64", x64, false},
      {"i386", i386, false},
      {"ARM64 with a PE32 optional header", pe32, false},
      {"ARM64X: CHPE metadata", arm64x, false},
      {"no executable section", noCode, false},
      {"a section table past the end", manySections, false},
  };
  for (const Case& c : cases) {
    Arm64Layout layout;
    const Bytes image = c.image.build();
    EXPECT_EQ(arm64ImageLayout(image.data(), uint32_t(image.size()), &layout), c.arm64) << c.what;
    if (c.arm64) {
      ASSERT_EQ(layout.count, 1u) << c.what;
      // The virtual size, rounded down to a word, of .text's raw bytes.
      EXPECT_EQ(layout.ranges[0].offset, 0x400u);
      EXPECT_EQ(layout.ranges[0].length, 0x7F0u);
      EXPECT_EQ(layout.ranges[0].address, 0x1000u);
    }
  }
  // Every cut of the headers is refused, never read past.
  const Bytes image = Image{}.build();
  for (uint32_t size = 0; size < 0x300; ++size) {
    Arm64Layout layout;
    const Bytes cut(image.begin(), image.begin() + size);
    EXPECT_FALSE(arm64ImageLayout(cut.data(), size, &layout)) << size;
  }
}

TEST(Arm64, TheFixtureIsAnArm64ImageWithOneCodeRange) {
  const Bytes fixture = readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-conpty-console-list-arm64.node");
  Arm64Layout layout;
  ASSERT_TRUE(arm64ImageLayout(fixture.data(), uint32_t(fixture.size()), &layout));
  ASSERT_EQ(layout.count, 1u);
  EXPECT_EQ(layout.ranges[0].offset, 0x400u);
  EXPECT_EQ(layout.ranges[0].address, 0x1000u);
  EXPECT_TRUE(arm64LayoutValid(layout, uint32_t(fixture.size())));
  const Bytes encoded = runKernel(fixture, layout, true);
  EXPECT_EQ(encoded, reference(fixture, layout, true));
  EXPECT_EQ(runKernel(encoded, layout, false), fixture);
}

}  // namespace
