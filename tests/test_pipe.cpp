// Pipes over small stages of the tests' own: byte and bulk copiers, a stage
// that fails and one that finishes without input, nested four levels deep.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstring>

#include "pipeline/pipe.h"
#include "tests/harness.h"

namespace {

int endSignalsSeen = 0;  // byte copiers that saw the end of their input

// Copies byte by byte in the byte forms of reading and writing.
struct ByteCopier : Stage {
  void body() {
    for (;;) {
      uint8_t byte;
      while (readByteForm(this, &byte)) writeByteForm(this, byte);
      ++endSignalsSeen;
      yield(this, Done);  // input ended, everything written
    }
  }
};

// Copies whole windows in the bulk forms.
struct BulkCopier : Stage {
  void body() {
    for (;;) {
      for (uint32_t n; (n = waitForInput(this)) != 0;) {
        Port& in = inputPort(this);
        while (in.cursor < in.end) {
          const uint32_t room = waitForRoom(this);
          const uint32_t chunk = std::min(room, windowLength(in.cursor, in.end));
          std::memcpy(outputPort(this).cursor, in.cursor, chunk);
          outputPort(this).cursor += chunk;
          in.cursor += chunk;
        }
      }
      yield(this, Done);  // input ended
    }
  }
};

// Passes `limit` bytes through, then fails.
int failAfter = 0;
struct Failer : Stage {
  void body() {
    for (;;) {
      uint8_t byte;
      for (int i = 0; i < failAfter && readByteForm(this, &byte); ++i) writeByteForm(this, byte);
      fail(this);
    }
  }
};

// Needs no input: finishes as soon as it starts.
int finisherStarts = 0;
struct Finisher : Stage {
  void body() {
    for (;;) {
      ++finisherStarts;
      yield(this, Done);  // nothing to do
    }
  }
};

// Gathers its whole input, then lends it on where it lies in stretches of
// 1000 bytes, after writing its first byte into the window it was given:
// lending must hand on what was written first. Rewrites every byte it is
// lent, as a reader may, so a lender that touched them again would be seen.
struct Lender : Stage {
  std::vector<uint8_t> held;
  void body() {
    for (;;) {
      held.clear();
      for (uint32_t n; (n = waitForInput(this)) != 0;) {
        Port& in = inputPort(this);
        held.insert(held.end(), in.cursor, in.end);
        for (uint8_t* p = in.cursor; p < in.end; ++p) *p ^= 0x5A;  // the input is ours to rewrite
        in.cursor = in.end;
      }
      if (!held.empty()) writeByteForm(this, held[0]);
      for (size_t at = 1; at < held.size(); at += 1000)
        lendOutput(this, held.data() + at, uint32_t(std::min<size_t>(1000, held.size() - at)));
      yield(this, Done);  // input ended, everything handed on
    }
  }
};

// A lender first and second, its stretches travelling up through a pipe's
// output to the next pipe, and a lender reading a lender's stretches.
using Lending = Pipe<Pipe<Lender, Lender>, Pipe<BulkCopier, Lender>>;
Lending lending;

// Four coroutine levels, shaped like the real pipelines.
using Inner = Pipe<ByteCopier, Pipe<BulkCopier, ByteCopier>>;
using Deep = Pipe<Inner, BulkCopier>;
Deep deep;  // large: static storage, as the real pipeline object

std::vector<uint8_t> patterned(size_t n) {
  std::vector<uint8_t> bytes = randomBytes(n, uint32_t(n));
  for (size_t i = 0; i < n; i += 3) bytes[i] = uint8_t(i);
  return bytes;
}

}  // namespace

TEST(Pipe, NestedPipesCopyExactlyForEveryWindowSize) {
  const std::vector<size_t> lengths = {0, 1, 2, 65535, 65536, 65537, 200000};
  const std::vector<WindowPlan> plans = {{1}, {2}, {7}, {4096}, {1 << 20}, {300, true, 5}, {70000, true, 9}};
  for (size_t length : lengths) {
    const std::vector<uint8_t> input = patterned(length);
    for (const WindowPlan& in : plans) {
      for (const WindowPlan& out : plans) {
        if (length > 70000 && (in.size < 64 || out.size < 64)) continue;  // keep the run short
        endSignalsSeen = 0;
        initStage(&deep);
        StageRun run = runStage(&deep, input, in, out);
        ASSERT_EQ(run.last, Done) << length << " " << in.size << " " << out.size;
        ASSERT_EQ(run.output, input) << length << " " << in.size << " " << out.size;
        EXPECT_EQ(endSignalsSeen, 2) << "both byte copiers must see the end signal";
      }
    }
  }
}

TEST(Pipe, LentBytesTravelOnWhereTheyLie) {
  for (size_t length : {0, 1, 999, 1001, 70000}) {
    const std::vector<uint8_t> input = patterned(length);
    for (const WindowPlan& in : {WindowPlan{1}, WindowPlan{65536}, WindowPlan{3000, true, 4}}) {
      initStage(&lending);
      const StageRun run = runStage(&lending, input, in, {7});
      ASSERT_EQ(run.last, Done) << length;
      EXPECT_EQ(run.output, input) << length << " " << in.size;
      EXPECT_EQ(run.breaches, 0) << "a lent window is full";
    }
  }
}

TEST(Pipe, DriverThatNeverRefillsEndsTheInput) {
  // The top stage is resumed with its window unchanged after NeedInput.
  std::vector<uint8_t> input = patterned(150000), output(input.size());
  initStage(&deep);
  setWindow(inputPort(&deep), input.data(), uint32_t(input.size()));
  setWindow(outputPort(&deep), output.data(), uint32_t(output.size() + 1));
  StageStatus s;
  int needs = 0;
  while ((s = resume(&deep)) == NeedInput) ++needs;
  EXPECT_EQ(s, Done);
  EXPECT_GE(needs, 1);
  EXPECT_EQ(windowLength(outputPort(&deep).begin, outputPort(&deep).cursor), input.size());
  EXPECT_EQ(output, input);
}

namespace {
Pipe<ByteCopier, Pipe<Failer, BulkCopier>> failing;
Pipe<ByteCopier, Finisher> finishing;
}  // namespace

TEST(Pipe, FailureTravelsToTheTopAndStays) {
  for (int after : {0, 10, 70000}) {
    failAfter = after;
    initStage(&failing);
    std::vector<uint8_t> input = patterned(100000);
    StageRun run = runStage(&failing, input, {4096}, {1000});
    EXPECT_EQ(run.last, Failed);
    // Output written before the failure stays; nothing after it.
    EXPECT_LE(run.output.size(), size_t(after));
    EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), input.begin()));
    EXPECT_EQ(resume(&failing), Failed);
    EXPECT_EQ(resume(&failing), Failed);
  }
}

TEST(Pipe, SecondChildFinishingAtStartUpIsStartedAgain) {
  finisherStarts = 0;
  initStage(&finishing);
  StageRun run = runStage(&finishing, patterned(10), {4}, {4});
  EXPECT_EQ(run.last, Done);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(finisherStarts, 2);
}

namespace {
// A pipe whose first child lends to its second, which writes: nothing lent
// reaches the top.
Pipe<Lender, BulkCopier> lendingInside;
}  // namespace

/// Runs a chain as the driver does, through resumeTop and with all its
/// input in one window, the output taken from [begin, cursor) after every
/// full window and at the end; the bytes it produced.
template <class Top>
std::vector<uint8_t> runAsTop(Top* top, std::vector<uint8_t> input) {
  std::vector<uint8_t> output, window(1000);
  Port& out = outputPort(top);
  initStage(top);
  setWindow(inputPort(top), input.data(), uint32_t(input.size()));
  setWindow(out, window.data(), uint32_t(window.size()));
  StageStatus s;
  while ((s = resumeTop(top)) == NeedInput || s == OutputFull) {
    if (s == NeedInput) continue;  // never refilled: the input has ended
    output.insert(output.end(), out.begin, out.cursor);
    setWindow(out, window.data(), uint32_t(window.size()));
  }
  EXPECT_EQ(s, Done);
  output.insert(output.end(), out.begin, out.cursor);
  return output;
}

TEST(Pipe, TopStageThatLendsInsideItPassesTheCheck) {
  const std::vector<uint8_t> input = patterned(5000);
  EXPECT_EQ(runAsTop(&lendingInside, input), input);
}

TEST(PipeDeathTest, TopStageThatLendsStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lending's second child lends, so its stretches reach the top.
  EXPECT_DEATH(runAsTop(&lending, patterned(5000)), "");
}

TEST(Pipe, FullOutputWindowTravelsUpAndWritingContinuesInTheNext) {
  // Exactly filled windows: the last byte of the stream fills a window.
  std::vector<uint8_t> input = patterned(4096);
  initStage(&deep);
  StageRun run = runStage(&deep, input, {4096}, {1024});
  EXPECT_EQ(run.last, Done);
  EXPECT_EQ(run.output, input);
}
