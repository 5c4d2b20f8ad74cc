// TableEncoder and TableDecoder driven by a test parent: block format, window
// boundaries, two passes in series, and damaged streams.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "filters/little_endian.h"
#include "filters/table/table_stage.h"
#include "pipeline/page_aligned.h"
#include "pipeline/pipe.h"
#include "tests/harness.h"
#include "tests/table_detection.h"
#ifdef __linux__
#include "tests/resident.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using EncoderPair = Pipe<TableEncoder, TableEncoder>;
using DecoderPair = Pipe<TableDecoder, TableDecoder>;

// Stages own heap buffers from their initialisers; these handles give them back.
struct ReleaseStage {
  // The comma operator makes one statement of two steps whose order matters: the release reads the
  // stage to find its buffers, so it must run before delete ends the stage.
  void operator()(TableEncoder* stage) const { releaseTableEncoder(stage), delete stage; }
  void operator()(TableDecoder* stage) const { releaseTableDecoder(stage), delete stage; }
  // Both stages are members of the pipe and own buffers of their own, so each is released while
  // the pipe that contains them still exists.
  void operator()(EncoderPair* pipe) const {
    releaseTableEncoder(&pipe->first), releaseTableEncoder(&pipe->second), delete pipe;
  }
  void operator()(DecoderPair* pipe) const {
    releaseTableDecoder(&pipe->first), releaseTableDecoder(&pipe->second), delete pipe;
  }
};
// One deleter serves four types: overload resolution on the pointer picks the matching release. A
// new stage type needs an overload in ReleaseStage before it can be held this way.
template <class S>
using Owned = std::unique_ptr<S, ReleaseStage>;

// A failed initialiser is recorded by EXPECT_TRUE but does not stop the helper, which still
// returns the stage. ASSERT_TRUE could not be used here, since it returns void.
Owned<TableEncoder> encoder(uint32_t blockSize) {
  Owned<TableEncoder> stage(new TableEncoder());
  EXPECT_TRUE(initTableEncoder(stage.get(), blockSize));
  return stage;
}

// The original's size, as the packed file's header gives it: no block is longer.
constexpr uint32_t originalSize = 1 << 20;

// size is the longest block this decoder accepts. Tests that pass no size get 1 MiB, so a test
// whose block is longer has to pass its own.
Owned<TableDecoder> decoder(uint32_t size = originalSize) {
  Owned<TableDecoder> stage(new TableDecoder());
  EXPECT_TRUE(initTableDecoder(stage.get(), size));
  return stage;
}

// Both passes get the same blockSize, although the second reads the longer output of the first and
// so cuts it into more blocks: a one-byte file with blockSize 1 gives 9 bytes after the first pass
// and nine blocks in the second.
Owned<EncoderPair> encoderPair(uint32_t blockSize) {
  Owned<EncoderPair> pipe(new EncoderPair());
  initPipe(pipe.get());
  EXPECT_TRUE(initTableEncoder(&pipe->first, blockSize));
  EXPECT_TRUE(initTableEncoder(&pipe->second, blockSize));
  return pipe;
}

Owned<DecoderPair> decoderPair(uint32_t size) {
  Owned<DecoderPair> pipe(new DecoderPair());
  initPipe(pipe.get());
  EXPECT_TRUE(initTableDecoder(&pipe->first, size));
  EXPECT_TRUE(initTableDecoder(&pipe->second, size));
  return pipe;
}

Bytes encode(const Bytes& input, uint32_t blockSize, WindowSizes in = fixedWindows(65536),
             WindowSizes out = fixedWindows(65536)) {
  // The temporary handle lives until the end of this full expression, so the stage outlasts the
  // run and is released right after it.
  StageRun o = runStage(encoder(blockSize).get(), input, in, out);
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.breaches, 0) << "waited on a window that was not used up or full";
  return o.output;
}

// Leaves the final status to the caller, because tests of damaged streams expect Failed where
// others expect Done.
StageRun decode(const Bytes& stream, WindowSizes in = fixedWindows(65536), WindowSizes out = fixedWindows(65536)) {
  StageRun o = runStage(decoder().get(), stream, in, out);
  EXPECT_EQ(o.breaches, 0) << "waited on a window that was not used up or full";
  return o;
}

void putU32(Bytes& out, uint32_t v) {
  // The resize comes first because it may move the storage; data() is then read afresh, and the
  // value goes into the last four bytes.
  out.resize(out.size() + 4);
  storeLittleEndian32(out.data() + out.size() - 4, v);
}

/// One table block from its parts.
Bytes tableBlock(const Bytes& block, const std::vector<TableDescriptor>& tables) {
  // The layout is block length, block bytes, L, then the three side streams. With n tables the
  // result is 8 + block.size() + 12 * n bytes.
  Bytes out;
  putU32(out, uint32_t(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  // L is the byte length of one side stream, not of the three together: one table gives L = 4,
  // followed by 12 bytes.
  putU32(out, uint32_t(4 * tables.size()));
  // Descriptors are stored by field, not one after another: the offsets of the tables, then their
  // masks, then their counts. Merging the loops would change the format.
  for (const TableDescriptor& t : tables) putU32(out, t.offset);
  for (const TableDescriptor& t : tables) putU32(out, t.columnMask);
  for (const TableDescriptor& t : tables) putU32(out, t.count);
  return out;
}

/// Several tables of different strides between stretches of noise.
Bytes tablesAndNoise(uint32_t seed, std::initializer_list<uint32_t> strides) {
  std::mt19937 rng(seed);
  Bytes out;
  for (uint32_t k : strides) {
    for (int i = 0; i < 300; ++i) out.push_back(uint8_t(rng()));
    // The field climbs by 1 to 9 for 140 records and falls by 40 for the next 10, so each table
    // turns several times in its 600 records. A stride k adds 300 + 600 * k bytes to the output,
    // so {4} gives 2700.
    int32_t field = 3000 + int32_t(rng() % 1000);
    for (int r = 0; r < 600; ++r) {
      field += r % 150 < 140 ? 1 + int32_t(rng() % 9) : -40;
      for (uint32_t c = 0; c < k; ++c) {
        uint8_t byte = c == 0 ? uint8_t(field) : c == 1 ? uint8_t(field >> 8) : c % 2 ? 0x42 : uint8_t(rng());
        // A single column cannot hold the two-byte field, so stride 1 gets a slow counter instead:
        // each value appears twice, and it wraps to 0 at record 512.
        if (k == 1) byte = uint8_t(r / 2);
        out.push_back(byte);
      }
    }
  }
  return out;
}

/// detectTables' own result for one block, as a table block.
Bytes expectedTableBlock(Bytes block) {
  TableSideStreams streams;
  createSideStreams(streams);
  // Detection rewrites the bytes in place, which is why block is taken by value: the caller's copy
  // stays as it was, and the transformed bytes go into the result below.
  detectOnce(block.data(), int32_t(block.size()), streams);
  Bytes out;
  putU32(out, uint32_t(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  // Each table has one four-byte mask, so the size of the mask stream is L itself.
  putU32(out, size(streams.masks));
  for (const GrowBuffer* b : {&streams.offsets, &streams.masks, &streams.counts})
    out.insert(out.end(), b->storage, b->storage + size(*b));
  releaseSideStreams(streams);
  return out;
}

// ---- Encoder ---------------------------------------------------------------

TEST(TableEncoder, EmptyFileEndsAtOnceWithoutReading) {
  // A block size of 0 stands for an empty file: the stage must finish without asking for input,
  // even though three bytes are on offer.
  const StageRun o = runStage(encoder(0).get(), {1, 2, 3}, fixedWindows(3), fixedWindows(100));
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.needInputs, 0);
  EXPECT_TRUE(o.output.empty());
}

// Here the block size promises bytes but none come. The encoder has to ask once to learn that, and
// must then end without writing an empty block.
TEST(TableEncoder, NoInputAsksOnceThenEnds) {
  const StageRun o = runStage(encoder(1000).get(), {}, fixedWindows(3), fixedWindows(100));
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.needInputs, 1);
  EXPECT_TRUE(o.output.empty());
}

TEST(TableEncoder, ShortBlocksTravelUnchanged) {
  for (uint32_t m : {1u, 2u, 17u, 61u, 62u}) {
    const Bytes input = tablesAndNoise(m, {4});
    // The input opens with 300 bytes of noise, so this prefix holds no table. With a block size of
    // 62 the last case closes its block by filling it, the shorter ones by the end of input.
    const Bytes block(input.begin(), input.begin() + m);
    EXPECT_EQ(encode(block, 62), tableBlock(block, {})) << m;
  }
}

TEST(TableEncoder, LongInputIsCutIntoBlocksOfTheirOwn) {
  const Bytes input = tablesAndNoise(3, {4, 12, 2, 7});
  const uint32_t blockSize = 5000;
  Bytes expected;
  // Detection runs afresh on each slice, so a table that crosses a cut is found in parts or not at
  // all. The 16200 input bytes give blocks of 5000, 5000, 5000 and 1200.
  for (size_t at = 0; at < input.size(); at += blockSize) {
    const Bytes block(input.begin() + at, input.begin() + std::min(input.size(), at + blockSize));
    const Bytes part = expectedTableBlock(block);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  const Bytes stream = encode(input, blockSize);
  EXPECT_EQ(stream, expected);
  // Framing costs 8 bytes a block, here 32 for four blocks. A stream longer than 16232 bytes must
  // therefore carry descriptors.
  EXPECT_GT(stream.size(), input.size() + 8 * ((input.size() + blockSize - 1) / blockSize))
      << "no table was found, so the test shows nothing about the side streams";
}

TEST(TableEncoder, OneByteFileThroughTwoPasses) {
  const Bytes first = encode({0x5A}, 1);
  // Four bytes of length, the byte itself and four bytes of L = 0 make 9.
  EXPECT_EQ(first, (Bytes{1, 0, 0, 0, 0x5A, 0, 0, 0, 0}));
  Bytes second;
  // With a block size of 1 the second pass wraps each of those 9 bytes in a block of its own, 9
  // bytes long, hence the 81 below.
  for (uint8_t byte : first) {
    const Bytes part = tableBlock({byte}, {});
    second.insert(second.end(), part.begin(), part.end());
  }
  ASSERT_EQ(second.size(), 81u);
  EXPECT_EQ(encode(first, 1), second);
  // The same two passes as one pipe, fed a byte at a time, must give what the two separate runs
  // gave.
  const StageRun piped = runStage(encoderPair(1).get(), {0x5A}, fixedWindows(1), fixedWindows(65536));
  EXPECT_EQ(piped.last, Done);
  EXPECT_EQ(piped.output, second);
}

// ---- Decoder ---------------------------------------------------------------

TEST(TableDecoder, EmptyInputAsksOnceThenEnds) {
  const StageRun o = decode({});
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.needInputs, 1);
  EXPECT_TRUE(o.output.empty());
}

TEST(TableDecoder, BlockOf256BytesWithOneStride8Table) {
  const Bytes original = randomBytes(256, 5);
  Bytes transformed = original;
  GrowBuffer scratch;
  createGrowBuffer(scratch);
  // The table starts at byte 16 and has 16 records of 8 bytes, so it covers bytes 16 to 143. The
  // highest set bit of the mask gives the stride: 256 is 1 << 8, with no lower bit set for this
  // data.
  ASSERT_EQ(transformTable(transformed.data() + 16, 8, 16, scratch), 256u);
  freePageAligned(scratch.storage);

  Bytes stream = {0x00, 0x01, 0x00, 0x00};
  stream.insert(stream.end(), transformed.begin(), transformed.end());
  // Written out by hand as little-endian words: L = 4, offset 16, mask 256, count 16. Comparing
  // with tableBlock below checks that helper against literal bytes too.
  for (uint8_t b : {0x04, 0, 0, 0, 0x10, 0, 0, 0, 0x00, 0x01, 0, 0, 0x10, 0, 0, 0}) stream.push_back(b);
  ASSERT_EQ(stream.size(), 276u);
  EXPECT_EQ(stream, tableBlock(transformed, {{16, 256, 16}}));
  const StageRun o = decode(stream);
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.output, original);
}

TEST(TableDecoder, DescriptorsWithMaskZeroOrOneOnlyMoveThePosition) {
  // Two records of stride 2 at 4: the mask-0 and mask-1 entries before it
  // only move the position on, by 1 and 3.
  const Bytes block = {0, 1, 2, 3, 4, 5, 1, 1, 8, 9};
  // Mask 4 means stride 2. The second record, 1 1, holds differences from the first, 4 5, so it
  // comes back as 5 6; the bytes around the table stay.
  const Bytes original = {0, 1, 2, 3, 4, 5, 5, 6, 8, 9};
  for (uint32_t mask : {0u, 1u}) {
    // The two entries carry masks 0 and 1 in one round and 1 and 0 in the other. The first has a
    // count of 7, which must not move the position: it goes to 1, then 4, where the real table
    // starts.
    const StageRun o = decode(tableBlock(block, {{1, mask, 7}, {3, mask ^ 1, 0}, {0, 4, 2}}));
    EXPECT_EQ(o.last, Done);
    EXPECT_EQ(o.output, original) << mask;
  }
}

TEST(TableDecoder, StreamCutAfterACompleteBlockDecodesTheBlocksBefore) {
  const Bytes a = {1, 2, 3}, b = {4, 5};
  Bytes stream = tableBlock(a, {});
  const Bytes second = tableBlock(b, {});
  stream.insert(stream.end(), second.begin(), second.end());
  const Bytes nextLength = {7, 0, 0};
  const Bytes allOnes = {0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    Bytes tail;      ///< what follows the two blocks
    bool strayTail;  ///< whether the stage must note that the stream did not end at a block boundary
  };
  // The tails are nothing, one byte, three of the four bytes of a length field, and four bytes of
  // 0xFF. Each must end in Done with both blocks written; what differs is strayTail.
  const Case cases[] = {{{}, false}, {{7}, true}, {nextLength, true}, {allOnes, true}};
  for (const Case& c : cases) {
    Bytes partial = stream;
    partial.insert(partial.end(), c.tail.begin(), c.tail.end());
    // The stage is held in a variable, not passed as a temporary, because strayTail is read after
    // the run.
    Owned<TableDecoder> stage = decoder();
    const StageRun o = runStage(stage.get(), partial, fixedWindows(65536), fixedWindows(65536));
    EXPECT_EQ(o.breaches, 0) << "waited on a window that was not used up or full";
    EXPECT_EQ(o.last, Done) << c.tail.size();
    EXPECT_EQ(o.output, (Bytes{1, 2, 3, 4, 5})) << c.tail.size();
    EXPECT_EQ(stage->strayTail, c.strayTail) << c.tail.size();
  }
}

// ---- Damaged streams -------------------------------------------------------

struct DamageCase {
  const char* name;
  Bytes stream;
};

std::vector<DamageCase> damageCases() {
  const Bytes block = {9, 8, 7, 6, 5, 4, 3, 2};
  // The table is three records of stride 2 from byte 2, ending exactly at the block's end, 8. The
  // stream has 28 bytes: length at 0, block at 4, L at 12, offset at 16, mask at 20 and count at
  // 24. The cuts below are chosen by these positions.
  const Bytes good = tableBlock(block, {{2, 4, 3}});
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  auto withL = [&](uint32_t L) {
    Bytes s;
    putU32(s, 8);
    s.insert(s.end(), block.begin(), block.end());
    putU32(s, L);
    // The side streams are filled with zeros to their full 3 * L bytes, so that the run fails
    // because of L itself and not because the stream is short.
    s.resize(s.size() + 3 * L);
    return s;
  };
  Bytes hugeBlock;
  putU32(hugeBlock, 0x7FFFFFFF);
  hugeBlock.insert(hugeBlock.end(), 100, 0);
  Bytes tooLong;
  putU32(tooLong, 0x80000000);
  tooLong.insert(tooLong.end(), 100, 0);
  // Examples on the 8-byte block: tablePastBlock ends at 2 + 4 * 2 = 10; startPastBlock begins at
  // 9 and must fail even with mask and count 0; 0x80000000 would mean stride 31; 0xFFFFFFFE is -2
  // when read as signed; and 30 * 0x10000000 is 0x1E0000000, which does not fit in 32 bits and
  // would turn negative if cut to a signed 32-bit value.
  return {
      {"cutInsideBlockBytes", cut(7)},
      {"cutBeforeStreamLength", cut(12)},
      {"cutInsideStreamLength", cut(14)},
      {"cutInsideOffsets", cut(18)},
      {"cutInsideMasks", cut(22)},
      {"cutInsideCounts", cut(27)},
      {"hugeBlockCut", hugeBlock},
      {"blockLengthAbove31Bits", tooLong},
      {"streamLengthNotMultipleOf4", withL(6)},
      {"negativeOffset", tableBlock(block, {{2, 4, 1}, {0xFFFFFFFE, 4, 1}})},
      {"tablePastBlock", tableBlock(block, {{2, 4, 4}})},
      {"startPastBlock", tableBlock(block, {{9, 0, 0}})},
      {"strideAbove30", tableBlock(block, {{0, 0x80000000, 0}})},
      {"countTimesStrideOverflows", tableBlock(block, {{0, 0x40000001, 0x10000000}})},
      {"damageInSecondBlock", [&] {
         Bytes s = good;
         // One record of stride 2 at byte 7 would end at 9, one past the block.
         const Bytes bad = tableBlock(block, {{7, 4, 1}});
         s.insert(s.end(), bad.begin(), bad.end());
         return s;
       }()},
  };
}

class Damaged : public testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, FailsWithoutOverreaching) {
  // A window of 1 splits each field, 5 lets the window edges drift across the four-byte fields,
  // and 65536 hands over the stream whole.
  for (uint32_t window : {1u, 5u, 65536u}) {
    auto stage = decoder();
    const StageRun o = runStage(stage.get(), GetParam().stream, fixedWindows(window), fixedWindows(window));
    EXPECT_EQ(o.last, Failed) << window;
    // Buffers grow with the bytes that arrived, not with the lengths read.
    EXPECT_LE(stage->state.blockBuffer.storageEnd - stage->state.blockBuffer.storage,
              std::max<ptrdiff_t>(65536, 2 * GetParam().stream.size()));
    EXPECT_EQ(resume(stage.get()), Failed) << "a failed decoder stays failed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Damaged, testing::ValuesIn(damageCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TableDecoder, BlockLongerThanTheOriginalOrWithMoreTablesThanBytesFails) {
  // The header's size bounds every block, so a damaged length cannot make
  // the decoder buffer more than the header promises.
  const Bytes block = tablesAndNoise(3, {4});
  const Bytes stream = encode(block, uint32_t(block.size()));
  // The bound is inclusive: a block exactly as long as the size given is decoded, while a size one
  // smaller, or 0, must fail.
  EXPECT_EQ(runStage(decoder(uint32_t(block.size())).get(), stream, fixedWindows(1000), fixedWindows(1000)).output, block);
  for (uint32_t size : {uint32_t(block.size() - 1), 0u})
    EXPECT_EQ(runStage(decoder(size).get(), stream, fixedWindows(1000), fixedWindows(1000)).last, Failed) << size;
  // The 24 zero bytes are the three side streams of 8 bytes. Two descriptors of offset 0 and mask
  // 0 would do nothing to the block, so what must make this fail is their number against the
  // block's single byte.
  Bytes crowded;
  putU32(crowded, 1);
  crowded.push_back(0);
  putU32(crowded, 8);  // two descriptors for a block of one byte
  crowded.resize(crowded.size() + 24);
  EXPECT_EQ(decode(crowded).last, Failed);
}

TEST(TableDecoder, GoodPartOfDamagedStreamIsWrittenBeforeFailing) {
  const Bytes block = {9, 8, 7, 6, 5, 4, 3, 2};
  Bytes stream = tableBlock(block, {});
  const Bytes bad = tableBlock(block, {{7, 4, 1}});
  stream.insert(stream.end(), bad.begin(), bad.end());
  const StageRun o = decode(stream);
  EXPECT_EQ(o.last, Failed);
  EXPECT_EQ(o.output, block);
}

#ifdef __linux__
/// A block of tables and three large pages of noise, larger than one large page
/// whatever the tables take.
Bytes wholeFileBlock() {
  // The tables and their noise take 10200 bytes, so the block is three large pages and a small
  // rest. The tests below count on both parts.
  Bytes block = tablesAndNoise(21, {4, 12});
  const Bytes noise = randomBytes(3 * largePageSize, 22);
  block.insert(block.end(), noise.begin(), noise.end());
  return block;
}
#endif

TEST(TableDecoder, GivesACopiedWholeFileBlockBackALargePageAtATimeAsItLeaves) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux gives large blocks back";
#else
  const Bytes block = wholeFileBlock();
  Bytes stream = encode(block, uint32_t(block.size()));
  auto stage = decoder(uint32_t(block.size()));
  const uint8_t* storage = nullptr;
  bool lookedWhileWriting = false;
  Bytes output;
  Bytes window(65536);
  Port& in = inputPort(stage.get());
  Port& out = outputPort(stage.get());
  size_t given = 0;  // the stream comes in windows of 64 KiB, so the block is copied together
  setWindow(out, window.data(), uint32_t(window.size()));
  for (StageStatus s = resume(stage.get()); s != Done; s = resume(stage.get())) {
    ASSERT_NE(s, Failed);
    if (s == NeedInput) {
      const uint32_t n = uint32_t(std::min<size_t>(65536, stream.size() - given));
      // Once the stream is used up, the next request for input is answered with the end signal and
      // no new window; the decoder can reach Done only after that.
      if (n == 0) giveEndSignal(stage.get());
      if (n > 0) setWindow(in, stream.data() + given, n);
      given += n;
      continue;
    }
    output.insert(output.end(), out.begin, out.cursor);
    // Taken again at each full window, so the checks use the buffer's address as of the latest
    // stop, after any growth while the block was being gathered.
    storage = stage->state.blockBuffer.storage;
    // The bytes that have left are given back while those still to leave
    // are held.
    if (!lookedWhileWriting && output.size() >= 2 * largePageSize) {
      // With two large pages out, the first has left entirely and must be gone, while bytes from
      // the output position on are still waiting and must be held.
      EXPECT_FALSE(anyResident(storage, largePageSize));
      EXPECT_TRUE(anyResident(storage + output.size(), largePageSize));
      lookedWhileWriting = true;
    }
    setWindow(out, window.data(), uint32_t(window.size()));
  }
  // Done can come with a window that is not full, which the loop body never sees, so the last
  // bytes are collected here.
  output.insert(output.end(), out.begin, out.cursor);
  EXPECT_EQ(output, block);
  EXPECT_TRUE(lookedWhileWriting);
  EXPECT_FALSE(anyResident(storage, block.size())) << "the block's end goes with its last bytes";
#endif
}

TEST(TableDecoder, RestoresBlocksWhereTheyLieAndLendsThemAsOneStream) {
  // Blocks of 5000 bytes: the decoder must move each block's bytes up to
  // the last one's, over the side streams and length fields between.
  const Bytes input = tablesAndNoise(31, {4, 12, 2});
  Bytes stream = encode(input, 5000);
  // The 11700 bytes make three blocks with 8 bytes of framing each. A longer stream proves that
  // side streams lie between the blocks, which the decoder then has to close up.
  ASSERT_GT(stream.size(), input.size() + 3 * 8);
  for (const bool inStretches : {false, true}) {
    auto stage = decoder();
    stage->lendsInStretches = inStretches;
    // Restoring in place overwrites the input window, so each round needs a fresh copy of the
    // stream.
    Bytes given = stream;  // the stage's to rewrite
    // Far too small for the output: the input can come back in a single step only if the decoder
    // points the port at its own input window instead of copying.
    Bytes window(16);
    setWindow(inputPort(stage.get()), given.data(), uint32_t(given.size()));
    setWindow(outputPort(stage.get()), window.data(), uint32_t(window.size()));
    ASSERT_EQ(resume(stage.get()), OutputFull);
    const Port& out = outputPort(stage.get());
    EXPECT_EQ(out.begin, given.data() + 4) << "lent where the first block's bytes lay";
    EXPECT_EQ(out.cursor, out.end);
    EXPECT_EQ(Bytes(out.begin, out.cursor), input) << "in stretches " << inStretches;
    // No end signal was given, so after the lent bytes are taken the decoder asks for more instead
    // of finishing.
    EXPECT_EQ(resume(stage.get()), NeedInput);
  }
}

TEST(TableDecoder, LendsAWholeFileBlockInLargePagesAndGivesEachBackOnceRead) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux gives large blocks back";
#else
  const Bytes block = wholeFileBlock();
  const Bytes stream = encode(block, uint32_t(block.size()));
  // The alignment makes the arithmetic below hold: the block starts 4 bytes into a large page,
  // behind its length field.
  uint8_t* given = allocatePageAligned(stream.size());  // starts on a large page
  ASSERT_NE(given, nullptr);
  std::memcpy(given, stream.data(), stream.size());
  auto stage = decoder(uint32_t(block.size()));
  stage->lendsInStretches = true;
  Bytes window(16);
  Bytes output;
  Port& out = outputPort(stage.get());
  setWindow(inputPort(stage.get()), given, uint32_t(stream.size()));
  setWindow(out, window.data(), uint32_t(window.size()));
  StageStatus s;
  int stretches = 0;
  while ((s = resume(stage.get())) == OutputFull) {
    ++stretches;
    const uintptr_t end = reinterpret_cast<uintptr_t>(out.cursor);
    EXPECT_LE(windowLength(out.begin, out.cursor), largePageSize);
    // A stretch may stop short of a large page's end in one case, at the end of the block.
    // Otherwise the page just read could not be given back whole.
    EXPECT_TRUE(end % largePageSize == 0 || out.cursor == given + 4 + block.size()) << "stretches end on large pages";
    output.insert(output.end(), out.begin, out.cursor);
    // The port still points at the lent stretch, so the test sets its own window again before it
    // resumes, which also tells the stage that the stretch was read.
    setWindow(out, window.data(), uint32_t(window.size()));
  }
  EXPECT_EQ(s, NeedInput);
  EXPECT_EQ(output, block);
  // The first stretch is 4 bytes short of a large page, two full ones follow, and the last holds
  // the 10204 bytes left: 3 + 1 stretches.
  EXPECT_EQ(stretches, int(block.size() / largePageSize) + 1);
  // Checks the second and third large pages, which hold nothing but block bytes. The first also
  // holds the length field, and the last is only partly filled by the block.
  EXPECT_FALSE(anyResident(given + largePageSize, 2 * largePageSize)) << "the whole large pages read are given back";
  freePageAligned(given);
#endif
}

// ---- Round trips -----------------------------------------------------------

struct WindowCase {
  uint32_t in, out;
};

class Windows : public testing::TestWithParam<WindowCase> {};

TEST_P(Windows, EveryWindowSizeGivesTheOneShotStream) {
  const Bytes input = tablesAndNoise(11, {2, 5, 1});
  const uint32_t blockSize = 2000;
  // The reference run uses windows of 65536, larger than the whole stream. The 5700 input bytes
  // make blocks of 2000, 2000 and 1700, so the small windows also cross block boundaries.
  const Bytes oneShot = encode(input, blockSize);
  const WindowCase w = GetParam();
  EXPECT_EQ(encode(input, blockSize, fixedWindows(w.in), fixedWindows(w.out)), oneShot);
  const StageRun o = decode(oneShot, fixedWindows(w.in), fixedWindows(w.out));
  EXPECT_EQ(o.last, Done);
  EXPECT_EQ(o.output, input);
}

std::vector<WindowCase> windowCases() {
  std::vector<WindowCase> cases;
  for (uint32_t n = 1; n <= 9; ++n) cases.push_back({n, n});
  // One side is narrow while the other is wide, so the stage stalls on input alone or on output
  // alone. 2001 is one more than the block size of the test above, so a window ends just past a
  // block's bytes.
  for (uint32_t n : {1u, 3u, 4u, 8u, 12u, 2001u}) cases.push_back({n, 65536}), cases.push_back({65536, n});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Windows, testing::ValuesIn(windowCases()),
                         [](const auto& p) {
                           return "in" + std::to_string(p.param.in) + "_out" + std::to_string(p.param.out);
                         });

TEST(TableStages, SeededRandomWindowsGiveTheOneShotStream) {
  const Bytes input = tablesAndNoise(12, {3, 4, 30, 8});
  const Bytes oneShot = encode(input, uint32_t(input.size()));
  for (uint32_t seed = 0; seed < 8; ++seed) {
    // The seeds are kept 50 apart, so the input and output windows of a run, and those of the
    // encoder and decoder, come from different sequences and do not stall in step.
    EXPECT_EQ(encode(input, uint32_t(input.size()), seededWindows(seed, 300), seededWindows(seed + 50, 300)), oneShot);
    const StageRun o = decode(oneShot, seededWindows(seed + 100, 300), seededWindows(seed + 150, 300));
    EXPECT_EQ(o.output, input);
  }
}

/// Two encoder passes in series and back through two decoders, each bounded
/// by the input's size as the packed file's header would bound them.
void expectTwoPassRoundTrip(const Bytes& input, WindowSizes in, WindowSizes out) {
  // The same size bounds both decoders because both encoders cut at it. The first pass's output is
  // longer than the input, but the second pass splits it, so none of its blocks exceeds the size.
  const uint32_t blockSize = uint32_t(input.size());
  const StageRun packed = runStage(encoderPair(blockSize).get(), input, in, out);
  // ASSERT leaves this helper only; the calling test goes on with its next call.
  ASSERT_EQ(packed.last, Done);
  // The first pass alone, then the second on its output, match the pipe.
  EXPECT_EQ(packed.output, encode(encode(input, blockSize), blockSize));
  // The first decoder of the pair undoes the second encoder pass, and the second decoder undoes
  // the first.
  const StageRun unpacked = runStage(decoderPair(blockSize).get(), packed.output, in, out);
  EXPECT_EQ(unpacked.last, Done);
  EXPECT_EQ(unpacked.output, input);
}

class TwoPasses : public testing::TestWithParam<uint32_t> {};

TEST_P(TwoPasses, TableOfEveryStrideComesBack) {
  const uint32_t k = GetParam();
  // Two tables of the same stride with noise before each, so descriptors of more than one table go
  // through both passes.
  const Bytes input = tablesAndNoise(100 + k, {k, k});
  expectTwoPassRoundTrip(input, fixedWindows(65536), fixedWindows(65536));
  expectTwoPassRoundTrip(input, seededWindows(k, 100), seededWindows(k + 1, 100));
}

// testing::Range leaves out its end, hence the + 1 to include maxStride.
INSTANTIATE_TEST_SUITE_P(Table, TwoPasses, testing::Range(1u, maxStride + 1));

TEST(TableStages, RandomDataThroughTwoPasses) {
  // The sizes run from a single byte, where the second pass works on one-byte blocks, through 63,
  // one more than the longest block ShortBlocksTravelUnchanged tries, to a block longer than the
  // 65536-byte windows.
  for (size_t n : {1, 7, 8, 63, 100000}) {
    expectTwoPassRoundTrip(randomBytes(n, uint32_t(n)), fixedWindows(65536), fixedWindows(65536));
    expectTwoPassRoundTrip(randomBytes(n, uint32_t(n)), fixedWindows(1), fixedWindows(1));
  }
}

}  // namespace
