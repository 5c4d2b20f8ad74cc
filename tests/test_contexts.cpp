// Contexts and threads: calls on many threads at once, each result checked
// byte for byte; a context reused across sizes, levels and directions giving
// a fresh context's bytes and keeping what it took; a memory failure in one
// thread's call reported as such while other threads' calls succeed.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "driver/library.h"
#include "tests/test_data.h"

namespace {

/// A real PE32+ x86-64 DLL, small enough to commit (tests/files/README.md).
std::vector<uint8_t> peFixture() {
  return readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-zlib1-win64.dll");
}

/// Holds each thread that arrives until all have, so that their calls run
/// at the same time. Not std::latch: mingw-w64's libstdc++ 12 waits on an
/// atomic through a condition variable that can miss the last arrival's
/// wake-up, leaving a thread waiting for good under Wine.
struct StartGate {
  std::mutex lock;               ///< guards waiting
  std::condition_variable open;  ///< signalled when the last thread arrives
  size_t waiting;                ///< threads yet to arrive
  explicit StartGate(size_t threads) : waiting(threads) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> held(lock);
    if (--waiting == 0) open.notify_all();
    open.wait(held, [this] { return waiting == 0; });
  }
};

/// A fresh directory of the system's temporary ones, removed with
/// everything in it; named for the thread's index.
struct ThreadDir {
  std::filesystem::path path;  ///< the directory
  explicit ThreadDir(int index) {
    path = std::filesystem::temp_directory_path() /
           ("packtool-contexts-" + std::to_string(index) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path);
  }
  ~ThreadDir() {
    std::error_code ignored;  // a failed clean-up is no test failure
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

/// Packs input on ctx (null: the thread's own context, through packtool_pack).
std::vector<uint8_t> packOn(packtool_ctx* ctx, const std::vector<uint8_t>& input, int level, int* status) {
  std::vector<uint8_t> packed(packtool_pack_bound(input.size()));
  size_t written = 0;
  *status = ctx != nullptr
                ? packtool_pack_ctx(ctx, packed.data(), packed.size(), input.data(), input.size(), level, &written)
                : packtool_pack(packed.data(), packed.size(), input.data(), input.size(), level, &written);
  packed.resize(written);
  return packed;
}

/// Expands packed on ctx (null: the thread's own context) into exactly size bytes.
std::vector<uint8_t> expandOn(packtool_ctx* ctx, const std::vector<uint8_t>& packed, size_t size, int* status) {
  std::vector<uint8_t> back(size);
  size_t written = 0;
  *status = ctx != nullptr ? packtool_expand_ctx(ctx, back.data(), back.size(), packed.data(), packed.size(), &written)
                           : packtool_expand(back.data(), back.size(), packed.data(), packed.size(), &written);
  back.resize(written);
  return back;
}

/// The packed bytes a context that never ran gives.
std::vector<uint8_t> freshPack(const std::vector<uint8_t>& input, int level) {
  packtool_ctx* ctx = packtool_ctx_create();
  int status = -1;
  std::vector<uint8_t> packed = packOn(ctx, input, level, &status);
  EXPECT_EQ(status, PACKTOOL_OK);
  packtool_ctx_free(ctx);
  return packed;
}

/// An input of n bytes of a kind picked by seed: executable code, random
/// bytes, a run of one byte, or the fixture's records.
std::vector<uint8_t> inputFor(size_t n, uint32_t seed) {
  const std::vector<uint8_t> pe = peFixture();
  std::vector<uint8_t> input;
  switch (seed % 3) {
    case 0:
      for (size_t i = 0; i < n; ++i) input.push_back(pe[(i + seed * 997) % pe.size()]);
      return input;
    case 1: return randomBytes(n, seed);
    default: return std::vector<uint8_t>(n, uint8_t(seed));
  }
}

}  // namespace

TEST(Contexts, ManyThreadsPackAndExpandDifferentInputsAtOnce) {
  constexpr size_t threadCount = 8;
  const size_t sizes[] = {0, 1, 1000, 4096, 70000, 300000};
  const int levels[] = {1, 3, -5, 19};
  // What each call must give, made beforehand one at a time.
  struct Job {
    std::vector<uint8_t> input, packed;
    int level;
  };
  std::vector<std::vector<Job>> jobs(threadCount);
  for (size_t t = 0; t < threadCount; ++t)
    for (size_t round = 0; round < 6; ++round) {
      const size_t size = sizes[(t + round) % std::size(sizes)];
      const int level = levels[(t * 7 + round) % std::size(levels)];
      std::vector<uint8_t> input = inputFor(size, uint32_t(t * 31 + round));
      std::vector<uint8_t> packed = freshPack(input, level);
      jobs[t].push_back(Job{std::move(input), std::move(packed), level});
    }
  std::vector<int> mismatches(threadCount, 0);
  StartGate start(threadCount);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threadCount; ++t)
    threads.emplace_back([&, t] {
      // Half the threads on contexts of their own, half on the simple functions.
      packtool_ctx* ctx = t % 2 == 0 ? packtool_ctx_create() : nullptr;
      start.arriveAndWait();
      for (const Job& job : jobs[t]) {
        int packed = -1, expanded = -1;
        const std::vector<uint8_t> bytes = packOn(ctx, job.input, job.level, &packed);
        const std::vector<uint8_t> back = expandOn(ctx, bytes, job.input.size(), &expanded);
        if (packed != PACKTOOL_OK || bytes != job.packed || expanded != PACKTOOL_OK || back != job.input)
          ++mismatches[t];
      }
      packtool_ctx_free(ctx);
    });
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < threadCount; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(Contexts, TwoThreadsSharingNothingButTheLibrary) {
  // Each thread makes its own input, files and buffers, packs and expands
  // them through memory and through files, and checks its own results.
  StartGate start(2);
  int results[2] = {-1, -1};
  auto work = [&](int t) {
    const ThreadDir dir(t);
    const std::vector<uint8_t> input = inputFor(size_t(150000 + 40000 * t), uint32_t(t));
    writeAll(dir / "in", input);
    start.arriveAndWait();
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
      int packed = -1, expanded = -1;
      const std::vector<uint8_t> bytes = packOn(nullptr, input, 1 + 2 * t, &packed);
      failures += packed != PACKTOOL_OK || expandOn(nullptr, bytes, input.size(), &expanded) != input ||
                  expanded != PACKTOOL_OK;
      failures += packtool_pack_file((dir / "in").c_str(), (dir / "in.pt").c_str(), 1 + 2 * t) != PACKTOOL_OK ||
                  readAll(dir / "in.pt") != bytes;
      failures += packtool_expand_file((dir / "in.pt").c_str(), (dir / "out").c_str()) != PACKTOOL_OK ||
                  readAll(dir / "out") != input;
    }
    results[t] = failures;
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
}

TEST(Contexts, AReusedContextGivesAFreshOnesBytesAndKeepsWhatItTook) {
  packtool_ctx* ctx = packtool_ctx_create();
  ASSERT_NE(ctx, nullptr);
  struct Step {
    size_t size;
    int level;
  };
  // Growing, shrinking, back to the largest; levels that change zstd's
  // tables and strategy between calls.
  const Step steps[] = {{1000, 1}, {300000, 3}, {10, 19}, {0, 1}, {65536, -5}, {300000, 1}, {1, 22}, {4096, 1}};
  size_t largest = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.size) + " bytes at level " + std::to_string(step.level));
    const std::vector<uint8_t> input = inputFor(step.size, uint32_t(step.size));
    int status = -1;
    const std::vector<uint8_t> packed = packOn(ctx, input, step.level, &status);
    ASSERT_EQ(status, PACKTOOL_OK);
    EXPECT_EQ(packed, freshPack(input, step.level));
    EXPECT_EQ(expandOn(ctx, packed, input.size(), &status), input);
    EXPECT_EQ(status, PACKTOOL_OK);
    // A damaged stream on the same context fails as damage and leaves it
    // as good as before.
    std::vector<uint8_t> damaged = packed;
    damaged[damaged.size() / 2 + 2] ^= 0x40;
    if (damaged.size() > 8) {
      expandOn(ctx, damaged, input.size(), &status);
      EXPECT_EQ(status, PACKTOOL_DAMAGED);
    }
    largest = std::max(largest, packtool_ctx_size(ctx));
  }
  // Every size has been seen: calls at these sizes take nothing more.
  for (const Step& step : steps) {
    const std::vector<uint8_t> input = inputFor(step.size, uint32_t(step.size));
    int status = -1;
    const std::vector<uint8_t> packed = packOn(ctx, input, step.level == 22 || step.level == 19 ? 1 : step.level, &status);
    EXPECT_EQ(expandOn(ctx, packed, input.size(), &status), input);
  }
  EXPECT_LE(packtool_ctx_size(ctx), largest);
  EXPECT_GT(packtool_ctx_size(ctx), sizeof(packtool_ctx));
  packtool_ctx_free(ctx);
}

TEST(Contexts, AContextTakingTurnsBetweenArm64AndX64ImagesGivesAFreshOnesBytes) {
  // The ARM64 image packs as version 2 with its own branch filter, the x64
  // one as version 1: a used context must not carry one's choice into the other,
  // nor version 2's shorter match at level 1 into a version-1 file.
  const std::vector<uint8_t> arm64 =
      readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-conpty-console-list-arm64.node");
  const std::vector<uint8_t> x64 = peFixture();
  packtool_ctx* ctx = packtool_ctx_create();
  ASSERT_NE(ctx, nullptr);
  for (const int level : {3, 1}) {
    for (const std::vector<uint8_t>* input : {&arm64, &x64, &arm64, &x64}) {
      int status = -1;
      const std::vector<uint8_t> packed = packOn(ctx, *input, level, &status);
      ASSERT_EQ(status, PACKTOOL_OK);
      EXPECT_EQ(packed, freshPack(*input, level)) << level;
      EXPECT_EQ(expandOn(ctx, packed, input->size(), &status), *input);
      EXPECT_EQ(status, PACKTOOL_OK);
    }
  }
  packtool_ctx_free(ctx);
}

TEST(Contexts, ANullContextGivesAStatus) {
  uint8_t buffer[256];
  size_t written = 7;
  EXPECT_EQ(packtool_pack_ctx(nullptr, buffer, sizeof buffer, "a", 1, 1, &written), PACKTOOL_NO_MEMORY);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(packtool_expand_ctx(nullptr, buffer, sizeof buffer, buffer, 8, &written), PACKTOOL_NO_MEMORY);
  EXPECT_EQ(packtool_pack_file_ctx(nullptr, "in", "out", 1), PACKTOOL_NO_MEMORY);
  EXPECT_EQ(packtool_expand_file_ctx(nullptr, "in", "out"), PACKTOOL_NO_MEMORY);
  EXPECT_EQ(packtool_ctx_size(nullptr), 0u);
  packtool_ctx_free(nullptr);
}

TEST(Contexts, AMemoryFailureInOneThreadIsStatusOneWhileOthersSucceed) {
  // 8 MiB of executable code: its table blocks and zstd's window cannot fit
  // in 2 MiB, so the limited context fails inside its calls; the others run
  // at the same time on the same inputs.
  const std::vector<uint8_t> input = inputFor(size_t(8) << 20, 0);
  const std::vector<uint8_t> packed = freshPack(input, 1);
  std::vector<uint8_t> damaged = packed;
  damaged[damaged.size() - 5] ^= 1;  // the checksum
  constexpr uint64_t limit = uint64_t(2) << 20;

  int limitedPack = -1, limitedExpand = -1, goodPack = -1, goodExpand = -1, damagedExpand = -1;
  std::vector<uint8_t> goodPacked, goodBack;
  StartGate start(3);
  std::thread limited([&] {
    packtool_ctx* ctx = packtool_ctx_create();
    limitContextMemory(ctx, limit);
    start.arriveAndWait();
    packOn(ctx, input, 1, &limitedPack);
    expandOn(ctx, packed, input.size(), &limitedExpand);
    packtool_ctx_free(ctx);
  });
  std::thread good([&] {
    start.arriveAndWait();
    goodPacked = packOn(nullptr, input, 1, &goodPack);
    goodBack = expandOn(nullptr, packed, input.size(), &goodExpand);
  });
  std::thread broken([&] {
    start.arriveAndWait();
    expandOn(nullptr, damaged, input.size(), &damagedExpand);
  });
  limited.join();
  good.join();
  broken.join();
  EXPECT_EQ(limitedPack, PACKTOOL_NO_MEMORY);
  EXPECT_EQ(limitedExpand, PACKTOOL_NO_MEMORY);
  EXPECT_EQ(goodPack, PACKTOOL_OK);
  EXPECT_EQ(goodPacked, packed);
  EXPECT_EQ(goodExpand, PACKTOOL_OK);
  EXPECT_EQ(goodBack, input);
  EXPECT_EQ(damagedExpand, PACKTOOL_DAMAGED);
}

TEST(Contexts, AContextThatRanOutOfMemoryWorksOnceItHasMemory) {
  const std::vector<uint8_t> input = inputFor(size_t(3) << 20, 0);
  const std::vector<uint8_t> packed = freshPack(input, 3);
  packtool_ctx* ctx = packtool_ctx_create();
  // Enough for the chains' set-up, too little for the table blocks: the
  // failure comes from inside the run, through the engine's memory flag.
  limitContextMemory(ctx, uint64_t(3) << 20);
  int status = -1;
  expandOn(ctx, packed, input.size(), &status);
  EXPECT_EQ(status, PACKTOOL_NO_MEMORY);
  packOn(ctx, input, 3, &status);
  EXPECT_EQ(status, PACKTOOL_NO_MEMORY);
  limitContextMemory(ctx, 0);
  EXPECT_EQ(packOn(ctx, input, 3, &status), packed);
  EXPECT_EQ(status, PACKTOOL_OK);
  EXPECT_EQ(expandOn(ctx, packed, input.size(), &status), input);
  EXPECT_EQ(status, PACKTOOL_OK);
  packtool_ctx_free(ctx);
}

TEST(Contexts, ASecondCallTakesNoNewMemory) {
  // Once a call at a size has run, the context's blocks are all a call at
  // that size or below needs: with its memory capped at what it holds, the
  // same calls still succeed, with the same bytes.
  const std::vector<uint8_t> large = inputFor(400000, 0), small = inputFor(3000, 3);
  packtool_ctx* ctx = packtool_ctx_create();
  int status = -1;
  const std::vector<uint8_t> packedLarge = packOn(ctx, large, 3, &status);
  ASSERT_EQ(status, PACKTOOL_OK);
  EXPECT_EQ(expandOn(ctx, packedLarge, large.size(), &status), large);
  limitContextMemory(ctx, ctx->engine.memory.held);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(packOn(ctx, large, 3, &status), packedLarge);
    EXPECT_EQ(status, PACKTOOL_OK);
    EXPECT_EQ(expandOn(ctx, packedLarge, large.size(), &status), large);
    EXPECT_EQ(status, PACKTOOL_OK);
    const std::vector<uint8_t> packedSmall = packOn(ctx, small, 3, &status);
    EXPECT_EQ(status, PACKTOOL_OK);
    EXPECT_EQ(packedSmall, freshPack(small, 3));
  }
  packtool_ctx_free(ctx);
}
