// The coroutine engine: starting, suspending, continuing and restarting
// bodies that share stack addresses.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/stage.h"

namespace {

// Counts to `limit`, yielding after every step, then finishes. Keeps a local,
// a pointer to it and a value in a register-friendly variable across yields.
struct Counter : Stage {
  int limit;
  std::vector<int>* seen;
  volatile int* address;  // where the body's local was at its first yield

  void body() {
    int local = 0;
    int* pointer = &local;
    uint64_t mixed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < limit; ++i) {
      ++*pointer;
      mixed = mixed * 6364136223846793005ull + uint64_t(i);
      if (i == 0) address = &local;
      seen->push_back(local);
      yield(this, NeedInput);  // hand control back after every step
      if (address != &local || pointer != &local) std::abort();
    }
    seen->push_back(int(mixed & 0x7fffffff) == 0 ? -1 : 1000 + local);
    yield(this, Done);  // finished
  }
};

// A body that returns without ever yielding.
struct Returner : Stage {
  int* runs;
  void body() { ++*runs; }
};

// Drives two stages from the same frame so that they share their region.
template <class A, class B>
void alternate(A* a, B* b, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    resume(a);
    resume(b);
  }
}

}  // namespace

TEST(Coroutine, BodyContinuesWhereItStoppedAndRestartsAfterDone) {
  std::vector<int> seen;
  Counter c{};
  initStage(&c);
  c.limit = 3;
  c.seen = &seen;
  EXPECT_EQ(resume(&c), NeedInput);
  EXPECT_EQ(resume(&c), NeedInput);
  EXPECT_EQ(resume(&c), NeedInput);
  EXPECT_EQ(resume(&c), Done);
  EXPECT_EQ(c.context.status, 0);
  EXPECT_EQ(resume(&c), NeedInput);  // started afresh
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1003, 1}));
}

TEST(Coroutine, BodyReturningWithoutYieldReportsDoneAndRunsAgain) {
  int runs = 0;
  Returner r{};
  initStage(&r);
  r.runs = &runs;
  EXPECT_EQ(resume(&r), Done);
  EXPECT_EQ(resume(&r), Done);
  EXPECT_EQ(runs, 2);
}

TEST(Coroutine, SiblingsSharingAddressesKeepTheirOwnState) {
  std::vector<int> seenA, seenB;
  Counter a{}, b{};
  initStage(&a);
  initStage(&b);
  a.limit = 5;
  a.seen = &seenA;
  b.limit = 5;
  b.seen = &seenB;
  alternate(&a, &b, 6);
  EXPECT_EQ(a.context.regionTop, b.context.regionTop);
  EXPECT_EQ(seenA, (std::vector<int>{1, 2, 3, 4, 5, 1005}));
  EXPECT_EQ(seenB, seenA);
}

namespace {
// Resumes a Counter child from a frame that is deeper on the second call.
__attribute__((noinline)) StageStatus resumeDeeper(Counter* c, int depth) {
  volatile uint8_t pad[512];
  pad[0] = uint8_t(depth);
  if (depth > 0) return resumeDeeper(c, depth - 1);
  StageStatus s = resume(c);
  return StageStatus(s + pad[0] * 0);
}
}  // namespace

TEST(Coroutine, ResumeFromDeeperFrameWithinTheGapContinuesTheBody) {
  std::vector<int> seen;
  Counter c{};
  initStage(&c);
  c.limit = 2;
  c.seen = &seen;
  EXPECT_EQ(resumeDeeper(&c, 0), NeedInput);
  EXPECT_EQ(resumeDeeper(&c, 8), NeedInput);  // ~4 KiB deeper than the start
  EXPECT_EQ(resumeDeeper(&c, 0), Done);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1002}));
}

namespace {
// Keeps values live across yields in as many callee-saved registers as the
// compiler cares to use, and checks them after every resume.
struct RegisterKeeper : Stage {
  uint64_t seed;
  uint64_t result;
  void body() {
    uint64_t r1 = seed, r2 = seed * 3, r3 = seed ^ 0xABCDEF, r4 = seed + 77, r5 = seed << 7, r6 = ~seed;
    double f = double(seed) * 0.5;
    for (int i = 0; i < 4; ++i) {
      yield(this, OutputFull);  // let the sibling scramble the registers
      r1 += 1; r2 += 2; r3 += 3; r4 += 4; r5 += 5; r6 += 6; f += 1.0;
    }
    result = r1 ^ r2 ^ r3 ^ r4 ^ r5 ^ r6 ^ uint64_t(f);
    yield(this, Done);  // finished
  }
};
uint64_t expected(uint64_t seed) {
  uint64_t r1 = seed + 4, r2 = seed * 3 + 8, r3 = (seed ^ 0xABCDEF) + 12, r4 = seed + 77 + 16,
           r5 = (seed << 7) + 20, r6 = ~seed + 24;
  return r1 ^ r2 ^ r3 ^ r4 ^ r5 ^ r6 ^ uint64_t(double(seed) * 0.5 + 4.0);
}
}  // namespace

TEST(Coroutine, CalleeSavedRegistersSurviveEverySwitch) {
  RegisterKeeper a{}, b{};
  initStage(&a);
  initStage(&b);
  a.seed = 0x1234567;
  b.seed = 0x7654321;
  alternate(&a, &b, 5);
  EXPECT_EQ(a.result, expected(a.seed));
  EXPECT_EQ(b.result, expected(b.seed));
}

namespace {
// Yields with more live stack than a save area holds.
struct Hog : Stage {
  void body() {
    volatile uint8_t big[CORO_SAVE_AREA_SIZE + 64];
    big[0] = 1;
    yield(this, NeedInput);  // the region no longer fits the save area
    big[1] = big[0];
    yield(this, Done);  // finished
  }
};

// Returns after having yielded, which a body must never do.
struct LateReturner : Stage {
  void body() { yield(this, NeedInput); }  // then falls off the end
};
}  // namespace

TEST(CoroutineDeathTest, ChecksStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Hog h{};
        initStage(&h);
        resume(&h);
      },
      "");
  EXPECT_DEATH(
      {
        LateReturner r{};
        initStage(&r);
        resume(&r);
        resume(&r);
      },
      "");
}
