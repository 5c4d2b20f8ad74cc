// The library's C functions: round trips through memory and files, every
// capacity at the edge, hostile input that must stay inside its buffers,
// many threads at once, and a thread with too little stack.
#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "packtool.h"
#include "tests/cli.h"
#include "tests/corpus.h"

namespace {

/// Bytes that guard a buffer's end: a write beyond the capacity shows.
constexpr size_t guard = 64;
constexpr uint8_t guardByte = 0xA5;

// Sizes the destination by packtool_pack_bound, then cuts it to the bytes written. EXPECT_EQ lets
// a failed call carry on, so callers then get whatever length written holds, 0 if the call left it
// alone.
std::vector<uint8_t> pack(const std::vector<uint8_t>& input, int level) {
  std::vector<uint8_t> packed(packtool_pack_bound(input.size()));
  size_t written = 0;
  EXPECT_EQ(packtool_pack(packed.data(), packed.size(), input.data(), input.size(), level, &written), PACKTOOL_OK);
  packed.resize(written);
  return packed;
}

/// Expands packed into a buffer of capacity bytes; the status, the bytes
/// written, and whether the guard behind the capacity is intact.
struct Expanded {
  int status;
  std::vector<uint8_t> bytes;
  bool guardIntact;
};
Expanded expand(const std::vector<uint8_t>& packed, size_t capacity) {
  // The library is told only capacity, while the buffer really runs 64 bytes further, so a small
  // overrun lands in memory the test owns and can inspect.
  std::vector<uint8_t> buffer(capacity + guard, guardByte);
  size_t written = 0;
  const int status = packtool_expand(buffer.data(), capacity, packed.data(), packed.size(), &written);
  bool intact = true;
  for (size_t i = capacity; i < buffer.size(); ++i) intact = intact && buffer[i] == guardByte;
  // This must follow the guard check, since shrinking to written cuts the guard off. When written
  // is 0, bytes comes back empty.
  buffer.resize(written);
  return {status, buffer, intact};
}

std::vector<std::vector<uint8_t>> samples() {
  // From an empty input and a single byte to 200000 random bytes, which hardly compress, and
  // 300000 zeros, which compress very well.
  return {{}, {0x4D}, peFixture(), randomBytes(200000, 3), std::vector<uint8_t>(300000, 0)};
}

}  // namespace

TEST(Library, PacksAsTheProgramDoesAndExpandsBack) {
  TempDir dir;
  for (const std::vector<uint8_t>& input : samples()) {
    for (const int level : {1, 19}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, level " + std::to_string(level));
      const std::vector<uint8_t> packed = pack(input, level);
      writeAll(dir / "in", input);
      ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "in.pt", std::to_string(level)}).status, 0);
      // Compares byte for byte, so the library and the program must be given the same level and
      // must produce the same output for it.
      EXPECT_EQ(packed, readAll(dir / "in.pt"));
      uint64_t claimed = 0;
      EXPECT_EQ(packtool_expanded_size(packed.data(), packed.size(), &claimed), PACKTOOL_OK);
      EXPECT_EQ(claimed, input.size());
      // The capacity is exactly the original size, so for the empty sample it is 0 and only the
      // guard lies behind the pointer.
      const Expanded back = expand(packed, input.size());
      EXPECT_EQ(back.status, PACKTOOL_OK);
      EXPECT_EQ(back.bytes, input);
      EXPECT_TRUE(back.guardIntact);
    }
  }
}

TEST(Library, TheCorpusRoundTripsThroughMemory) {
  // Only the first corpus file decides whether the test is skipped; once that one is there, a
  // later file that reads as empty does not skip it.
  SKIP_WITHOUT_CORPUS(!readCorpusFile(corpusFiles[0]).empty());
  for (const char* name : corpusFiles) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> input = readCorpusFile(name);
    const Expanded back = expand(pack(input, 1), input.size());
    EXPECT_EQ(back.status, PACKTOOL_OK);
    EXPECT_TRUE(back.bytes == input);
  }
}

TEST(Library, CapacitiesAtTheEdge) {
  const std::vector<uint8_t> input = peFixture();
  const std::vector<uint8_t> packed = pack(input, 3);
  // Expanding: one byte short is refused before a byte is written; exact
  // and larger capacities work.
  Expanded shortOne = expand(packed, input.size() - 1);
  EXPECT_EQ(shortOne.status, PACKTOOL_DST_TOO_SMALL);
  EXPECT_TRUE(shortOne.bytes.empty());
  EXPECT_TRUE(shortOne.guardIntact);
  for (const size_t capacity : {input.size(), input.size() + 1, input.size() * 2}) {
    // Comparing whole vectors also proves that written is the original size and not the capacity
    // offered, even at twice the size.
    const Expanded back = expand(packed, capacity);
    EXPECT_EQ(back.status, PACKTOOL_OK);
    EXPECT_EQ(back.bytes, input);
    EXPECT_TRUE(back.guardIntact);
  }
  // Packing: the exact size works, one byte less is too small, and nothing
  // is written past the capacity.
  for (const auto& [capacity, status] : {std::pair{packed.size(), int(PACKTOOL_OK)},
                                         std::pair{packed.size() - 1, int(PACKTOOL_DST_TOO_SMALL)},
                                         std::pair{size_t(3), int(PACKTOOL_DST_TOO_SMALL)}}) {
    std::vector<uint8_t> buffer(capacity + guard, guardByte);
    size_t written = 0;
    // The level must stay the 3 that packed was made with: packed.size() is the exact size for
    // that level only.
    EXPECT_EQ(packtool_pack(buffer.data(), capacity, input.data(), input.size(), 3, &written), status) << capacity;
    for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], guardByte) << capacity;
    if (status == PACKTOOL_OK) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(written)), packed);
    }
  }
}

TEST(Library, PackBoundHoldsForTablesAsDenseAsTheyCanBe) {
  // Records of stride 2 whose field climbs in large steps, 22 to a table,
  // tables back to back: the most descriptors a block can carry.
  std::vector<uint8_t> input;
  for (int table = 0; table < 4000; ++table) {
    // Each table starts elsewhere, modulo 65536. Table 1 starts at 7919 and climbs by 97 to 9956
    // in its 22nd record; table 2 starts afresh at 15838.
    uint16_t field = uint16_t(table * 7919);
    for (int record = 0; record < 22; ++record, field = uint16_t(field + 97)) {
      // Low byte first: 7919 is 0x1EEF and is stored as EF 1E. All tables together make 4000 * 22
      // * 2 = 176000 bytes.
      input.push_back(uint8_t(field));
      input.push_back(uint8_t(field >> 8));
    }
  }
  const std::vector<uint8_t> random = randomBytes(1 << 20, 5);
  // The cast gives both pointers the same const type; without it the braced list has no single
  // element type and the loop does not compile.
  for (const std::vector<uint8_t>* sample : {static_cast<const std::vector<uint8_t>*>(&input), &random}) {
    std::vector<uint8_t> packed(packtool_pack_bound(sample->size()));
    size_t written = 0;
    // The capacity is the bound itself, so a bound that is too low shows up here as
    // PACKTOOL_DST_TOO_SMALL.
    EXPECT_EQ(packtool_pack(packed.data(), packed.size(), sample->data(), sample->size(), 1, &written), PACKTOOL_OK);
    EXPECT_LE(written, packed.size());
  }
}

TEST(Library, HostileInputStaysInsideItsBuffers) {
  const std::vector<uint8_t> input = peFixture();
  const std::vector<uint8_t> packed = pack(input, 1);
  // A fixed seed gives the same damage at every run, so a failure can be repeated.
  std::mt19937 draw(11);
  std::vector<std::vector<uint8_t>> hostile = {{}, {1, 2, 3}};
  for (size_t cut : {size_t(4), size_t(5), packed.size() / 2, packed.size() - 1})
    hostile.push_back(std::vector<uint8_t>(packed.begin(), packed.begin() + long(cut)));
  for (int flip = 0; flip < 40; ++flip) {
    std::vector<uint8_t> damaged = packed;
    // The first four bytes are left as they are, so the damage always falls behind them. The xor
    // value is 1 to 255, never 0, so every copy really differs from packed in one byte.
    damaged[4 + draw() % (damaged.size() - 4)] ^= uint8_t(1 + draw() % 255);
    hostile.push_back(damaged);
  }
  std::vector<uint8_t> trailing = packed;
  // Appends everything behind the first four bytes a second time. The range is taken from packed
  // because a vector must not be given a range of its own elements to insert.
  trailing.insert(trailing.end(), packed.begin() + 4, packed.end());
  hostile.push_back(trailing);
  for (const std::vector<uint8_t>& bytes : hostile) {
    for (const size_t capacity : {size_t(0), input.size() - 1, input.size(), input.size() + 4096}) {
      const Expanded result = expand(bytes, capacity);
      EXPECT_TRUE(result.guardIntact);
      EXPECT_TRUE(result.status == PACKTOOL_OK || result.status == PACKTOOL_DAMAGED ||
                  result.status == PACKTOOL_DST_TOO_SMALL)
          << result.status;
      // Damaged input may still be accepted, but only if it gives exactly the original bytes;
      // wrong bytes reported as a success fail here.
      if (result.status == PACKTOOL_OK) {
        EXPECT_EQ(result.bytes, input);
      }
    }
  }
}

TEST(Library, ManyThreadsAtOnce) {
  const std::vector<std::vector<uint8_t>> inputs = samples();
  std::vector<std::thread> threads;
  std::vector<int> failures(16, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop goes on changing it while threads run; the rest is
    // shared by reference and outlives them. Each thread writes only its own element of failures,
    // so no lock is needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // Neighbouring threads work on different samples at the same time: with five samples,
        // thread 3 takes 3, 4, 0 and 1.
        const std::vector<uint8_t>& input = inputs[(t + size_t(round)) % inputs.size()];
        // The spare byte keeps back from being empty even for the empty sample.
        std::vector<uint8_t> packed(packtool_pack_bound(input.size())), back(input.size() + 1);
        size_t written = 0, expanded = 0;
        if (packtool_pack(packed.data(), packed.size(), input.data(), input.size(), 1, &written) != PACKTOOL_OK ||
            packtool_expand(back.data(), back.size(), packed.data(), written, &expanded) != PACKTOOL_OK ||
            expanded != input.size() || !std::equal(input.begin(), input.end(), back.begin()))
          ++failures[t];
      }
    });
  }
  // Every thread must be joined before failures is read.
  for (std::thread& thread : threads) thread.join();
  for (const int failed : failures) EXPECT_EQ(failed, 0);
}

TEST(Library, AThreadWithTooLittleStackGetsAStatus) {
  const std::vector<uint8_t> input = peFixture();
  const std::vector<uint8_t> packed = pack(input, 1);
  struct Run {
    const std::vector<uint8_t>* packed;  ///< what the thread expands
    int status;                          ///< what the call gave
  };
  // A stack of 256 KiB must be refused with a status instead of crashing, and one of 4 MiB must be
  // enough.
  for (const auto& [stack, expected] : {std::pair{size_t(256) << 10, int(PACKTOOL_NO_MEMORY)},
                                        std::pair{size_t(4) << 20, int(PACKTOOL_OK)}}) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack);
    // The -1 is none of the expected statuses, so it shows if the thread never stored a result.
    Run run{&packed, -1};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* p) -> void* {
                    Run& r = *static_cast<Run*>(p);
                    // The output bytes live on the heap, so they take nothing from the small stack
                    // under test.
                    std::vector<uint8_t> out(1 << 20);
                    size_t written = 0;
                    r.status = packtool_expand(out.data(), out.size(), r.packed->data(), r.packed->size(), &written);
                    return nullptr;
                  },
                  &run),
              0);
    // run is a local that the thread writes through a pointer, so the join must come before status
    // is read and before run goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.status, expected) << stack;
  }
}

TEST(Library, FilesKeepTheProgramsGuarantees) {
  TempDir dir;
  const std::vector<uint8_t> input = peFixture();
  writeAll(dir / "app.dll", input);
  EXPECT_EQ(packtool_pack_file((dir / "app.dll").c_str(), (dir / "app.pt").c_str(), 19), PACKTOOL_OK);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt", "19"}).status, 0);
  EXPECT_EQ(readAll(dir / "app.pt"), readAll(dir / "reference.pt"));
  EXPECT_EQ(packtool_expand_file((dir / "app.pt").c_str(), (dir / "back.dll").c_str()), PACKTOOL_OK);
  EXPECT_EQ(readAll(dir / "back.dll"), input);
  // Failures leave OUTPUT as it was, with nothing beside it.
  const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
  writeAll(dir / "out", kept);
  // app.dll is the unpacked original, so it stands in for a file that is not packed data.
  EXPECT_EQ(packtool_expand_file((dir / "app.dll").c_str(), (dir / "out").c_str()), PACKTOOL_DAMAGED);
  EXPECT_EQ(packtool_pack_file((dir / "missing").c_str(), (dir / "out").c_str(), 1), PACKTOOL_NO_INPUT);
  // Input and output are the same path here, and the file must survive being named as both.
  EXPECT_EQ(packtool_pack_file((dir / "out").c_str(), (dir / "out").c_str(), 1), PACKTOOL_SAME_FILE);
  EXPECT_EQ(readAll(dir / "out"), kept);
  EXPECT_TRUE(temporaryFiles(dir.path).empty());
}

TEST(Library, EveryStatusHasItsPhrase) {
  // The loop relies on the statuses being consecutive, with PACKTOOL_DST_TOO_SMALL the last. A
  // status whose text is the same as that for -1 fails.
  for (int status = PACKTOOL_OK; status <= PACKTOOL_DST_TOO_SMALL; ++status)
    EXPECT_STRNE(packtool_status_text(status), packtool_status_text(-1)) << status;
  EXPECT_STREQ(packtool_status_text(PACKTOOL_DAMAGED), "damaged or not packed data");
}
