// Tests of the x86/PE branch filter: the kernels against a byte-at-a-time
// reference, the stages under every window split, and round trips, each with
// every scan the processor can run.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filters/x86/x86_stage.h"
#include "tests/corpus.h"
#include "tests/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  Bytes bytes;
  std::istringstream words(text);
  std::string word;
  while (words >> word) bytes.push_back(uint8_t(std::stoul(word, nullptr, 16)));
  return bytes;
}

// ---- Reference --------------------------------------------------------------

/// The filter written the plain way, one byte at a time, with the byte
/// conditions of each opcode row spelled out: an independent check on the
/// kernels' mask tests, conversions and fast spans. testRawWindow selects
/// where the encoder looks for the PE signature: in its window as taken in
/// (what the kernels do) or in its converted window (the plain rule, which
/// loses sync with the decoder on a rare coincidence).
struct Reference {
  bool encoding;      ///< encoder or decoder
  bool testRawWindow;  ///< encoder: signature test on the unconverted window
  uint32_t newWord = 0, oldWord = 0, position = 0, guard = 5, emptyMask = 0xFF;  ///< the filter state
  uint32_t rawNew = 0, rawOld = 0;  ///< the encoder's window as taken in
  Bytes out;                        ///< everything emitted

  static bool rowMatches(uint32_t w) {
    const uint8_t old1 = uint8_t(w >> 8), old2 = uint8_t(w >> 16), old3 = uint8_t(w >> 24);
    const bool ripModrm = (old3 & 0xC7) == 0x05;
    return old3 == 0xE8 || old3 == 0xE9 || (old2 == 0x0F && old3 >= 0x80 && old3 <= 0x8F) ||
           ((old1 == 0x48 || old1 == 0x4C) && old2 == 0x8D && ripModrm) ||
           ((old2 == 0x89 || old2 == 0x8B) && ripModrm) ||
           (old1 == 0x0F && (old2 == 0x10 || old2 == 0x11) && ripModrm) ||
           (old1 == 0x0F && old2 >= 0x50 && old2 <= 0x5F && ripModrm) ||
           (old1 == 0x0F && (old2 == 0xB6 || old2 == 0xB7) && ripModrm);
  }

  static uint32_t forward(uint32_t n, uint32_t p) {
    const uint32_t t = (n + p + 0x01000000) % (1u << 25);
    const uint32_t b0 = (t >> 17) & 0xFF, b1 = (t >> 9) & 0xFF, b2 = (t >> 1) & 0xFF;
    const uint32_t b3 = (t & 1) ? 0x00 : 0xFF;
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  }

  static uint32_t inverse(uint32_t n, uint32_t p) {
    const uint32_t y = n + 0x01000000;
    const uint32_t t = ((y >> 24) & 1) | ((n >> 16) & 0xFF) << 1 | ((n >> 8) & 0xFF) << 9 | (n & 0xFF) << 17;
    return ((t - p) % (1u << 25)) - 0x01000000;
  }

  void step(uint8_t c) {
    const uint32_t p = position;
    if (p + 16 - guard > 15) {
      if (!rowMatches(oldWord)) {
        guard = p;
      } else {
        guard = p + 4;
        if (newWord >> 24 == 0x00 || newWord >> 24 == 0xFF) newWord = encoding ? forward(newWord, p) : inverse(newWord, p);
      }
    }
    const bool raw = encoding && testRawWindow;
    const uint32_t peOld = raw ? rawOld : oldWord, peNew = raw ? rawNew : newWord;
    uint32_t next = p + 1;
    if (peOld == 0x00004550 && (peNew == 0x0005014C || peNew == 0x00088664)) {
      guard = guard + 0x400000 - p;
      next = 0x400001;
    }
    const uint8_t e = uint8_t(oldWord);
    const bool b7 = (emptyMask & 0x80) != 0;
    oldWord = (oldWord >> 8) | (newWord << 24);
    newWord = (newWord >> 8) | (uint32_t(c) << 24);
    rawOld = (rawOld >> 8) | (rawNew << 24);
    rawNew = (rawNew >> 8) | (uint32_t(c) << 24);
    emptyMask <<= 1;
    position = next;
    if (!b7) out.push_back(e);
  }

  void flush() {
    while ((emptyMask & 0xFF) != 0xFF) {
      const uint8_t e = uint8_t(oldWord);
      const bool b7 = (emptyMask & 0x80) != 0;
      oldWord = (oldWord >> 8) | (newWord << 24);
      newWord >>= 8;
      emptyMask = (emptyMask << 1) | 1;
      if (!b7) out.push_back(e);
    }
  }
};

Bytes reference(const Bytes& input, bool encoding, bool testRawWindow = true) {
  Reference filter{encoding, testRawWindow, 0, 0, 0, 5, 0xFF, 0, 0, {}};
  for (uint8_t c : input) filter.step(c);
  filter.flush();
  return filter.out;
}

// ---- Kernel drivers -----------------------------------------------------------

using Kernel = void (*)(X86FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

/// Runs a kernel over the input in one call, then flushes.
Bytes oneShot(Kernel kernel, const Bytes& input) {
  X86FilterState state;
  x86InitState(&state);
  Bytes out(input.size());
  const uint8_t* ip = input.data();
  uint8_t* op = out.data();
  kernel(&state, &ip, input.data() + input.size(), &op, out.data() + out.size());
  EXPECT_EQ(ip, input.data() + input.size());
  EXPECT_TRUE(x86Flush(&state, &op, out.data() + out.size()));
  EXPECT_EQ(op, out.data() + out.size());
  return out;
}

/// Runs a kernel with input and output cut into pieces of seeded random
/// sizes in [1, largest], each piece a separate buffer, then flushes.
Bytes pieces(Kernel kernel, const Bytes& input, uint32_t largest, uint32_t seed) {
  std::mt19937 draw(seed);
  X86FilterState state;
  x86InitState(&state);
  Bytes out;
  Bytes inPiece, outPiece(draw() % largest + 1);
  uint8_t* op = outPiece.data();
  auto drain = [&] {
    out.insert(out.end(), outPiece.data(), op);
    outPiece.assign(draw() % largest + 1, 0);
    op = outPiece.data();
  };
  for (size_t fed = 0; fed < input.size();) {
    inPiece.assign(input.begin() + fed, input.begin() + std::min(input.size(), fed + draw() % largest + 1));
    fed += inPiece.size();
    const uint8_t* ip = inPiece.data();
    while (ip < inPiece.data() + inPiece.size()) {
      kernel(&state, &ip, inPiece.data() + inPiece.size(), &op, outPiece.data() + outPiece.size());
      if (op == outPiece.data() + outPiece.size()) drain();
    }
  }
  while (!x86Flush(&state, &op, outPiece.data() + outPiece.size())) drain();
  out.insert(out.end(), outPiece.data(), op);
  X86FilterState initial;
  x86InitState(&initial);
  EXPECT_EQ(0, std::memcmp(&state, &initial, sizeof state));
  return out;
}

// ---- Test data ------------------------------------------------------------------

/// Bytes shaped like 64-bit code: every kind of converted instruction with
/// near and far operands, filler between them, and now and then a PE header.
Bytes codeLike(size_t n, uint32_t seed) {
  std::mt19937 draw(seed);
  const Bytes forms[] = {hex("E8"), hex("E9"), hex("0F 84"), hex("0F 8F"), hex("48 8D 05"), hex("4C 8D 3D"),
                         hex("8B 05"), hex("89 0D"), hex("0F 10 05"), hex("0F 11 15"), hex("F2 0F 59 05"),
                         hex("0F B6 05"), hex("0F B7 3D"), hex("8B 45")};
  Bytes out;
  while (out.size() < n) {
    const uint32_t pick = draw() % 24;
    if (pick < 14) {
      const Bytes& form = forms[pick];
      out.insert(out.end(), form.begin(), form.end());
      uint32_t operand = draw();
      if (draw() % 4 != 0) operand = uint32_t(int32_t(draw() % (1u << 22)) - (1 << 21));
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(operand >> (8 * i)));
    } else if (pick == 14 && draw() % 64 == 0) {
      // Zero padding before the header, as linkers leave it, keeps a stray
      // E8 from taking "PE" into its operand (that case is crowded's).
      const Bytes pe = hex(draw() % 2 ? "00 00 00 00 00 00 00 00 50 45 00 00 64 86 08 00"
                                      : "00 00 00 00 00 00 00 00 50 45 00 00 4C 01 05 00");
      out.insert(out.end(), pe.begin(), pe.end());
    } else {
      for (uint32_t i = draw() % 6; i > 0; --i) out.push_back(uint8_t(draw()));
    }
  }
  out.resize(n);
  return out;
}

/// Bytes drawn from the opcode, ModRM and signature bytes only, with planted
/// PE headers and operands that hold "PE\0\0": matches overlap, guards
/// interleave and restarts happen, far more densely than in real code.
Bytes crowded(size_t n, uint32_t seed) {
  std::mt19937 draw(seed);
  const uint8_t alphabet[] = {0x00, 0xFF, 0xE8, 0xE9, 0x0F, 0x85, 0x8D, 0x48, 0x4C, 0x05, 0x0D,
                              0x89, 0x8B, 0x10, 0x58, 0xB6, 0x50, 0x45, 0x01, 0x64, 0x86, 0x08};
  const Bytes plants[] = {hex("50 45 00 00 64 86 08 00"), hex("50 45 00 00 4C 01 05 00"),
                          hex("E8 50 45 00 00 4C 01 05 00"), hex("E8 11 50 45 00 00 64 86 08 00")};
  Bytes out;
  while (out.size() < n) {
    if (draw() % 200 == 0) {
      const Bytes& plant = plants[draw() % 4];
      out.insert(out.end(), plant.begin(), plant.end());
    } else {
      out.push_back(alphabet[draw() % sizeof alphabet]);
    }
  }
  out.resize(n);
  return out;
}

struct Sample {
  const char* name;  ///< what the data is
  Bytes bytes;       ///< the data
};

std::vector<Sample> samples() {
  return {{"random", randomBytes(300000, 11)},
          {"code-like", codeLike(300000, 12)},
          {"crowded", crowded(300000, 13)}};
}

// ---- Scans ---------------------------------------------------------------------------

/// Runs each test with the kernels' SSE2 scan and, where the processor has
/// it, with the wide one: the two must give the same bytes.
class X86Filter : public testing::TestWithParam<X86ScanPath> {
 protected:
  void SetUp() override { forceScanPath(GetParam()); }
  void TearDown() override { forceScanPath(fastestScanPath<X86ScanPath>()); }
};

std::vector<X86ScanPath> scans() {
  const AvailableScanPaths<X86ScanPath> paths = availableScanPaths<X86ScanPath>();
  return std::vector<X86ScanPath>(paths.begin(), paths.end());
}

INSTANTIATE_TEST_SUITE_P(Scan, X86Filter, testing::ValuesIn(scans()),
                         [](const auto& p) { return std::string(p.param == X86ScanPath::Avx2 ? "Wide" : "Sse2"); });

// ---- Edge cases ---------------------------------------------------------------------

struct EdgeCase {
  const char* what;     ///< why the case is interesting
  const char* input;    ///< encoder input, hexadecimal
  const char* encoded;  ///< encoder output, hexadecimal
};

const EdgeCase edgeCases[] = {
    {"shorter than the window", "00 01 02 03 04", "00 01 02 03 04"},
    {"empty stream", "", ""},
    {"call converted", "E8 00 00 00 00 90", "E8 80 00 02 00 90"},
    {"operand ending the stream", "E8 00 00 00 00", "E8 00 00 00 00"},
    {"call to position 1", "90 E8 FB FF FF FF 90", "90 E8 80 00 00 00 90"},
    {"-16 MiB qualifies", "E8 00 00 00 FF 90", "E8 00 00 02 00 90"},
    {"+16 MiB does not", "E8 00 00 00 01 90", "E8 00 00 00 01 90"},
    {"Jcc, even target", "0F 85 10 00 00 00 90", "0F 85 80 00 0B FF 90"},
    {"REX.W LEA", "48 8D 05 F0 FF FF FF 90", "48 8D 05 7F FF FB 00 90"},
    {"MOV, far operand", "8B 05 00 00 00 01 90", "8B 05 00 00 00 01 90"},
    {"opcode inside an operand", "E8 E8 00 00 00 90 90", "E8 80 00 76 00 90 90"},
    {"restart, i386 with 5 sections", "50 45 00 00 4C 01 05 00 E8 00 00 00 00 90",
     "50 45 00 00 4C 01 05 00 E8 A0 00 02 00 90"},
    {"restart, amd64 with 8 sections", "50 45 00 00 64 86 08 00 E8 00 00 00 00 90",
     "50 45 00 00 64 86 08 00 E8 A0 00 02 00 90"},
    {"no restart with 6 sections", "50 45 00 00 64 86 06 00 E8 00 00 00 00 90",
     "50 45 00 00 64 86 06 00 E8 80 00 06 00 90"},
};

template <class S>
Bytes runWhole(const Bytes& input) {
  auto stage = std::make_unique<S>();
  initStage(stage.get());
  const StageRun run = runStage(stage.get(), input, {1u << 24}, {1u << 24});
  EXPECT_EQ(run.last, Done);
  return run.output;
}

TEST_P(X86Filter, EdgeCasesBothDirections) {
  for (const EdgeCase& edge : edgeCases) {
    SCOPED_TRACE(edge.what);
    const Bytes input = hex(edge.input), encoded = hex(edge.encoded);
    EXPECT_EQ(reference(input, true), encoded);
    EXPECT_EQ(oneShot(x86Encode, input), encoded);
    EXPECT_EQ(oneShot(x86Decode, encoded), input);
    EXPECT_EQ(runWhole<X86Encoder>(input), encoded);
    EXPECT_EQ(runWhole<X86Decoder>(encoded), input);
  }
}

// ---- The PE-signature coincidence -----------------------------------------------------

// A call at offset 0 whose operand FC 89 A0 FF converts, at position 5, to
// 50 45 00 00: with the four bytes after it, the encoder's converted window
// reads like a PE header. Testing the converted window would restart the
// counter there and convert the call at offset 9 at position 0x400005
// (A0 00 02 00), but the decoder sees FC 89 A0 FF, does not restart, and
// would restore that call at position 14 as F7 FF 3F 00. Testing the window
// as taken in keeps both at position 14.
// The second stream is the converse: an operand that is "PE\0\0" as taken in
// converts to something else, so only the decoder would restart.
struct Coincidence {
  const char* what;     ///< which window shows the signature
  const char* input;    ///< encoder input
  const char* encoded;  ///< what the encoder writes
  const char* plain;    ///< what testing the converted window would write
};

const Coincidence coincidences[] = {
    {"signature in the converted window", "E8 FC 89 A0 FF 4C 01 05 00 E8 00 00 00 00 90",
     "E8 50 45 00 00 4C 01 05 00 E8 80 00 07 FF 90", "E8 50 45 00 00 4C 01 05 00 E8 A0 00 02 00 90"},
    {"signature in the window as taken in", "E8 50 45 00 00 4C 01 05 00 E8 00 00 00 00 90",
     "E8 80 22 AA 00 4C 01 05 00 E8 A0 00 02 00 90", "E8 80 22 AA 00 4C 01 05 00 E8 80 00 07 FF 90"},
};

TEST_P(X86Filter, CoincidenceRoundTrips) {
  for (const Coincidence& c : coincidences) {
    SCOPED_TRACE(c.what);
    const Bytes input = hex(c.input), encoded = hex(c.encoded), plain = hex(c.plain);
    EXPECT_EQ(reference(input, true, false), plain);
    EXPECT_NE(reference(plain, false), input) << "the plain rule would round-trip after all";
    EXPECT_EQ(oneShot(x86Encode, input), encoded);
    EXPECT_EQ(oneShot(x86Decode, encoded), input);
    EXPECT_EQ(runWhole<X86Decoder>(runWhole<X86Encoder>(input)), input);
  }
}

// ---- Kernels against the reference ------------------------------------------------------

TEST_P(X86Filter, KernelsMatchReference) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    EXPECT_EQ(oneShot(x86Encode, sample.bytes), reference(sample.bytes, true));
    EXPECT_EQ(oneShot(x86Decode, sample.bytes), reference(sample.bytes, false));
  }
}

TEST_P(X86Filter, RoundTrips) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    const Bytes encoded = oneShot(x86Encode, sample.bytes);
    EXPECT_EQ(oneShot(x86Decode, encoded), sample.bytes);
  }
}

TEST_P(X86Filter, ConvertsCodeLikeData) {
  const Bytes input = codeLike(100000, 5);
  const Bytes encoded = oneShot(x86Encode, input);
  size_t changed = 0;
  for (size_t i = 0; i < input.size(); ++i) changed += input[i] != encoded[i];
  EXPECT_GT(changed, input.size() / 10);
}

// Without a coincidence the two rules give the same bytes; neither generated
// code nor real files are expected to hold one.
TEST_P(X86Filter, SameAsPlainRuleWithoutCoincidence) {
  const Bytes input = codeLike(300000, 21);
  EXPECT_EQ(oneShot(x86Encode, input), reference(input, true, false));
}

TEST_P(X86Filter, KernelPiecesMatchOneShot) {
  const Bytes input = crowded(40000, 31);
  const Bytes encoded = oneShot(x86Encode, input);
  const Bytes decoded = oneShot(x86Decode, input);
  for (uint32_t largest : {1u, 2u, 9u, 100u, 700u, 5000u}) {
    SCOPED_TRACE(largest);
    EXPECT_EQ(pieces(x86Encode, input, largest, largest), encoded);
    EXPECT_EQ(pieces(x86Decode, input, largest, largest + 1), decoded);
  }
}

// The kernels hand their state from call to call; it must be the state the
// byte-at-a-time filter holds, field for field, wherever a call ends.
TEST_P(X86Filter, KernelStateMatchesReference) {
  const Bytes input = crowded(5000, 51);
  for (size_t length : {0, 3, 8, 9, 200, 1001, 4999}) {
    SCOPED_TRACE(length);
    for (bool encoding : {true, false}) {
      Reference filter{encoding, true, 0, 0, 0, 5, 0xFF, 0, 0, {}};
      for (size_t i = 0; i < length; ++i) filter.step(input[i]);
      X86FilterState state;
      x86InitState(&state);
      Bytes out(length);
      const uint8_t* ip = input.data();
      uint8_t* op = out.data();
      (encoding ? x86Encode : x86Decode)(&state, &ip, input.data() + length, &op, out.data() + length);
      EXPECT_EQ(state.newWord, filter.newWord);
      EXPECT_EQ(state.oldWord, filter.oldWord);
      EXPECT_EQ(state.position, filter.position);
      EXPECT_EQ(state.guard, filter.guard);
      EXPECT_EQ(state.emptyMask, filter.emptyMask & 0xFF);
      if (encoding) {
        EXPECT_EQ(state.rawNewWord, filter.rawNew);
        EXPECT_EQ(state.rawOldWord, filter.rawOld);
      }
      EXPECT_EQ(Bytes(out.data(), op), filter.out);
    }
  }
}

// A restore that leaves "PE\0\0" in the window just before a buffer
// boundary: the fast span that starts in the next buffer must still see it.
// The restored operand is the signature's first four bytes, or its first
// three after one byte of its own.
TEST_P(X86Filter, CoincidenceAcrossBufferBoundaries) {
  for (const char* plant : {coincidences[1].input, "E8 11 50 45 00 00 64 86 08 00 E8 00 00 00 00 90"}) {
    SCOPED_TRACE(plant);
    Bytes input = codeLike(192, 61);
    input.insert(input.end(), 8, 0x90);  // no operand of the prefix reaches into the plant
    const Bytes planted = hex(plant);
    input.insert(input.end(), planted.begin(), planted.end());
    const Bytes tail = codeLike(300, 62);
    input.insert(input.end(), tail.begin(), tail.end());
    const Bytes encoded = oneShot(x86Encode, input);
    ASSERT_EQ(oneShot(x86Decode, encoded), input);
    for (size_t split = 180; split < 220; ++split) {
      SCOPED_TRACE(split);
      for (bool encoding : {true, false}) {
        const Bytes& from = encoding ? input : encoded;
        X86FilterState state;
        x86InitState(&state);
        Bytes out(from.size());
        const uint8_t* ip = from.data();
        uint8_t* op = out.data();
        const Kernel kernel = encoding ? x86Encode : x86Decode;
        kernel(&state, &ip, from.data() + split, &op, out.data() + out.size());
        const Bytes second(from.begin() + split, from.end());  // a buffer of its own, as a new window is
        const uint8_t* ip2 = second.data();
        kernel(&state, &ip2, second.data() + second.size(), &op, out.data() + out.size());
        EXPECT_TRUE(x86Flush(&state, &op, out.data() + out.size()));
        EXPECT_EQ(out, encoding ? encoded : input);
      }
    }
  }
}

TEST_P(X86Filter, CorpusFile) {
  const Bytes input = readCorpusFile("esbuild-win64.exe");  // the one file with a restart signature
  SKIP_WITHOUT_CORPUS(!input.empty());
  const Bytes encoded = oneShot(x86Encode, input);
  EXPECT_EQ(encoded, reference(input, true, false));
  EXPECT_EQ(oneShot(x86Decode, encoded), input);
  EXPECT_EQ(oneShot(x86Decode, input), reference(input, false));
}

// ---- Stages -------------------------------------------------------------------------------

struct Split {
  const char* what;  ///< the shape of the windows
  WindowPlan in;     ///< input windows
  WindowPlan out;    ///< output windows
};

const Split splits[] = {
    {"one byte each", {1}, {1}},
    {"one-byte input, random output", {1}, {5, true, 2}},
    {"random input, one-byte output", {7, true, 3}, {1}},
    {"small random", {40, true, 4}, {30, true, 5}},
    {"around the fast span", {300, true, 6}, {200, true, 7}},
    {"large random", {20000, true, 8}, {70000, true, 9}},
};

TEST_P(X86Filter, StagesGiveTheSameBytesForAnySplit) {
  const Bytes input = crowded(30000, 41);
  const Bytes encoded = oneShot(x86Encode, input);
  const Bytes decoded = oneShot(x86Decode, input);
  ASSERT_EQ(runWhole<X86Encoder>(input), encoded);
  ASSERT_EQ(runWhole<X86Decoder>(input), decoded);
  for (const Split& split : splits) {
    SCOPED_TRACE(split.what);
    auto encoder = std::make_unique<X86Encoder>();
    initStage(encoder.get());
    const StageRun encoding = runStage(encoder.get(), input, split.in, split.out);
    EXPECT_EQ(encoding.last, Done);
    EXPECT_EQ(encoding.output, encoded);
    auto decoder = std::make_unique<X86Decoder>();
    initStage(decoder.get());
    const StageRun decoding = runStage(decoder.get(), input, split.in, split.out);
    EXPECT_EQ(decoding.last, Done);
    EXPECT_EQ(decoding.output, decoded);
  }
}

TEST_P(X86Filter, StageAsksForInputBeforeWriting) {
  auto stage = std::make_unique<X86Encoder>();
  initStage(stage.get());
  uint8_t out[16];
  setWindow(outputPort(stage.get()), out, sizeof out);
  EXPECT_EQ(resume(stage.get()), NeedInput);
  EXPECT_EQ(outputPort(stage.get()).cursor, out);
  giveEndSignal(stage.get());
  EXPECT_EQ(resume(stage.get()), Done);
  EXPECT_EQ(outputPort(stage.get()).cursor, out);
}

// The last byte of the flush fills the window: OutputFull comes first, and
// Done follows in a fresh window that stays empty.
TEST_P(X86Filter, StageFullWithLastByteYieldsOutputFullThenDone) {
  auto stage = std::make_unique<X86Decoder>();
  initStage(stage.get());
  Bytes input = hex("E8 80 00 02 00 90 01 02 03 04");
  uint8_t first[10], second[10];
  setWindow(inputPort(stage.get()), input.data(), uint32_t(input.size()));
  setWindow(outputPort(stage.get()), first, sizeof first);
  EXPECT_EQ(resume(stage.get()), NeedInput);
  giveEndSignal(stage.get());
  EXPECT_EQ(resume(stage.get()), OutputFull);
  EXPECT_EQ(Bytes(first, first + 10), hex("E8 00 00 00 00 90 01 02 03 04"));
  setWindow(outputPort(stage.get()), second, sizeof second);
  EXPECT_EQ(resume(stage.get()), Done);
  EXPECT_EQ(outputPort(stage.get()).cursor, outputPort(stage.get()).begin);
}

// A resume after Done starts a new stream from the initial state.
TEST_P(X86Filter, StageRunsAgainAfterDone) {
  auto stage = std::make_unique<X86Encoder>();
  initStage(stage.get());
  const Bytes input = hex("E8 00 00 00 00 90");
  EXPECT_EQ(runStage(stage.get(), input, {3}, {2}).output, hex("E8 80 00 02 00 90"));
  // No initStage in between: as a parent would, only the end signal is
  // taken back and the next input given. The position starts at 0 again.
  stage->context.inputEnded = 0;
  const StageRun again = runStage(stage.get(), input, {2}, {3});
  EXPECT_EQ(again.last, Done);
  EXPECT_EQ(again.output, hex("E8 80 00 02 00 90"));
}

}  // namespace
