// The zstd codec stages: context set-up, both bodies under the port protocol
// with windows down to one byte, the decoder's feeding rule at frame edges,
// and the two stages joined by a pipe.
// portable: needs no POSIX call, so the Windows build runs it too.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_CCtx_getParameter, ZSTD_DCtx_getParameter, ZSTD_getFrameHeader
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "pipeline/page_aligned.h"
#include "pipeline/pipe.h"
#include "tests/harness.h"
#ifdef __linux__
#include "tests/resident.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

/// What a parent saw while driving a zstd stage to its end.
struct Outcome : StageRun {
  bool frameEnded = false;  ///< the decoder saw the frame end (its input limit fell to 0)
  uint32_t framesEnded = 0;  ///< the frames, skippable ones included, the decoder saw end
};

/// Text-like runs with random stretches between them, so that zstd finds
/// matches but still emits several blocks for larger sizes.
Bytes sampleData(size_t size, uint32_t seed = 1) {
  // The seed fixes the bytes. The standard defines mt19937's output, and plain remainders are used
  // instead of a library distribution, so each call with the same seed gives the same data. A
  // shorter sample is a prefix of a longer one with the same seed.
  std::mt19937 random(seed);
  const std::string text = "mov rax, [rip+0x1234]; call 0x401000; jmp short loop; ";
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    if (random() % 2 == 0) {
      for (char c : text) data.push_back(uint8_t(c));
    } else {
      // A run is 0 to 299 bytes long. A run of 0 adds nothing and the outer loop simply draws
      // again.
      const size_t run = random() % 300;
      for (size_t i = 0; i < run; ++i) data.push_back(uint8_t(random()));
    }
  }
  // The last piece usually overshoots, so the surplus is cut off here. For size 0 the loop never
  // runs and the result is empty.
  data.resize(size);
  return data;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

/// runStage, checking on the way that the stage waits only on a used-up or
/// full window.
template <class S>
Outcome drive(S* stage, const Windows& input, const WindowSizes& outputSize) {
  Outcome run;
  // Only the StageRun part is assigned, so frameEnded keeps its false. A caller that knows the
  // stage is a decoder fills it in afterwards, as decode does.
  static_cast<StageRun&>(run) = runStage(stage, input, outputSize);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's ASSERT
  // macros. The run is therefore still handed back after a breach, and the caller goes on to free
  // its context.
  EXPECT_EQ(run.breaches, 0) << "waited on a window that was not used up or full";
  return run;
}

/// The frame ZstdEncoder makes of data at level 1 with the matching window.
Bytes encode(const Bytes& data) {
  ZstdEncoder encoder;
  // The window log comes from the data's size, so the window covers all of the input: 40000 bytes
  // give log 16, a window of 65536. Tests that look at the frame header or the decoder's window
  // block rely on this.
  EXPECT_TRUE(initZstdEncoder(&encoder, 1, windowLogFor(uint32_t(data.size()))));
  const Outcome run = drive(&encoder, cutWindows(data, fixedWindows(65536)), fixedWindows(65536));
  EXPECT_EQ(run.last, Done);
  ZSTD_freeCCtx(encoder.compressionContext);
  return run.output;
}

/// The two ways the decoder takes a frame, as wholeFrameLimit values: every
/// frame whose header allows it whole into a block of its own, or every
/// frame with content through zstd's window.
struct DecodeMode {
  const char* name;          ///< for the failure messages
  uint32_t wholeFrameLimit;  ///< what initZstdDecoder is given
};
const DecodeMode decodeModes[] = {{"whole frames", UINT32_MAX}, {"streamed frames", 0}};

/// Decodes a payload with a fresh ZstdDecoder.
Outcome decode(const Windows& payload, const WindowSizes& outputSize, uint32_t wholeFrameLimit = UINT32_MAX) {
  ZstdDecoder decoder;
  EXPECT_TRUE(initZstdDecoder(&decoder, wholeFrameLimit));
  Outcome run = drive(&decoder, payload, outputSize);
  run.frameEnded = decoder.inputLimit == 0;
  run.framesEnded = decoder.framesEnded;
  EXPECT_EQ(decoder.frameBlock, nullptr) << "a block outlived its frame";
  releaseZstdDecoder(&decoder);
  return run;
}

/// A frame for one raw byte 'x' with the given window descriptor byte, its
/// content size stated so zstd need not reserve the window to decode it.
Bytes frameWithWindowDescriptor(uint8_t descriptor) {
  // Worked example for the descriptor 0xA9: the top five bits are 21, so the log is 31, and the
  // low three bits are 1, adding one eighth of 2^31. The window is 2^31 + 2^28. The block header
  // is a little-endian 24-bit number: 9 has the last-block bit set, type 0 for raw, and 9 >> 3 = 1
  // byte of content.
  return {0x28, 0xB5, 0x2F, 0xFD,  // magic number
          0x80,                    // 4-byte content size, window descriptor present, no checksum
          descriptor,              // window log 10 + (top five bits), plus mantissa eighths
          1, 0, 0, 0,              // content size 1
          0x09, 0, 0,              // last block, raw, 1 byte
          'x'};
}

int compressionParameter(const ZstdEncoder& encoder, ZSTD_cParameter parameter) {
  // If the read fails, -1 comes back, which matches none of the values the callers expect, so
  // their own comparison fails too.
  int value = -1;
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_getParameter(encoder.compressionContext, parameter, &value)));
  return value;
}

// Sizes of windows, input or output, that the round trips go through: every
// size up to 16 bytes, then sizes around zstd's and the pipe's buffer edges.
const std::vector<size_t> windowSizes = {1,  2,  3,  4,  5,   6,    7,    8,     9,     10,    11,
                                         12, 13, 14, 15, 16,  100,  4095, 4096,  65535, 65536, 1 << 20};

// ---- Window log -------------------------------------------------------------

TEST(WindowLogFor, IsTheSmallestLogFrom15WhoseWindowCoversTheSize) {
  struct Case {
    uint32_t size;
    unsigned windowLog;
  };
  // The cases sit on both sides of the steps. 32768 is exactly 2^15 and keeps log 15, while one
  // byte more needs 16. 600 << 20 lies between 2^29 and 2^30 and so gets 30. Sizes above 2^31 give
  // 32, a log that the set-up test below shows zstd refusing.
  const Case cases[] = {
      {0, 15},           {1, 15},           {32768, 15},           {32769, 16},           {65536, 16},
      {65537, 17},       {1u << 28, 28},    {(1u << 28) + 1, 29},  {600u << 20, 30},      {1u << 30, 30},
      {1u << 31, 31},    {(1u << 31) + 1, 32}, {0xFFFFFFFF, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(windowLogFor(c.size), c.windowLog) << "size " << c.size;
}

// ---- Encoder set-up -----------------------------------------------------------

TEST(ZstdEncoderSetup, SetsTheWindowParametersThatZstdAccepts) {
  // 0 is zstd's "derive from the level": the value it refused was not kept.
  struct Case {
    unsigned windowLog;
    // The expected hash log equals the window log and the chain log is two higher, until zstd's
    // upper bound for each is passed. With log 29 the chain log would be 31, above the bound of
    // 30, so it alone reads 0. With 31 the hash log is refused as well. These bounds are those of
    // a 64-bit zstd; a 32-bit build has lower ones.
    int windowLogSet, hashLogSet, chainLogSet;
  };
  const Case cases[] = {
      {15, 15, 15, 17}, {16, 16, 16, 18}, {28, 28, 28, 30}, {29, 29, 29, 0},
      {30, 30, 30, 0},  {31, 31, 0, 0},   {32, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ZstdEncoder encoder;
    // Set-up has to succeed for log 32 as well: a refused parameter is no error, the stage just
    // runs with what the level gives.
    ASSERT_TRUE(initZstdEncoder(&encoder, 1, c.windowLog));
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_windowLog), c.windowLogSet) << "W " << c.windowLog;
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_hashLog), c.hashLogSet) << "W " << c.windowLog;
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_chainLog), c.chainLogSet) << "W " << c.windowLog;
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_checksumFlag), 1);
    // With 0 workers zstd compresses inside the call itself, on the calling thread.
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_nbWorkers), 0);
    ZSTD_freeCCtx(encoder.compressionContext);
  }
}

TEST(ZstdEncoderSetup, LevelIsTakenAsZstdClampsIt) {
  struct Case {
    int level, levelSet;
  };
  // Level 0 stands for zstd's default, 3. The range ends at 22 and at -131072, which is -(2^17),
  // so 23 and -131073 are each one step outside and come back as the nearest end.
  const Case cases[] = {{0, 3}, {1, 1}, {19, 19}, {22, 22}, {23, 22}, {-5, -5}, {-131072, -131072}, {-131073, -131072}};
  for (const Case& c : cases) {
    ZstdEncoder encoder;
    ASSERT_TRUE(initZstdEncoder(&encoder, c.level, 15));
    EXPECT_EQ(compressionParameter(encoder, ZSTD_c_compressionLevel), c.levelSet) << "level " << c.level;
    ZSTD_freeCCtx(encoder.compressionContext);
  }
}

TEST(ZstdEncoderSetup, LeavesTheStageFresh) {
  ZstdEncoder encoder;
  // Stale values are planted first, so the checks below pass only if set-up resets these fields
  // itself and does not count on fresh memory.
  encoder.context.status = OutputFull;
  encoder.context.inputEnded = 1;
  ASSERT_TRUE(initZstdEncoder(&encoder, 1, 15));
  EXPECT_NE(encoder.compressionContext, nullptr);
  EXPECT_EQ(encoder.context.status, 0);
  EXPECT_EQ(encoder.context.inputEnded, 0);
  EXPECT_EQ(inputPort(&encoder).cursor, nullptr);
  // A port's id is the status the stage yields when it waits on that port, so the output port must
  // carry OutputFull.
  EXPECT_EQ(outputPort(&encoder).id, OutputFull);
  ZSTD_freeCCtx(encoder.compressionContext);
}

/// The frame a context with zstd's own allocator makes of data, given the
/// encoder's parameters and the same 64 KiB windows: what the stage's frame
/// must equal byte for byte.
Bytes frameFromZstdsOwnAllocator(const Bytes& data, int level, unsigned windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, int(windowLog));
  ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, int(windowLog));
  ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, int(windowLog) + 2);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  Bytes frame(ZSTD_compressBound(data.size()));
  ZSTD_outBuffer output = {frame.data(), frame.size(), 0};
  for (size_t at = 0; at < data.size(); at += 65536) {
    ZSTD_inBuffer chunk = {data.data() + at, std::min<size_t>(65536, data.size() - at), 0};
    while (chunk.pos < chunk.size) EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &output, &chunk, ZSTD_e_continue)));
  }
  ZSTD_inBuffer none = {nullptr, 0, 0};
  size_t remaining;
  do {
    remaining = ZSTD_compressStream2(context, &output, &none, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(remaining));
  } while (remaining != 0 && !ZSTD_isError(remaining));
  ZSTD_freeCCtx(context);
  frame.resize(output.pos);
  return frame;
}

TEST(ZstdEncoderSetup, LargeBlockContextMakesTheFrameZstdsOwnAllocatorMakes) {
  struct Case {
    size_t size;
    int level;
  };
  const Case cases[] = {{0, 1}, {40000, 1}, {300000, 1}, {300000, 3}, {300000, 9}, {300000, 19}, {3 << 20, 3}};
  for (const Case& c : cases) {
    const Bytes data = sampleData(c.size, 11);
    const unsigned windowLog = windowLogFor(uint32_t(c.size));
    ZstdEncoder encoder;
    ASSERT_TRUE(initZstdEncoder(&encoder, c.level, windowLog));
    const Outcome run = drive(&encoder, cutWindows(data, fixedWindows(65536)), fixedWindows(65536));
    releaseZstdEncoder(&encoder);
    ASSERT_EQ(run.last, Done) << "size " << c.size << ", level " << c.level;
    EXPECT_EQ(run.output, frameFromZstdsOwnAllocator(data, c.level, windowLog)) << "size " << c.size << ", level " << c.level;
  }
}

TEST(ZstdEncoderSetup, ContextTablesAreLargeBlocksGivenBackAtRelease) {
#ifndef __linux__
  GTEST_SKIP() << "large blocks are Linux mappings";
#else
  if (!kernelHasLargePages()) GTEST_SKIP() << "the kernel has no large pages";
  const uint64_t before = largeBlockMappedBytes();
  // Level 1 with W = 25 sizes a hash table of 2^25 four-byte entries.
  const uint64_t hashTableBytes = uint64_t(4) << 25;
  ZstdEncoder encoder;
  ASSERT_TRUE(initZstdEncoder(&encoder, 1, 25));
  const Outcome run = drive(&encoder, {sampleData(1000)}, fixedWindows(65536));
  ASSERT_EQ(run.last, Done);
  EXPECT_GE(largeBlockMappedBytes(), before + hashTableBytes);
  releaseZstdEncoder(&encoder);
  EXPECT_EQ(largeBlockMappedBytes(), before) << "every block the context took is released";
#endif
}

// ---- Encoder body -------------------------------------------------------------

TEST(ZstdEncoder, EmptyInputMakesOneValidEmptyFrame) {
  ZstdEncoder encoder;
  ASSERT_TRUE(initZstdEncoder(&encoder, 1, 15));
  const Outcome run = drive(&encoder, {}, fixedWindows(65536));
  ZSTD_freeCCtx(encoder.compressionContext);
  // The stage asks for input once, is told there is none, and can then write the whole frame into
  // the one output window without stopping again.
  EXPECT_EQ(run.yielded, (std::vector<StageStatus>{NeedInput, Done}));
  ASSERT_FALSE(run.output.empty());
  // zstd measures only the first frame at the start of the buffer. Equality with the full size
  // therefore shows that there is one complete frame and nothing behind it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(run.output.data(), run.output.size()), run.output.size());
  // One byte, because C++ has no arrays of length zero. The expected result is 0 bytes, and an
  // error code would be a huge size_t and fail the comparison.
  uint8_t sink[1];
  EXPECT_EQ(ZSTD_decompress(sink, sizeof sink, run.output.data(), run.output.size()), 0u);
}

TEST(ZstdEncoder, OutputIsOneFrameOfTheInputWhateverTheWindowSizes) {
  const Bytes data = sampleData(40000);
  for (size_t size : windowSizes) {
    struct Shape {
      size_t inputWindow, outputWindow;
    };
    // Each size is tried as a small input window, as a small output window, and as both, so a
    // fault on one side is not hidden by the other side's generous 65536 bytes.
    for (Shape shape : {Shape{size, 65536}, Shape{65536, size}, Shape{size, size}}) {
      ZstdEncoder encoder;
      ASSERT_TRUE(initZstdEncoder(&encoder, 1, windowLogFor(uint32_t(data.size()))));
      const Outcome run = drive(&encoder, cutWindows(data, fixedWindows(shape.inputWindow)), fixedWindows(shape.outputWindow));
      ASSERT_EQ(run.last, Done) << "input window " << shape.inputWindow << ", output window " << shape.outputWindow;
      EXPECT_EQ(ZSTD_findFrameCompressedSize(run.output.data(), run.output.size()), run.output.size());
      // The spare byte gives a result that is one byte too long room to show up as a wrong size.
      // It is dropped again before the contents are compared.
      Bytes decoded(data.size() + 1);
      EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), run.output.data(), run.output.size()), data.size());
      decoded.resize(data.size());
      EXPECT_EQ(decoded, data) << "input window " << shape.inputWindow << ", output window " << shape.outputWindow;
      ZSTD_freeCCtx(encoder.compressionContext);
    }
  }
}

TEST(ZstdEncoder, SeveralBlocksSurviveRandomWindows) {
  // A zstd block holds at most 128 KiB of content, so 300000 bytes need at least three: two full
  // ones make 262144, leaving 37856.
  const Bytes data = sampleData(300000, 7);
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    ZstdEncoder encoder;
    ASSERT_TRUE(initZstdEncoder(&encoder, 3, windowLogFor(uint32_t(data.size()))));
    // Input and output take different seeds, so the ends of their windows do not fall into step
    // with each other.
    const Outcome run = drive(&encoder, cutWindows(data, seededWindows(seed, 3000)), seededWindows(seed + 100, 700));
    ASSERT_EQ(run.last, Done) << "seed " << seed;
    Bytes decoded(data.size());
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), run.output.data(), run.output.size()), data.size());
    EXPECT_EQ(decoded, data) << "seed " << seed;
    ZSTD_freeCCtx(encoder.compressionContext);
  }
}

TEST(ZstdEncoder, FrameDeclaresTheWindowAndAChecksumButNoDictionary) {
  struct Case {
    size_t size;
    unsigned windowLog;
  };
  for (Case c : {Case{1, 15}, Case{32768, 15}, Case{32769, 16}, Case{200000, 18}}) {
    const Bytes frame = encode(sampleData(c.size));
    ZSTD_frameHeader header;
    // A result of 0 means the header was read completely; a positive one would be the number of
    // bytes zstd still wants.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    // Without a stated content size the header has to carry the window itself, so this reads back
    // the log the encoder was given: 200000 bytes give 18, a window of 262144.
    EXPECT_EQ(header.windowSize, 1ull << c.windowLog) << "size " << c.size;
    EXPECT_EQ(header.checksumFlag, 1u);
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN) << "no size was pledged";
  }
}

TEST(ZstdEncoder, TakesTheWholeInputWindowBeforeWritingAnything) {
  const Bytes data = sampleData(5000);
  ZstdEncoder encoder;
  ASSERT_TRUE(initZstdEncoder(&encoder, 1, 15));
  Bytes output(1);
  // A single byte of output space makes any early write visible: the stage would then stop with
  // OutputFull instead of asking for more input.
  setWindow(outputPort(&encoder), output.data(), 1);
  ASSERT_EQ(resume(&encoder), NeedInput);
  setWindow(inputPort(&encoder), const_cast<uint8_t*>(data.data()), uint32_t(data.size()));
  // zstd buffers 5000 bytes without output, so the next wait is for input.
  ASSERT_EQ(resume(&encoder), NeedInput);
  // The whole window has been read, so the parent may replace it or signal the end. Doing either
  // earlier would lose bytes.
  EXPECT_EQ(inputPort(&encoder).cursor, inputPort(&encoder).end);
  giveEndSignal(&encoder);
  // Only the end signal makes zstd flush. The frame's magic number alone is four bytes, so the
  // one-byte window must fill up.
  ASSERT_EQ(resume(&encoder), OutputFull);
  EXPECT_EQ(outputPort(&encoder).cursor, outputPort(&encoder).end);
  ZSTD_freeCCtx(encoder.compressionContext);
}

TEST(ZstdEncoder, ZstdErrorFailsTheStageForGood) {
  // Pledging fewer bytes than arrive makes zstd report srcSize_wrong.
  const Bytes data = sampleData(1000);
  ZstdEncoder encoder;
  ASSERT_TRUE(initZstdEncoder(&encoder, 1, 15));
  // The pledge must come after set-up, which creates the context, and before the first byte is
  // compressed.
  ZSTD_CCtx_setPledgedSrcSize(encoder.compressionContext, 10);
  const Outcome run = drive(&encoder, cutWindows(data, fixedWindows(100)), fixedWindows(65536));
  EXPECT_EQ(run.last, Failed);
  // The stage is resumed once more with no new window, to show that the failure sticks.
  EXPECT_EQ(resume(&encoder), Failed);
  ZSTD_freeCCtx(encoder.compressionContext);
}

// ---- Decoder set-up -----------------------------------------------------------

TEST(ZstdDecoderSetup, AcceptsWindowsUpTo2To31) {
  ZstdDecoder decoder;
  ASSERT_TRUE(initZstdDecoder(&decoder, UINT32_MAX));
  int windowLogMax = 0;
  ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_getParameter(decoder.decompressionContext, ZSTD_d_windowLogMax, &windowLogMax)));
  EXPECT_EQ(windowLogMax, 31);
  EXPECT_EQ(decoder.context.status, 0);
  EXPECT_EQ(inputPort(&decoder).id, NeedInput);
  ZSTD_freeDCtx(decoder.decompressionContext);
}

// ---- Decoder body -------------------------------------------------------------

TEST(ZstdDecoder, RestoresTheEncodersInputWhateverTheWindowSizes) {
  const Bytes data = sampleData(40000);
  const Bytes frame = encode(data);
  const Bytes trailing = {'t', 'r', 'a', 'i', 'l'};
  for (size_t size : windowSizes) {
    struct Shape {
      size_t inputWindow, outputWindow;
    };
    for (Shape shape : {Shape{size, 65536}, Shape{65536, size}, Shape{size, size}}) {
      // The trailing bytes come in later windows and must be left alone.
      Windows payload = cutWindows(frame, fixedWindows(shape.inputWindow));
      for (const Bytes& window : cutWindows(trailing, fixedWindows(shape.inputWindow))) payload.push_back(window);
      for (const DecodeMode& mode : decodeModes) {
        const Outcome run = decode(payload, fixedWindows(shape.outputWindow), mode.wholeFrameLimit);
        EXPECT_EQ(run.last, Done) << mode.name << ", input window " << shape.inputWindow << ", output window "
                                  << shape.outputWindow;
        EXPECT_EQ(run.output, data) << mode.name << ", input window " << shape.inputWindow << ", output window "
                                    << shape.outputWindow;
        EXPECT_EQ(run.unread, trailing.size()) << mode.name << ", input window " << shape.inputWindow;
      }
    }
  }
}

TEST(ZstdDecoder, SeveralBlocksSurviveRandomWindows) {
  const Bytes data = sampleData(300000, 7);
  const Bytes frame = encode(data);
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (const DecodeMode& mode : decodeModes) {
      const Outcome run =
          decode(cutWindows(frame, seededWindows(seed, 3000)), seededWindows(seed + 100, 700), mode.wholeFrameLimit);
      EXPECT_EQ(run.last, Done) << mode.name << ", seed " << seed;
      EXPECT_EQ(run.output, data) << mode.name << ", seed " << seed;
      EXPECT_EQ(run.unread, 0u) << mode.name;
    }
  }
}

TEST(ZstdDecoder, DecodesEveryFrameThatSharesTheFirstWindow) {
  const Bytes first = sampleData(3000, 1);
  const Bytes second = sampleData(5000, 2);
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
  // Frames whose window is a large block, given back after the first frame
  // and filled again by the second.
  const Bytes large = sampleData(3 * largeBlockThreshold / 2, 3);
  const Bytes larger = sampleData(5 * largeBlockThreshold / 2, 4);
  struct Case {
    const char* name;
    Bytes payload, expected;
    uint32_t frames;  ///< frames the stage must count: a packed file may hold only one
  };
  const Case cases[] = {
      {"one frame", encode(first), first, 1},
      {"two frames", concat(encode(first), encode(second)), concat(first, second), 2},
      {"skippable frame in front", concat(skippable, encode(first)), first, 2},
      {"empty frame behind", concat(encode(first), encode({})), first, 2},
      {"two large frames", concat(encode(large), encode(larger)), concat(large, larger), 2},
  };
  for (const Case& c : cases) {
    for (const DecodeMode& mode : decodeModes) {
      const Outcome run = decode({c.payload}, fixedWindows(65536), mode.wholeFrameLimit);
      EXPECT_EQ(run.last, Done) << mode.name << ", " << c.name;
      EXPECT_EQ(run.output, c.expected) << mode.name << ", " << c.name;
      EXPECT_EQ(run.framesEnded, c.frames) << mode.name << ", " << c.name;
    }
  }
}

TEST(ZstdDecoder, GivesTheWindowsMemoryBackOnceTheFrameIsComplete) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux gives large blocks back";
#else
  const Bytes data = sampleData(3 * largePageSize + 1000, 5);
  ZstdDecoder decoder;
  ASSERT_TRUE(initZstdDecoder(&decoder, 0));
  const Outcome run = drive(&decoder, cutWindows(encode(data), fixedWindows(65536)), fixedWindows(65536));
  EXPECT_EQ(run.last, Done);
  EXPECT_EQ(run.output, data);
  ASSERT_NE(decoder.windowBlock, nullptr);
  EXPECT_GE(decoder.windowBlockSize, data.size()) << "the window holds the whole frame";
  EXPECT_FALSE(anyResident(decoder.windowBlock, decoder.windowBlockSize));
  releaseZstdDecoder(&decoder);
  EXPECT_EQ(decoder.windowBlock, nullptr);
#endif
}

/// The ranges a decoder's releaseRead was told of, in order.
std::vector<std::pair<const uint8_t*, const uint8_t*>> releasedRanges;

TEST(ZstdDecoder, TellsOfAllItHasReadInOrderAFewMiBAtATime) {
  // Random bytes: the frame is about as large as its content, as a packed
  // file of compressed payloads is.
  const Bytes frame = encode(randomBytes(5 * (size_t(1) << 20) + 12345, 8));
  for (const DecodeMode& mode : decodeModes) {
    for (const size_t inputWindow : {frame.size(), size_t(1) << 20}) {
      const Windows windows = cutWindows(frame, fixedWindows(inputWindow));
      releasedRanges.clear();
      ZstdDecoder decoder;
      ASSERT_TRUE(initZstdDecoder(&decoder, mode.wholeFrameLimit));
      EXPECT_EQ(decoder.releaseRead, nullptr);
      decoder.releaseRead = [](const uint8_t* from, const uint8_t* to) { releasedRanges.emplace_back(from, to); };
      const Outcome run = drive(&decoder, windows, fixedWindows(65536));
      releaseZstdDecoder(&decoder);
      EXPECT_EQ(run.last, Done) << mode.name;
      // Each window is told of from its start, further each time, up to its end.
      size_t next = 0;
      for (const Bytes& window : windows) {
        const uint8_t* told = window.data();
        for (; next < releasedRanges.size() && releasedRanges[next].first == window.data(); ++next) {
          EXPECT_GT(releasedRanges[next].second, told) << mode.name << ", window of " << inputWindow;
          told = releasedRanges[next].second;
        }
        EXPECT_EQ(told, window.data() + window.size()) << mode.name << ": a window is told of to its end";
      }
      EXPECT_EQ(next, releasedRanges.size()) << mode.name << ": a range outside every window";
      // Decoded whole, the frame is read in one call; streamed, a window this
      // large is told of before its end.
      if (inputWindow == frame.size() && mode.wholeFrameLimit == 0) {
        EXPECT_GE(releasedRanges.size(), 2u) << mode.name;
      }
    }
  }
}

TEST(ZstdDecoder, DecodesAFrameWholeOnlyWhenItsHeaderAllowsIt) {
  const Bytes data = sampleData(3 * largePageSize + 1000, 6);
  const Bytes frame = encode(data);
  const uint32_t bound = uint32_t(ZSTD_decompressBound(frame.data(), frame.size()));
  ASSERT_GE(bound, data.size());
  // The same content in a frame that states its size, with a window as large.
  ZSTD_CCtx* sizer = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(sizer, ZSTD_c_windowLog, int(windowLogFor(uint32_t(data.size()))));
  Bytes sized(ZSTD_compressBound(data.size()));
  sized.resize(ZSTD_compress2(sizer, sized.data(), sized.size(), data.data(), data.size()));
  ZSTD_freeCCtx(sizer);
  // A frame streamed through zstd's window has it hold the whole frame; one
  // decoded whole needs no window, and zstd's largest block is far smaller.
  struct Case {
    const char* name;
    const Bytes& payload;
    uint32_t wholeFrameLimit;
    size_t inputWindow;
    bool whole;
  };
  const Case cases[] = {
      {"bound at the limit", frame, bound, frame.size(), true},
      {"bound above the limit", frame, bound - 1, frame.size(), false},
      {"frame not whole in its first window", frame, UINT32_MAX, frame.size() - 1, false},
      {"frame that states its content size", sized, UINT32_MAX, sized.size(), false},
  };
  for (const Case& c : cases) {
    ZstdDecoder decoder;
    ASSERT_TRUE(initZstdDecoder(&decoder, c.wholeFrameLimit));
    const Outcome run = drive(&decoder, cutWindows(c.payload, fixedWindows(c.inputWindow)), fixedWindows(65536));
    EXPECT_EQ(run.last, Done) << c.name;
    EXPECT_EQ(run.output, data) << c.name;
    EXPECT_EQ(decoder.windowBlockSize >= data.size(), !c.whole) << c.name;
    EXPECT_EQ(decoder.frameBlock, nullptr) << c.name;
    releaseZstdDecoder(&decoder);
  }
}

TEST(ZstdDecoder, DecodesAFrameFarLargerThanItsWindowThroughARingOfThatWindow) {
  // A 128 KiB window and 3 MiB of content with matches throughout: the
  // block the frame is decoded into holds the window and two blocks, and
  // wraps again and again, the matches after each wrap reaching back into
  // the ring's end.
  const Bytes data = sampleData(3 << 20, 12);
  ZstdEncoder encoder;
  ASSERT_TRUE(initZstdEncoder(&encoder, 3, 17));
  const Bytes frame = drive(&encoder, cutWindows(data, fixedWindows(65536)), fixedWindows(65536)).output;
  releaseZstdEncoder(&encoder);
  ZstdDecoder decoder;
  ASSERT_TRUE(initZstdDecoder(&decoder, UINT32_MAX));
  const Outcome run = drive(&decoder, {frame}, fixedWindows(65536));
  EXPECT_EQ(run.last, Done);
  EXPECT_TRUE(run.output == data);
  EXPECT_TRUE(decoder.frameRing);
  EXPECT_TRUE(decoder.frameWrapped);
  EXPECT_LE(decoder.frameBlockSize, (128u << 10) + 3 * ZSTD_BLOCKSIZE_MAX) << "the window and two blocks";
  EXPECT_EQ(decoder.inputLimit, 0u);
  releaseZstdDecoder(&decoder);
}

TEST(ZstdDecoder, DecodesAFrameIntoTheRoomItIsGivenWhereItFits) {
  const Bytes data = sampleData(300000, 13);
  const Bytes frame = encode(data);
  FrameBlockPlan plan;
  ASSERT_TRUE(planFrameBlock(frame.data(), frame.size(), &plan));
  EXPECT_FALSE(plan.wraps);
  EXPECT_GE(plan.size, data.size());
  struct Case {
    const char* name;
    size_t room;
    bool intoRoom;
  };
  const Case cases[] = {{"room for the block", plan.size, true}, {"a byte too little", plan.size - 1, false}};
  for (const Case& c : cases) {
    Bytes room(c.room, 0);
    ZstdDecoder decoder;
    ASSERT_TRUE(initZstdDecoder(&decoder, UINT32_MAX));
    decoder.frameRoom = room.data();
    decoder.frameRoomSize = uint32_t(room.size());
    const Outcome run = drive(&decoder, {frame}, fixedWindows(65536));
    EXPECT_EQ(run.last, Done) << c.name;
    EXPECT_TRUE(run.output == data) << c.name;
    EXPECT_EQ(std::equal(data.begin(), data.end(), room.begin()), c.intoRoom) << c.name;
    EXPECT_EQ(decoder.frameBlockOwned, !c.intoRoom) << c.name;
    releaseZstdDecoder(&decoder);
  }
  // Two frames in a row: only the first goes into the room, the second into
  // a block of its own, and the room keeps the first's bytes.
  Bytes room(plan.size, 0);
  ZstdDecoder decoder;
  ASSERT_TRUE(initZstdDecoder(&decoder, UINT32_MAX));
  decoder.frameRoom = room.data();
  decoder.frameRoomSize = uint32_t(room.size());
  const Bytes other = sampleData(300000, 14);
  const Outcome run = drive(&decoder, {concat(frame, encode(other))}, fixedWindows(65536));
  EXPECT_EQ(run.last, Done);
  EXPECT_TRUE(run.output == concat(data, other));
  EXPECT_EQ(decoder.framesEnded, 2u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), room.begin()));
  EXPECT_TRUE(decoder.frameBlockOwned);
  releaseZstdDecoder(&decoder);
}

TEST(ZstdDecoder, LeavesAnythingInLaterWindowsUnread) {
  const Bytes data = sampleData(3000);
  const Bytes frame = encode(data);
  const Bytes garbage = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  const Outcome run = decode({frame, encode(data), garbage}, fixedWindows(65536));
  EXPECT_EQ(run.last, Done);
  EXPECT_EQ(run.output, data);
  EXPECT_TRUE(run.frameEnded);
  EXPECT_EQ(run.unread, frame.size() + garbage.size()) << "the second frame and the garbage stay unread";
  // The frame, decoded whole, is lent at once; after it the stage asks once,
  // reads nothing of the answer, and ends.
  EXPECT_EQ(run.yielded, (std::vector<StageStatus>{NeedInput, OutputFull, NeedInput, Done}));
}

TEST(ZstdDecoder, TruncatedFrameEndsQuietlyWithWhatWasDecoded) {
  const Bytes data = sampleData(300000, 7);
  const Bytes frame = encode(data);
  // Each cut is the payload's length; the complete blocks before the cut are
  // decoded, nothing after it.
  struct Case {
    size_t cut, minimumOutput;
  };
  const Case cases[] = {{1, 0}, {4, 0}, {6, 0}, {frame.size() / 2, 1}, {frame.size() - 1, 2 * ZSTD_BLOCKSIZE_MAX}};
  for (Case c : cases) {
    const Bytes cutFrame(frame.begin(), frame.begin() + c.cut);
    for (size_t window : {size_t(1), size_t(65536)}) {
      for (const DecodeMode& mode : decodeModes) {
        const Outcome run = decode(cutWindows(cutFrame, fixedWindows(window)), fixedWindows(65536), mode.wholeFrameLimit);
        EXPECT_EQ(run.last, Done) << mode.name << ", cut " << c.cut;
        EXPECT_FALSE(run.frameEnded) << mode.name << ", cut " << c.cut;
        EXPECT_LE(run.output.size(), data.size()) << mode.name << ", cut " << c.cut;
        EXPECT_GE(run.output.size(), c.minimumOutput) << mode.name << ", cut " << c.cut;
        EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), data.begin())) << mode.name << ", cut " << c.cut;
      }
    }
  }
}

TEST(ZstdDecoder, EmptyPayloadAsksOnceAndFinishesEmpty) {
  const Outcome run = decode({}, fixedWindows(65536));
  EXPECT_EQ(run.yielded, (std::vector<StageStatus>{NeedInput, Done}));
  EXPECT_TRUE(run.output.empty());
}

TEST(ZstdDecoder, DamagedPayloadFailsTheStageForGood) {
  // A frame whose checksum does not match its content.
  ZSTD_CCtx* checksummer = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(checksummer, ZSTD_c_checksumFlag, 1);
  const Bytes data = sampleData(2000);
  Bytes badChecksum(ZSTD_compressBound(data.size()));
  badChecksum.resize(ZSTD_compress2(checksummer, badChecksum.data(), badChecksum.size(), data.data(), data.size()));
  ZSTD_freeCCtx(checksummer);
  badChecksum.back() ^= 0xFF;

  const std::string text = "this is a plain text file, not a zstd frame";
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"not zstd", Bytes(text.begin(), text.end())},
      {"frame followed by garbage in its window", concat(encode(data), Bytes(text.begin(), text.end()))},
      {"checksum mismatch", badChecksum},
  };
  for (const Case& c : cases) {
    for (const DecodeMode& mode : decodeModes) {
      ZstdDecoder decoder;
      ASSERT_TRUE(initZstdDecoder(&decoder, mode.wholeFrameLimit));
      const Outcome run = drive(&decoder, {c.payload}, fixedWindows(65536));
      EXPECT_EQ(run.last, Failed) << mode.name << ", " << c.name;
      EXPECT_EQ(resume(&decoder), Failed) << mode.name << ", " << c.name;
      EXPECT_FALSE(decoder.memoryFailed) << mode.name << ", " << c.name;
      releaseZstdDecoder(&decoder);
    }
  }
}

TEST(ZstdDecoder, AcceptsFrameWindowsUpTo2To31Only) {
  struct Case {
    uint8_t descriptor;
    const char* window;
    StageStatus status;
  };
  // 0xA8 and 0xA9 are neighbouring descriptors, so the limit is tested at the last window accepted
  // and the very next one the format can express.
  const Case cases[] = {
      {0x90, "2^28, above zstd's default limit", Done},
      {0xA8, "2^31", Done},
      {0xA9, "2^31 + 2^28", Failed},
      {0xB0, "2^32", Failed},
  };
  // One byte per window: zstd decodes a frame that lies wholly in its input
  // in one pass, which needs no window and so skips the limit.
  for (const Case& c : cases) {
    const Outcome run = decode(cutWindows(frameWithWindowDescriptor(c.descriptor), fixedWindows(1)), fixedWindows(16));
    EXPECT_EQ(run.last, c.status) << c.window;
    if (c.status == Done) {
      EXPECT_EQ(run.output, Bytes{'x'}) << c.window;
    }
  }
}

// ---- Both stages in a pipe ------------------------------------------------------

using RoundTrip = Pipe<ZstdEncoder, ZstdDecoder>;

TEST(ZstdPipe, EncoderIntoDecoderGivesBackTheInput) {
  struct Case {
    size_t size, inputWindow, outputWindow;
  };
  const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {70000, 1, 1}, {70000, 4096, 13}, {300000, 65536, 65536}, {300000, 1 << 20, 1 << 20}};
  for (Case c : cases) {
    const Bytes data = sampleData(c.size);
    auto pipe = std::make_unique<RoundTrip>();
    initPipe(pipe.get());
    ASSERT_TRUE(initZstdEncoder(&pipe->first, 1, windowLogFor(uint32_t(c.size))));
    ASSERT_TRUE(initZstdDecoder(&pipe->second, UINT32_MAX));
    const Outcome run = drive(pipe.get(), cutWindows(data, fixedWindows(c.inputWindow)), fixedWindows(c.outputWindow));
    EXPECT_EQ(run.last, Done) << "size " << c.size;
    EXPECT_EQ(run.output, data) << "size " << c.size;
    ZSTD_freeCCtx(pipe->first.compressionContext);
    ZSTD_freeDCtx(pipe->second.decompressionContext);
  }
}

}  // namespace
