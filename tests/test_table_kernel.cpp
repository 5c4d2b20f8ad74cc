// detectTables, transformTable and restoreTables as plain buffer kernels.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "filters/little_endian.h"
#include "filters/table/table.h"
#include "pipeline/page_aligned.h"
#include "tests/table_detection.h"
#include "tests/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

/// The four buffers detectTables and restoreTables work with, released at the end.
struct Buffers : TableSideStreams {
  // Construction and destruction pair the side streams' creation with their release, so a helper
  // that owns a Buffers frees them on every way out.
  Buffers() { createSideStreams(*this); }
  ~Buffers() { releaseSideStreams(*this); }
};

// The index counts 4-byte entries, not bytes, and is taken from the start of the storage whatever
// pos says. There is no bounds check: callers keep i below size / 4.
uint32_t entry(const GrowBuffer& stream, uint32_t i) {
  return loadLittleEndian32(stream.storage + 4 * i);
}

struct Detected {
  Bytes block;                              ///< the block after detectTables
  std::vector<TableDescriptor> tables;      ///< what it reported
};

// The block comes by value and is rewritten in place, so the caller's bytes stay as the original
// to compare with. The result is built only after detection has run and so holds the rewritten
// bytes.
Detected detect(Bytes block) {
  Buffers b;
  detectOnce(block.data(), int32_t(block.size()), b);
  // The three streams run in parallel, one 4-byte entry per table in each. Equal sizes are what
  // make one index valid in all of them below.
  EXPECT_EQ(size(b.offsets), size(b.masks));
  EXPECT_EQ(size(b.counts), size(b.masks));
  Detected d{block, {}};
  for (uint32_t i = 0; i < size(b.masks) / 4; ++i)
    d.tables.push_back({entry(b.offsets, i), entry(b.masks, i), entry(b.counts, i)});
  return d;
}

// Lays the descriptors out as three parallel streams and then rewinds them for reading. The rewind
// comes after the last append, because an append that grows a buffer moves its storage.
void putDescriptors(Buffers& b, const std::vector<TableDescriptor>& tables) {
  for (const TableDescriptor& t : tables) {
    appendU32(b.offsets, t.offset);
    appendU32(b.masks, t.columnMask);
    appendU32(b.counts, t.count);
  }
  b.offsets.pos = b.offsets.storage;
  b.masks.pos = b.masks.storage;
  b.counts.pos = b.counts.storage;
}

/// restoreTables on a copy; the bool is its verdict.
std::pair<bool, Bytes> restore(Bytes block, const std::vector<TableDescriptor>& tables) {
  Buffers b;
  putDescriptors(b, tables);
  // The number of tables is passed by itself, since the rewound cursors no longer tell how much
  // was written.
  const bool ok = restoreTables(block.data(), uint32_t(block.size()), uint32_t(tables.size()), b);
  return {ok, block};
}

/// Records of stride k whose field in columns 0-1 climbs or falls in small
/// steps and turns now and then, with columns that change seldom, often or
/// at random: the kind of table detectTables is meant to find.
Bytes tableLike(std::mt19937& rng, uint32_t k, uint32_t records) {
  Bytes out;
  // The field starts between 6000 and 25999 and moves by 1 to 40 a record, plus 0 to 2 of noise,
  // so the differences between neighbours stay small.
  int32_t field = int32_t(rng() % 20000) + 6000;
  int32_t step = 1 + int32_t(rng() % 40);
  std::vector<uint8_t> seldom(k);
  for (auto& c : seldom) c = uint8_t(rng());
  for (uint32_t r = 0; r < records; ++r) {
    if (rng() % 200 == 0) step = -step;
    field += step + int32_t(rng() % 3);
    if (field > 30000 || field < 2000) step = -step;
    for (uint32_t c = 0; c < k; ++c) {
      uint8_t byte;
      // Columns 0 and 1 are the field's low and high byte. Columns 3, 6, 9 and so on are random;
      // 4, 7, 10 go up by one in about one record of 16; 2, 5, 8 climb by their own number each
      // record, modulo 256.
      if (c == 0) byte = uint8_t(field);
      else if (c == 1) byte = uint8_t(field >> 8);
      else if (c % 3 == 0) byte = uint8_t(rng());
      else if (c % 3 == 1) byte = seldom[c] += (rng() % 16 == 0);
      else byte = uint8_t(r * c);
      // A single column cannot hold the two-byte field, so stride 1 gets a slow climb instead,
      // each value standing twice: 0, 0, 1, 1, 2.
      if (k == 1) byte = uint8_t(r / 2);
      out.push_back(byte);
    }
  }
  return out;
}

// ---- GrowBuffer ------------------------------------------------------------

TEST(GrowBuffer, StartsWithPageAlignedInitialCapacity) {
  GrowBuffer b;
  createGrowBuffer(b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.storage) % 4096, 0u);
  EXPECT_EQ(b.storageEnd - b.storage, 65536);
  EXPECT_EQ(b.pos, b.storage);
  EXPECT_EQ(b.mark, b.storage);
  EXPECT_EQ(size(b), 0u);
  freePageAligned(b.storage);
}

TEST(GrowBuffer, AppendToFullBufferDoublesAndKeepsContents) {
  GrowBuffer b;
  createGrowBuffer(b);
  // 16384 appends of 4 bytes fill the 65536 bytes exactly, and the capacity must not have moved
  // yet: only the append that no longer fits grows it. The odd multiplier makes all the values
  // differ, so a word lost or misplaced in the move would show.
  for (uint32_t i = 0; i < 65536 / 4; ++i) appendU32(b, i * 2654435761u);
  EXPECT_EQ(b.storageEnd - b.storage, 65536);
  appendU32(b, 0x01020304);
  EXPECT_EQ(b.storageEnd - b.storage, 131072);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.storage) % 4096, 0u);
  EXPECT_EQ(size(b), 65540u);
  for (uint32_t i = 0; i < 65536 / 4; ++i) ASSERT_EQ(entry(b, i), i * 2654435761u);
  EXPECT_EQ(entry(b, 65536 / 4), 0x01020304u);
  // A reset empties the buffer but keeps the grown capacity.
  reset(b);
  EXPECT_EQ(size(b), 0u);
  EXPECT_EQ(b.storageEnd - b.storage, 131072);
  freePageAligned(b.storage);
}

TEST(GrowBuffer, ReserveBeyondDoubleTakesWhatIsNeeded) {
  GrowBuffer b;
  createGrowBuffer(b);
  b.pos += 1000;
  b.mark = b.storage + 3000;
  // The need counts from pos, not from mark: 1000 + 200000 = 201000, which is more than the
  // doubled 131072 and so is taken exactly. Both cursors must keep their distance from the start
  // of the new storage.
  reserve(b, 200000);
  EXPECT_EQ(b.storageEnd - b.storage, 201000);
  EXPECT_EQ(b.pos - b.storage, 1000);
  EXPECT_EQ(b.mark - b.storage, 3000);
  EXPECT_EQ(size(b), 3000u);  // the larger of pos and mark
  freePageAligned(b.storage);
}

/// Grows a buffer past an address-space limit far below the request.
void growPastTheHeap() {
  // The limit of 256 MiB holds for the whole process, so this may run only in the child process of
  // a death test. The 1 GiB asked for below cannot fit under it.
  const rlimit limit{256 << 20, 256 << 20};
  setrlimit(RLIMIT_AS, &limit);
  GrowBuffer b;
  createGrowBuffer(b);
  reserve(b, 1u << 30);
}

TEST(GrowBufferDeath, HeapExhaustionEndsWithStatusOne) {
  // The child must exit by itself with status 1; being killed by a signal would not pass. The
  // empty pattern accepts any error output.
  EXPECT_EXIT(growPastTheHeap(), testing::ExitedWithCode(1), "");
}

// ---- The single-table transform --------------------------------------------

struct TransformCase {
  const char* name;
  // k is the stride and n the number of records, so both byte lists hold k * n bytes.
  uint32_t k, n;
  Bytes original, transformed;
  uint32_t columnMask;
};

// The mask's top bit stands at the stride and the bits below it mark plain columns: 0x0C is stride
// 3 with column 2 plain. Plain columns come first, each whole; then the others record by record,
// the first as it is and the rest as little-endian differences with borrow. In stride3_mixed,
// 0x0205 - 0x0110 = 0x00F5 gives the bytes F5 00.
const TransformCase transformCases[] = {
    {"stride3_mixed", 3, 5,
     {0x10, 0x01, 0xAA, 0x05, 0x02, 0xAA, 0x20, 0x02, 0xAA, 0x30, 0x02, 0xAA, 0x31, 0x03, 0xAB},
     {0xAA, 0xAA, 0xAA, 0xAA, 0xAB, 0x10, 0x01, 0xF5, 0x00, 0x1B, 0x00, 0x10, 0x00, 0x01, 0x01},
     0x0C},
    {"stride2_allDelta", 2, 4,
     {0xFF, 0x00, 0x00, 0x01, 0x02, 0x01, 0x01, 0x01},
     {0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF},
     0x04},
    {"stride3_oneRecordAllPlain", 3, 1, {1, 2, 3}, {1, 2, 3}, 0x0F},
    {"stride4_oneRecordAllDelta", 4, 1, {1, 2, 3, 4}, {1, 2, 3, 4}, 0x10},
    // A plain middle column breaks the borrow: 0x00 - 0x01 borrows nothing from column 2.
    {"stride3_plainBreaksBorrow", 3, 2, {0x01, 7, 0x05, 0x00, 7, 0x06}, {7, 7, 0x01, 0x05, 0xFF, 0x01},
     0x0A},
};

class Transform : public testing::TestWithParam<TransformCase> {};

TEST_P(Transform, MatchesWorkedBytesBothWays) {
  const TransformCase& c = GetParam();
  Buffers b;
  Bytes table = c.original;
  EXPECT_EQ(transformTable(table.data(), c.k, c.n, b.scratch), c.columnMask);
  EXPECT_EQ(table, c.transformed);
  const auto [ok, restored] = restore(c.transformed, {{0, c.columnMask, c.n}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(restored, c.original);
}

INSTANTIATE_TEST_SUITE_P(Table, Transform, testing::ValuesIn(transformCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- detectTables ----------------------------------------------------------

struct UnchangedCase {
  const char* name;
  Bytes block;
};

/// Stride-2 records whose field climbs slowly (so that no alignment of the
/// bytes wraps) to the block end, turning back over the last records or not.
Bytes slowClimb(bool turns) {
  Bytes block;
  for (int r = 0; r < 4000; ++r) {
    // The turning climb peaks at 3990 / 32 = 124 and drops 8 a record to 52 at the last one. The
    // field thus stays within 0x2000 to 0x207C and its high byte never changes.
    const int climb = turns && r >= 3990 ? 3990 / 32 - 8 * (r - 3990) : r / 32;
    const uint16_t field = uint16_t(0x2000 + climb);
    block.insert(block.end(), {uint8_t(field), uint8_t(field >> 8)});
  }
  return block;
}

std::vector<UnchangedCase> unchangedCases() {
  std::mt19937 rng(7);
  std::vector<UnchangedCase> cases;
  for (size_t n : {1, 2, 31, 61, 62}) {
    // Even a perfect table is too short to be analysed in 62 bytes.
    Bytes block = tableLike(rng, 2, uint32_t(n + 1) / 2);
    // An odd size gets one byte too many from whole records: 31 asks for 16 records, 32 bytes, and
    // is cut here.
    block.resize(n);
    cases.push_back({"short", block});
  }
  cases.push_back({"repeatedByte", Bytes(100000, 0x41)});
  cases.push_back({"repeatedZero", Bytes(4096, 0)});
  Bytes period3;
  for (int i = 0; i < 30000; ++i) period3.push_back(uint8_t("abc"[i % 3]));
  cases.push_back({"period3", period3});
  // Nothing closes this run before the block ends, so it yields no table, although the same climb
  // does once it turns.
  cases.push_back({"runToBlockEnd", slowClimb(false)});
  return cases;
}

class Unchanged : public testing::TestWithParam<UnchangedCase> {};

TEST_P(Unchanged, ComesBackWithoutDescriptors) {
  const Detected d = detect(GetParam().block);
  EXPECT_TRUE(d.tables.empty());
  EXPECT_EQ(d.block, GetParam().block);
}

INSTANTIATE_TEST_SUITE_P(Table, Unchanged, testing::ValuesIn(unchangedCases()),
                         [](const auto& p) {
                           // Several cases are called "short", and test names must be unique, so
                           // the size is added: short_1, short_2.
                           return std::string(p.param.name) + "_" +
                                  std::to_string(p.param.block.size());
                         });

TEST(DetectTables, RunToBlockEndIsFoundOnceItTurns) {
  // Turning back closes the run, which becomes a table; the records of the
  // turn stay outside it and unchanged.
  const Bytes block = slowClimb(true);
  const Detected d = detect(block);
  ASSERT_EQ(d.tables.size(), 1u);
  // The stride is read back from the mask's top bit: 0x04 has bit width 3, hence stride 2.
  const uint32_t k = uint32_t(std::bit_width(d.tables[0].columnMask)) - 1;
  const uint32_t end = d.tables[0].offset + k * d.tables[0].count;
  EXPECT_LE(end, 3990u * 2);
  EXPECT_GT(d.tables[0].count, 1000u);
  EXPECT_TRUE(std::equal(block.begin() + end, block.end(), d.block.begin() + end));
  EXPECT_EQ(restore(d.block, d.tables).second, block);
}

/// Positions of the tables, checked against the block and each other.
void expectWellFormed(const Detected& d) {
  // Each offset counts from the end of the table before it, so the position is summed up. In 64
  // bits count * k cannot wrap and slip under the block size.
  uint64_t position = 0;
  for (const TableDescriptor& t : d.tables) {
    ASSERT_GE(t.columnMask, 2u);
    const uint32_t k = uint32_t(std::bit_width(t.columnMask)) - 1;
    ASSERT_LE(k, maxStride);
    ASSERT_GE(t.count, 1u);
    // At strides 2, 4 and 8 no column may be plain, so the mask is the stride bit alone: 0x04,
    // 0x10 or 0x100.
    if (k == 2 || k == 4 || k == 8) {
      EXPECT_EQ(t.columnMask, 1u << k);
    }
    position += t.offset + uint64_t(t.count) * k;
    ASSERT_LE(position, d.block.size());
  }
}

class EveryStride : public testing::TestWithParam<uint32_t> {};

TEST_P(EveryStride, TablesAreFoundAndRestored) {
  const uint32_t k = GetParam();
  std::mt19937 rng(k);
  Bytes block = randomBytes(rng, 1000);
  const Bytes table = tableLike(rng, k, 3000);
  block.insert(block.end(), table.begin(), table.end());
  // The random tail keeps the table's last run from reaching the block end, where an open run is
  // not reported.
  const Bytes tail = randomBytes(rng, 777);
  block.insert(block.end(), tail.begin(), tail.end());

  const Detected d = detect(block);
  expectWellFormed(d);
  bool strideFound = false;
  // Other strides may be reported as well; it is enough that k is among them.
  for (const TableDescriptor& t : d.tables) strideFound |= std::bit_width(t.columnMask) - 1 == k;
  EXPECT_TRUE(strideFound);
  EXPECT_NE(d.block, block);
  const auto [ok, restored] = restore(d.block, d.tables);
  EXPECT_TRUE(ok);
  EXPECT_EQ(restored, block);
}

// The upper end of Range is exclusive, so the + 1 brings maxStride itself in.
INSTANTIATE_TEST_SUITE_P(Table, EveryStride, testing::Range(1u, maxStride + 1));

// Whether random bytes contain tables is left open; what counts is that the descriptors fit the
// block and lead back to it.
TEST(DetectTables, RandomDataRestoresWhateverIsFound) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    const Bytes block = randomBytes(rng, 1 + rng() % 200000);
    const Detected d = detect(block);
    expectWellFormed(d);
    ASSERT_EQ(restore(d.block, d.tables).second, block);
  }
}

// ---- restoreTables on descriptors no encoder writes -------------------------

struct RestoreCase {
  const char* name;
  std::vector<TableDescriptor> tables;
  bool valid;
  Bytes expected;  ///< block after restoreTables when valid
};

// Each byte equals its position, so a byte changed or moved is easy to place.
const Bytes sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<RestoreCase> restoreCases() {
  Bytes afterDelta = sixteen;  // bytes 4..7 as two stride-2 records starting at 4
  // The first record, 4 and 5, stays; the second is taken as differences and becomes 6 + 4 = 10
  // and 7 + 5 = 12.
  afterDelta[6] = uint8_t(6 + 4);
  afterDelta[7] = uint8_t(7 + 5);
  // Masks 0 and 1 only move the position and their count is ignored: 3 + 1 and 4 + 0 both start
  // the table at 4. Position 16 is still valid for an empty table, 17 is not. Two cases would pass
  // in 32-bit sums: after a table ending at 10, offset 0xFFFFFFFF would wrap to 9, and 30 *
  // 0x80000000 would wrap to 0 and look empty.
  return {
      {"maskZeroMovesOnly", {{3, 0, 99}, {1, 0x04, 2}}, true, afterDelta},
      {"maskOneMovesOnly", {{4, 1, 0xFFFFFFFF}, {0, 0x04, 2}}, true, afterDelta},
      {"emptyTable", {{16, 0x04, 0}}, true, sixteen},
      {"tableEndsAtBlockEnd", {{14, 0x04, 1}}, true, sixteen},
      {"negativeOffset", {{8, 0x04, 1}, {0xFFFFFFFF, 0x04, 1}}, false, {}},
      {"startPastBlock", {{17, 0, 0}}, false, {}},
      {"tablePastBlock", {{10, 0x08, 3}}, false, {}},
      {"strideAbove30", {{0, 0x80000000, 0}}, false, {}},
      {"countTimesStrideOverflows", {{0, 0x40000000, 0x80000000}}, false, {}},
      {"hugeCount", {{0, 0x04, 0xFFFFFFFF}}, false, {}},
  };
}

class Restore : public testing::TestWithParam<RestoreCase> {};

TEST_P(Restore, ChecksDescriptorsAgainstTheBlock) {
  const RestoreCase& c = GetParam();
  const auto [ok, restored] = restore(sixteen, c.tables);
  EXPECT_EQ(ok, c.valid);
  // The bytes are compared only for accepted descriptors; what a rejected call leaves in the block
  // is not pinned down here.
  if (c.valid) {
    EXPECT_EQ(restored, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Restore, testing::ValuesIn(restoreCases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
