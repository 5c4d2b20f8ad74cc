// What every fuzz target shares: a check that stays on in every build, and
// the parameters a target draws from the tail of its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>   // std::fprintf
#include <cstdlib>  // std::abort

#include "tests/harness.h"  // WindowPlan

/// Aborts, naming the condition, whatever the build type: a target's checks
/// are its whole purpose, so NDEBUG must never remove them, and an abort is
/// what both libFuzzer and the replay driver report as a failure.
#define FUZZ_ASSERT(condition)                                                            \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: FUZZ_ASSERT(%s) failed\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

/// The fuzz input: the payload in front, the parameters taken from its
/// end, last byte first. A mutation that inserts or deletes payload bytes
/// then leaves the parameters where they were.
struct FuzzInput {
  const uint8_t* data;  ///< the payload's start
  size_t size;          ///< bytes not yet taken: the payload, once every parameter is
};

/// The last untaken byte, or 0 once the input is used up, so that every
/// input, however short, still names a complete set of parameters.
inline uint8_t takeByte(FuzzInput& input) {
  if (input.size == 0) return 0;
  return input.data[--input.size];
}

/// Four bytes, least significant first.
inline uint32_t takeU32(FuzzInput& input) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(takeByte(input)) << (8 * i);
  return value;
}

/// Largest window a plan drawn from the input may ask for, as a log: 2^16
/// bytes is already more than any stage needs to see a whole block boundary.
constexpr uint32_t largestWindowLog = 16;

/// A window plan from one byte and a seed: bits 0-6 give the largest window
/// as a power of two (1 byte up to 2^16), bit 7 makes the sizes seeded
/// random in [1, largest] instead of fixed. The zero byte of a short input
/// means one-byte windows, the hardest case.
inline WindowPlan takeWindowPlan(FuzzInput& input, uint32_t seed) {
  const uint8_t choice = takeByte(input);
  WindowPlan plan;
  plan.size = uint32_t(1) << ((choice & 0x7F) % (largestWindowLog + 1));
  plan.random = (choice & 0x80) != 0;
  plan.seed = seed;
  return plan;
}

/// Window plans of a round trip through an encoder and its decoder.
struct RoundTripPlans {
  WindowPlan encodeIn, encodeOut;  ///< the encoder's input and output windows
  WindowPlan decodeIn, decodeOut;  ///< the decoder's
};

/// A seed, then the four plans drawn from it.
inline RoundTripPlans takeRoundTripPlans(FuzzInput& input) {
  const uint32_t seed = takeU32(input);
  const WindowPlan encodeIn = takeWindowPlan(input, seed);
  const WindowPlan encodeOut = takeWindowPlan(input, seed + 1);
  const WindowPlan decodeIn = takeWindowPlan(input, seed + 2);
  const WindowPlan decodeOut = takeWindowPlan(input, seed + 3);
  return {encodeIn, encodeOut, decodeIn, decodeOut};
}

/// One window for the whole stream: the one-shot run the windowed runs
/// must agree with.
inline WindowPlan oneWindow(size_t payloadSize) {
  // Room for the whole output: the table framing of both passes adds at most
  // about as much again as the input, and a window must not be empty.
  return WindowPlan{uint32_t(2 * payloadSize + 65536)};
}
