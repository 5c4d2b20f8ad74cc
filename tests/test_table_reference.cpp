// detectTables against the plain detector that walks every extension afresh
// from every window, on every scan path this machine runs: neither the
// remembered walks nor the scan path may change a single byte.
#include <gtest/gtest.h>

#include <algorithm>  // std::clamp, std::max, std::min
#include <bit>      // std::bit_cast
#include <cmath>    // std::fma, std::log
#include <cstring>  // std::memcmp
#include <fstream>
#include <iterator>
#include <string>
#include <random>
#include <vector>

#include "filters/table/detect/scan_path.h"
#include "filters/table/detect/walks.h"
#include "filters/table/table.h"
#include "pipeline/page_aligned.h"
#include "tests/corpus.h"
#include "tests/table_detection.h"
#include "tests/table_inputs.h"
#include "tests/table_oracle.h"
#include "tests/table_pass_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The plain detector ----------------------------------------------------



// ---- Comparison ------------------------------------------------------------

/// A block after detection and its three side streams, concatenated.
struct Result {
  Bytes block;
  Bytes descriptors;
  bool operator==(const Result&) const = default;
};

template <class Detector>
Result run(Bytes block, Detector detector) {
  TableSideStreams streams;
  createSideStreams(streams);
  detector(block.data(), int32_t(block.size()), streams);
  Result r{block, {}};
  for (GrowBuffer* b : {&streams.offsets, &streams.masks, &streams.counts})
    r.descriptors.insert(r.descriptors.end(), b->storage, b->storage + size(*b));
  releaseSideStreams(streams);
  return r;
}

using tableDetect::ScanPath;
using tableDetect::scanPath;

void expectSameAsPlain(const Bytes& block) {
  const Result plain = run(block, reference::referenceDetectTables);
  for (ScanPath path : availablePaths()) {
    const auto onPath = [path](uint8_t* b, int32_t len, TableSideStreams& streams) { detectOn(path, b, len, streams); };
    const Result remembered = run(block, onPath);
    ASSERT_EQ(plain.descriptors, remembered.descriptors) << "scan path " << scanPath(path).name;
    ASSERT_TRUE(plain.block == remembered.block) << "scan path " << scanPath(path).name;
  }
}

/// Pieces that drive the walks through all their branches: turning fields
/// of every stride with small, big and equal steps, sawtooth teeth, long
/// climbs, repeats and noise, glued at random.
Bytes tableLikeMix(std::mt19937& rng, size_t length) {
  Bytes out;
  while (out.size() < length) {
    const uint32_t kind = rng() % 6;
    const uint32_t k = 1 + rng() % maxStride;
    const uint32_t records = 4 + rng() % 600;
    if (kind == 0) {
      for (uint32_t i = 0; i < 10 + rng() % 300; ++i) out.push_back(uint8_t(rng()));
      continue;
    }
    if (kind == 1) {
      out.insert(out.end(), 10 + rng() % 100, uint8_t(rng()));
      continue;
    }
    int32_t field = int32_t(rng() % 65536) - 32768;
    int32_t step = int32_t(rng() % 64) - 32;
    const uint32_t turnEvery = 2 + rng() % 40;
    const uint32_t equalEvery = 1 + rng() % 5;
    for (uint32_t r = 0; r < records; ++r) {
      if (kind == 2 && r % turnEvery == 0) step = -step;
      if (kind == 3) field = r % turnEvery == 0 ? 4000 : field * 7 / 10;
      else if (kind == 4) field += r % equalEvery == 0;
      else field += (r % equalEvery == 0 ? 0 : step) + int32_t(rng() % 3) - 1;
      for (uint32_t c = 0; c < k; ++c) {
        uint8_t byte = c == 0 ? uint8_t(field) : c == 1 ? uint8_t(field >> 8) : uint8_t(c % 2 ? rng() : r);
        if (k == 1) byte = uint8_t(field >> 4);
        out.push_back(byte);
      }
    }
  }
  out.resize(length);
  return out;
}

TEST(RememberedWalks, SameOutputAsPlainOnRandomTableLikeBlocks) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) expectSameAsPlain(tableLikeMix(rng, 1 + rng() % 60000));
}

TEST(RememberedWalks, SameOutputAsPlainOnGeneratedTables) {
  for (uint32_t k = 1; k <= maxStride; ++k) expectSameAsPlain(tableInputs::tables(100000, k, k));
}

TEST(RememberedWalks, SameOutputAsPlainOnCraftedBlocks) {
  for (size_t length : {size_t(5000), size_t(40000), size_t(131072)}) {
    expectSameAsPlain(tableInputs::sawtooth(length));
    expectSameAsPlain(tableInputs::climb(length));
  }
  // Small enough for its re-scans to stay within the budget.
  expectSameAsPlain(tableInputs::restarts(16384));
}

TEST(RememberedWalks, SameOutputAsPlainOnEveryCorpusFile) {
  int files = 0;
  for (const char* name : corpusFiles) {
    const Bytes block = readCorpusFile(name);
    if (block.empty()) continue;
    expectSameAsPlain(block);
    // And the blocks the two passes of the pack chain see.
    const tablePasses::PassBlocks passes = tablePasses::passBlocks(block);
    expectSameAsPlain(passes.first);
    expectSameAsPlain(passes.second);
    ++files;
  }
  SKIP_WITHOUT_CORPUS(files > 0);
}

// ---- Remembered walks, one candidate at a time -----------------------------

/// Appends records of stride k whose field (columns 0 and 1) follows runs of
/// several kinds: mostly small steps with some big and equal ones, runs of
/// big steps only, weak runs of at most three small steps, and zigzags that
/// turn every few records so that walks pass many reversals; climbOnly
/// gives a field that rises in small steps and never turns. Columns 2 and 3 carry a second field
/// of the same kind for strides of 4 or more, so that two alignments of one
/// stride both walk; the other columns are noise, constants or counters.
void putWalkRecords(std::mt19937& rng, Bytes& out, uint32_t k, uint32_t records, bool climbOnly) {
  struct Field {
    int32_t value;     // current value
    int32_t dir;       // +1 rising, -1 falling
    uint32_t left;     // steps left in this run
    bool weak;         // this run makes at most three small steps
    bool bigOnly;      // this run makes no small step at all
  };
  // Zigzags turn every few records, so backward walks pass many reversals.
  const bool zigzag = !climbOnly && rng() % 3 == 0;
  const auto newRun = [&](Field& f) {
    f.dir = climbOnly ? 1 : -f.dir;
    f.weak = !climbOnly && rng() % 4 == 0;
    f.bigOnly = !climbOnly && !f.weak && rng() % 8 == 0;
    f.left = climbOnly ? ~0u
             : f.weak  ? 1 + rng() % 3
             : zigzag  ? 4 + rng() % 3
                       : 4 + rng() % (rng() % 2 ? 8 : 60);
  };
  const auto step = [&](Field& f) {
    if (f.left-- == 0) newRun(f);
    const int32_t m = f.value < 0 ? -f.value : f.value;
    const int32_t tol = m > 4095 ? m / 6 : m / 3;
    const uint32_t kind = rng() % 16;
    int32_t delta = 1 + int32_t(rng() % uint32_t(tol / 2 + 1));  // small
    if (kind == 0) delta = 0;                                      // equal
    else if ((kind < 3 || f.bigOnly) && !climbOnly) delta = tol + int32_t(rng() % uint32_t(tol + 20));  // big
    if (climbOnly) delta = 1 + int32_t(rng() % 3);
    f.value = std::clamp(f.value + f.dir * delta, -32768, 32767);
    if (f.value > 30000 || f.value < -30000 || (f.value > -400 && f.value < 400))
      f.value = 3000 * (1 + int32_t(rng() % 9));
  };
  Field a{3000 + int32_t(rng() % 20000), 1, 0, false, false};
  Field b{-3000 - int32_t(rng() % 20000), -1, 0, false, false};
  if (rng() % 2) a.value = -a.value;
  const uint32_t filler = rng() % 4;
  const uint8_t constant = uint8_t(rng());
  for (uint32_t r = 0; r < records; ++r) {
    step(a);
    if (k >= 4) step(b);
    for (uint32_t c = 0; c < k; ++c) {
      uint8_t byte = filler == 0 ? uint8_t(rng()) : filler == 1 ? constant : uint8_t(r + c);
      if (c == 0) byte = uint8_t(a.value);
      if (c == 1) byte = uint8_t(a.value >> 8);
      if (k >= 4 && c == 2) byte = uint8_t(b.value);
      if (k >= 4 && c == 3) byte = uint8_t(b.value >> 8);
      out.push_back(byte);
    }
  }
}

/// A block of walk-driving records of several strides, sometimes ending in a
/// field that climbs to the block end without turning.
Bytes walkBlock(std::mt19937& rng, size_t length) {
  Bytes out;
  const bool endlessEnd = rng() % 2 == 0;
  const size_t body = endlessEnd ? length - length / 4 : length;
  while (out.size() < body) {
    if (rng() % 8 == 0) {
      for (uint32_t i = 0; i < 10 + rng() % 100; ++i) out.push_back(uint8_t(rng()));
      continue;
    }
    const uint32_t k = rng() % 3 ? 1 + rng() % 8 : 1 + rng() % maxStride;
    putWalkRecords(rng, out, k, 8 + rng() % 400, false);
  }
  out.resize(body);
  if (endlessEnd) {
    const uint32_t k = 1 + rng() % 8;
    while (out.size() < length) putWalkRecords(rng, out, k, 64, true);
  }
  out.resize(length);
  return out;
}

/// Calls both extensions, remembered and plain, for the candidates of every
/// window in the order of the main scan (strides above 4 every fourth
/// window), and moves base like an accepted table does: to the end of a
/// table that pays off, or now and then to a random later position, with
/// the scan restarting there. Every result must be the plain one, and both
/// walks of every other path this machine runs, with memory of its own,
/// must give the same result and step over as many records.
void expectSameWalks(const Bytes& block, std::mt19937& rng, int round) {
  const uint8_t* data = block.data();
  const int64_t len = int64_t(block.size());
  const tableDetect::ScanPathRecord& scalar = scanPath(ScanPath::Scalar);
  const OwnedWalkMemo memo = makeWalkMemo();
  std::vector<std::pair<const tableDetect::ScanPathRecord*, OwnedWalkMemo>> otherPaths;
  for (ScanPath path : availablePaths())
    if (path != ScanPath::Scalar) otherPaths.emplace_back(&scanPath(path), makeWalkMemo());
  int64_t base = 0;
  int64_t W = 30;
  unsigned phase = 0;
  int restarts = 0;
  while (W + 32 < len) {
    phase = (phase + 1) & 3;
    int64_t accepted = -1;
    for (int64_t k = 1; k <= (phase == 0 ? int64_t(maxStride) : 4) && accepted < 0; ++k) {
      const int64_t firstCandidate = k <= 4 ? W : W - 96;
      if (firstCandidate < base) continue;
      for (int64_t p = firstCandidate; p < firstCandidate + k; ++p) {
        const tableDetect::TableStart backward = scalar.extendBackward(data, p, k, base, *memo);
        const int64_t start = backward.start;
        ASSERT_EQ(start, reference::extendBackward(data, p, k, base))
            << "round " << round << ": backward from " << p << ", stride " << k << ", base " << base;
        for (auto& [path, pathMemo] : otherPaths) {
          const tableDetect::TableStart onPath = path->extendBackward(data, p, k, base, *pathMemo);
          ASSERT_EQ(onPath.start, start) << "path " << path->name << ", round " << round << ": backward from " << p
                                         << ", stride " << k << ", base " << base;
          ASSERT_EQ(onPath.walked, backward.walked) << "path " << path->name << ", round " << round
                                                    << ": backward from " << p << ", stride " << k << ", base " << base;
        }
        // From the start found and, for more forward walks, from p itself.
        for (const int64_t from : {start, p}) {
          tableDetect::TableEnd remembered{-7, -7, -7};
          reference::TableEnd plain{-7, -7};
          const bool walked = scalar.extendForward(data, len, from, k, &remembered, *memo);
          ASSERT_EQ(walked, reference::extendForward(data, len, from, k, &plain))
              << "round " << round << ": forward from " << from << ", stride " << k;
          if (!walked) continue;
          ASSERT_EQ(remembered.end, plain.end)
              << "round " << round << ": forward from " << from << ", stride " << k;
          ASSERT_EQ(remembered.bigSteps, plain.bigSteps)
              << "round " << round << ": forward from " << from << ", stride " << k;
          for (auto& [path, pathMemo] : otherPaths) {
            tableDetect::TableEnd onPath{-7, -7, -7};
            ASSERT_TRUE(path->extendForward(data, len, from, k, &onPath, *pathMemo));
            ASSERT_EQ(onPath.end, remembered.end) << "path " << path->name << ", round " << round << ": forward from "
                                                  << from << ", stride " << k;
            ASSERT_EQ(onPath.bigSteps, remembered.bigSteps)
                << "path " << path->name << ", round " << round << ": forward from " << from << ", stride " << k;
            ASSERT_EQ(onPath.walked, remembered.walked)
                << "path " << path->name << ", round " << round << ": forward from " << from << ", stride " << k;
          }
        }
        reference::TableEnd end;
        if (reference::isCandidate(data, p, k) && reference::extendForward(data, len, start, k, &end) &&
            reference::paysOff((end.end - start) / k, end.bigSteps, k, start - base))
          accepted = end.end;
      }
    }
    if (accepted < 0 && rng() % 64 == 0) accepted = std::min(len, W + int64_t(rng() % 256) - 64);
    if (accepted >= base && accepted >= 0 && restarts < 200) {
      ++restarts;
      base = accepted;
      W = accepted;
      phase = 0;
    } else {
      W += 32;
    }
  }
}

TEST(RememberedWalks, EveryCandidateWalksAsThePlainWalk) {
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    const Bytes block = walkBlock(rng, 300 + rng() % 12000);
    expectSameWalks(block, rng, round);
    if (HasFatalFailure()) return;
  }
}

TEST(RememberedWalks, EveryCandidateWalksAsThePlainWalkOnCraftedBlocks) {
  std::mt19937 rng(78);
  for (size_t length : {size_t(3000), size_t(20000)}) {
    expectSameWalks(tableInputs::sawtooth(length), rng, 0);
    expectSameWalks(tableInputs::climb(length), rng, 1);
    expectSameWalks(tableInputs::restarts(length), rng, 2);
    for (uint32_t k : {1u, 3u, 4u, 7u, 16u, 30u}) expectSameWalks(tableInputs::tables(length, k, k), rng, 3);
  }
}

TEST(RememberedWalks, SameOutputAsPlainOnWalkBlocks) {
  std::mt19937 rng(79);
  for (int round = 0; round < 300; ++round) expectSameAsPlain(walkBlock(rng, 100 + rng() % 40000));
}

/// What detectTables made of a block.
struct Detection {
  uint32_t tables;  ///< tables it reported
  bool changed;     ///< whether the block came out different
};

/// Detects the tables of original and checks that restoreTables gives it
/// back exactly.
Detection expectRestored(const Bytes& original) {
  Bytes block = original;
  TableSideStreams streams;
  createSideStreams(streams);
  detectOnce(block.data(), int32_t(block.size()), streams);
  const Detection detection{size(streams.masks) / 4, block != original};
  for (GrowBuffer* b : {&streams.offsets, &streams.masks, &streams.counts}) b->pos = b->storage;
  EXPECT_TRUE(restoreTables(block.data(), uint32_t(block.size()), detection.tables, streams));
  EXPECT_TRUE(block == original);
  releaseSideStreams(streams);
  return detection;
}

TEST(RescanBudget, BlockThatExhaustsItStillRestoresExactly) {
  const size_t length = size_t(1) << 20;
  const Detection detection = expectRestored(tableInputs::restarts(length));
  EXPECT_GT(detection.tables, 0u);
  EXPECT_TRUE(detection.changed);
  // Every table of this block ends far below the window that found it, and
  // restarting there each time would re-scan the block over a hundred
  // times: the scan re-scans until the budget is all but spent, then stops.
  const uint64_t budget = length + (uint64_t(1) << 20);  // its length and the 1 MiB allowance
  EXPECT_LE(tableDetect::walkCounters.rescannedBytes, budget);
  EXPECT_GT(tableDetect::walkCounters.rescannedBytes, budget - budget / 8);
}

// ---- How far the walks go ----------------------------------------------------

/// Fields the two extensions examined in the latest detectTables call.
uint64_t walkSteps() { return tableDetect::walkCounters.backwardSteps + tableDetect::walkCounters.forwardSteps; }

/// Crafted blocks that make plain walks quadratic, or long.
struct CraftedKind {
  const char* name;
  Bytes (*make)(size_t length);
  size_t plainLength;  ///< a length at which the plain detector, which re-scans without limit, finds the same tables
};

const CraftedKind craftedKinds[] = {
    {"unitsBelowTrigger", tableInputs::unitsBelowTrigger, 65536},
    {"restartsBelowSawtooth", tableInputs::restartsBelowSawtooth, 65536},
    {"flatBelowSawtooth", tableInputs::flatBelowSawtooth, 65536},
    {"paddedSawtooth", [](size_t length) { return tableInputs::paddedSawtooth(length, 2, 16); }, 65536},
    {"sawtooth", tableInputs::sawtooth, 65536},
    {"climb", tableInputs::climb, 65536},
    {"restarts", tableInputs::restarts, 16384},
};

class CraftedWalks : public testing::TestWithParam<CraftedKind> {};

TEST_P(CraftedWalks, StepsPerByteDoNotGrowWithTheBlock) {
  double first = 0;
  for (const size_t length : {size_t(256) << 10, size_t(1) << 20, size_t(4) << 20}) {
    run(GetParam().make(length), detectOnce);
    const double perByte = double(walkSteps()) / double(length);
    if (first == 0) first = perByte;
    EXPECT_LE(perByte, 1.25 * first + 0.05) << length << " bytes";
    EXPECT_LE(perByte, 10.0) << length << " bytes";
    // Far from the allowance: the walks are as exact as plain ones.
    EXPECT_LE(tableDetect::walkCounters.recordsCharged, uint64_t(tableDetect::defaultWalkRecordsPerByte) * length / 2)
        << length << " bytes";
  }
}

TEST_P(CraftedWalks, SameOutputAsPlain) { expectSameAsPlain(GetParam().make(GetParam().plainLength)); }

INSTANTIATE_TEST_SUITE_P(Table, CraftedWalks, testing::ValuesIn(craftedKinds),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WalkAllowance, RealExecutablesStayFarBelowIt) {
  int files = 0;
  for (const char* name : {"esbuild-win64.exe", "libvips-win64.dll", "rollup-win64.node", "wine-kernelbase.dll"}) {
    const Bytes block = readCorpusFile(name);
    if (block.empty()) continue;
    run(block, detectOnce);
    EXPECT_LE(tableDetect::walkCounters.recordsCharged, block.size()) << name;
    ++files;
  }
  SKIP_WITHOUT_CORPUS(files > 0);
}

TEST(WalkAllowance, BlockThatSpendsItStillRestoresExactly) {
  const size_t length = size_t(2) << 20;
  const Bytes original = tableInputs::unitsBelowTrigger(length);
  const uint32_t all = expectRestored(original).tables;
  // With only the fixed allowance the walks of this block spend it early.
  tableDetect::walkRecordsPerByte = 0;
  const uint32_t some = expectRestored(original).tables;
  const uint64_t charged = tableDetect::walkCounters.recordsCharged;
  tableDetect::walkRecordsPerByte = tableDetect::defaultWalkRecordsPerByte;
  EXPECT_GT(some, 0u);
  EXPECT_LT(some, all);
  // The allowance, and the walks of the candidate that spent it: stride 2,
  // at most one record per byte.
  EXPECT_LE(charged, uint64_t(tableDetect::walkAllowance) + length);
}

// ---- Scan paths ------------------------------------------------------------

/// The histograms and the stride choice restated plainly, a byte at a
/// time, for windows driven by hand.
struct PlainScan {
  int64_t lastSeen[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint8_t current[256] = {};
  uint8_t previous[256] = {};

  uint32_t window(const uint8_t* block, const tableDetect::ScanStep& step) {
    const int turnover = step.fullTurnover ? int(maxStride) : reference::smallStrideLimit;
    for (int d = 1; d <= turnover; ++d) {
      previous[d] = current[d];
      current[d] = 0;
    }
    for (int64_t q = step.windowStart; q < step.windowStart + reference::windowSize; ++q) {
      const int nibble = block[q] >> 4;
      ++current[uint8_t(q - lastSeen[nibble])];
      lastSeen[nibble] = q;
    }
    uint32_t strides = 0;
    for (int k = 1; k <= (step.largeStrides ? int(maxStride) : reference::smallStrideLimit); ++k) {
      const int hits = previous[k] + current[k];
      if (hits >= (k <= reference::smallStrideLimit ? reference::smallStrideHits : reference::largeStrideHits))
        strides |= uint32_t(1) << k;
    }
    return strides;
  }
};

/// Blocks that stress the distances: noise; bytes of a few high nibbles
/// with the others only every 250 to 300 bytes, so that their distances
/// wrap modulo 256 into the counted range; runs of one nibble; and tables.
Bytes scanBlock(std::mt19937& rng, size_t length) {
  Bytes out;
  while (out.size() < length) {
    const uint32_t kind = rng() % 4;
    const size_t piece = 64 + rng() % 2000;
    if (kind == 0) {
      for (size_t i = 0; i < piece; ++i) out.push_back(uint8_t(rng()));
    } else if (kind == 1) {
      const uint32_t common = 1 + rng() % 3;
      size_t nextRare = 250 + rng() % 50;
      for (size_t i = 0; i < piece; ++i) {
        const bool rare = i == nextRare;
        if (rare) nextRare += 250 + rng() % 50;
        const uint32_t nibble = rare ? 4 + rng() % 12 : rng() % common;
        out.push_back(uint8_t(nibble << 4 | (rng() & 15)));
      }
    } else if (kind == 2) {
      const uint8_t nibble = uint8_t(rng() << 4);
      for (size_t i = 0; i < piece; ++i) out.push_back(uint8_t(nibble | (rng() % (1 + rng() % 16))));
    } else {
      const Bytes table = tableInputs::tables(piece, 1 + rng() % maxStride, rng());
      out.insert(out.end(), table.begin(), table.end());
    }
  }
  out.resize(length);
  return out;
}

/// Windows as the main scan would meet them, with skipped windows (a jump
/// of several windows), restarts (a jump back, or forward to anywhere,
/// with a full turnover next) and, when anyTurnover, turnovers at random.
std::vector<tableDetect::ScanStep> scanSteps(std::mt19937& rng, size_t length, bool anyTurnover) {
  std::vector<tableDetect::ScanStep> steps;
  // Now and then from the block start, where the last-seen table's
  // initial positions count.
  int64_t W = rng() % 4 == 0 ? int64_t(rng() % 30) : reference::firstWindow;
  unsigned phase = 0;
  const int64_t end = int64_t(length) - reference::windowSize;
  while (W < end) {
    const bool full = anyTurnover ? rng() % 4 == 0 : phase == 0;
    phase = (phase + 1) & 3;
    const bool large = anyTurnover ? rng() % 3 == 0 : phase == 0;
    steps.push_back({W, full, large});
    const uint32_t move = rng() % 16;
    if (move == 0) {
      W = std::max<int64_t>(0, W - int64_t(rng() % 200));  // a table that ended behind the window
      phase = 0;
    } else if (move == 1) {
      W += int64_t(rng() % 300);  // a table that ended ahead
      phase = 0;
    } else if (move == 2) {
      W += reference::windowSize * (2 + int64_t(rng() % 12));  // skipped windows
    } else {
      W += reference::windowSize;
    }
  }
  return steps;
}

TEST(ScanPaths, EveryPathTriesTheStridesOfThePlainHistograms) {
  std::mt19937 rng(31);
  for (int round = 0; round < 200; ++round) {
    const Bytes block = scanBlock(rng, 2000 + rng() % 30000);
    const std::vector<tableDetect::ScanStep> steps = scanSteps(rng, block.size(), round % 2 == 1);
    PlainScan plain;
    std::vector<uint32_t> expected;
    for (const tableDetect::ScanStep& step : steps) expected.push_back(plain.window(block.data(), step));
    for (ScanPath path : availablePaths()) {
      std::vector<uint32_t> strides(steps.size());
      scanPath(path).scanWindows(block.data(), steps.data(), steps.size(), strides.data());
      for (size_t i = 0; i < steps.size(); ++i)
        ASSERT_EQ(strides[i], expected[i]) << "round " << round << ", window " << i << " at " << steps[i].windowStart
                                           << ", scan path " << scanPath(path).name;
    }
  }
}

/// Bytes whose high bytes are often close, so that the candidate tests
/// pass and fail on every one of their conditions, with fields of four
/// records at the ends of the 16-bit range planted here and there: their
/// sums overflow 16 bits, and some pairs of them are equal modulo 2^16
/// without being equal.
Bytes candidateBlock(std::mt19937& rng, size_t length) {
  static constexpr uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  static constexpr uint16_t extremes[] = {0x7FFF, 0x7FFE, 0x8000, 0x8001, 0x7F80, 0x807F};
  Bytes out(length);
  uint8_t high = uint8_t(rng());
  for (size_t i = 0; i < length; ++i) {
    const uint32_t kind = rng() % 8;
    if (kind < 3) high = uint8_t(high + int(rng() % 19) - 9);  // within the spread, or just past it
    out[i] = kind < 3 ? high : kind < 5 ? edges[rng() % std::size(edges)] : uint8_t(rng());
  }
  for (int planted = 0; planted < 40; ++planted) {
    const size_t k = 1 + rng() % maxStride;
    const size_t at = rng() % (length - 3 * k - 2);
    for (size_t m = 0; m < 4; ++m) {
      const uint16_t field = extremes[rng() % std::size(extremes)];
      out[at + m * k] = uint8_t(field);
      out[at + m * k + 1] = uint8_t(field >> 8);
    }
  }
  return out;
}

TEST(ScanPaths, EveryPathTestsCandidatesAsThePlainTest) {
  std::mt19937 rng(32);
  for (int round = 0; round < 300; ++round) {
    const Bytes block = candidateBlock(rng, 400);
    for (ScanPath path : availablePaths()) {
      for (int64_t first = 0; first + 4 * int64_t(maxStride) + 32 <= int64_t(block.size()); first += 7) {
        for (int64_t k = 1; k <= int64_t(maxStride); ++k) {
          uint32_t expected = 0;
          for (int64_t i = 0; i < k; ++i) expected |= uint32_t(reference::isCandidate(block.data(), first + i, k)) << i;
          ASSERT_EQ(scanPath(path).testCandidates(block.data(), first, k), expected)
              << "round " << round << ", stride " << k << " from " << first << ", scan path " << scanPath(path).name;
        }
        uint32_t expected = 0;
        for (int64_t k = 1; k <= reference::smallStrideLimit; ++k) {
          for (int64_t i = 0; i < k; ++i)
            expected |= uint32_t(reference::isCandidate(block.data(), first + i, k)) << (k * (k - 1) / 2 + i);
        }
        ASSERT_EQ(scanPath(path).testSmallCandidates(block.data(), first), expected)
            << "round " << round << ", small strides at " << first << ", scan path " << scanPath(path).name;
      }
    }
  }
}

/// Every scan path, whether this machine runs it or not; the enumeration
/// lists them slowest first.
class EachScanPath : public testing::TestWithParam<ScanPath> {};

TEST_P(EachScanPath, DetectTablesTakesNoSlowerOneWhereItRuns) {
  if (!scanPath(GetParam()).available()) GTEST_SKIP() << "this machine cannot run the path";
  EXPECT_GE(int(fastestScanPath<ScanPath>()), int(GetParam()));
}

std::string scanPathName(const testing::TestParamInfo<ScanPath>& info) { return scanPath(info.param).name; }

INSTANTIATE_TEST_SUITE_P(ScanPaths, EachScanPath, testing::Values(ScanPath::Scalar, ScanPath::Avx2, ScanPath::Avx512),
                         scanPathName);

TEST(ScanPaths, SameOutputAsPlainOnBlocksOfWrappingDistances) {
  std::mt19937 rng(33);
  for (int round = 0; round < 100; ++round) expectSameAsPlain(scanBlock(rng, 1000 + rng() % 60000));
}

TEST(ScanPaths, SameOutputAsPlainOnBlocksOfSkippedWindowsAndRestarts) {
  // Runs of one byte (skipped windows) between tables of every stride, and
  // tables that end behind the window that found them (restarts).
  std::mt19937 rng(34);
  for (int round = 0; round < 100; ++round) {
    Bytes block;
    while (block.size() < 20000) {
      block.insert(block.end(), 32 * (1 + rng() % 8) + rng() % 32, uint8_t(rng()));
      const Bytes table = tableInputs::tables(200 + rng() % 3000, 1 + rng() % maxStride, rng());
      block.insert(block.end(), table.begin(), table.end());
    }
    expectSameAsPlain(block);
  }
  expectSameAsPlain(tableInputs::restarts(16384));
}

}  // namespace
