// The x86/PE branch filter's buffer kernels and their contract: rewrites the
// rel32 operands of calls, jumps, conditional jumps and a set of RIP-relative
// instructions as rearranged absolute targets (encoder), and back (decoder).
// One byte out per byte in. The stages that run them are in x86_stage.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filters/cpu.h"
#include "filters/scan_door.h"

/// Filter state carried from byte to byte; the stage-specific part of an
/// X86Encoder or X86Decoder. The window is an 8-byte delay line: oldWord
/// followed by newWord, read as one little-endian 64-bit value, oldest first.
struct X86FilterState {
  uint32_t newWord;    ///< the four newest window bytes; bits 24-31 hold the byte taken in last
  uint32_t oldWord;    ///< the four oldest window bytes; bits 0-7 hold the next byte to emit
  uint32_t position;   ///< position counter of the byte taken in next (modulo 2^32)
  uint32_t guard;      ///< pattern tests are skipped while position lies 1 to 16 below it
  uint32_t emptyMask;  ///< bit (7 - k) set: window slot k (0 = oldest) holds no byte; bits 8+ stay 0
  // The encoder converts operands inside its window, but the decoder sees the
  // bytes the encoder took in. The PE signature test must look at the same
  // bytes in both directions, so the encoder keeps its window unconverted too.
  uint32_t rawNewWord;  ///< encoder only: newWord as taken in, before any conversion
  uint32_t rawOldWord;  ///< encoder only: oldWord as taken in, before any conversion
};

/// Initial values of X86FilterState.
constexpr uint32_t x86InitialGuard = 5;        ///< no pattern test before the window holds an opcode and operand
constexpr uint32_t x86InitialEmptyMask = 0xFF;  ///< all eight window slots empty

/// Puts the state at its initial values (an empty window at position 0).
inline void x86InitState(X86FilterState* state) {
  *state = X86FilterState{0, 0, 0, x86InitialGuard, x86InitialEmptyMask, 0, 0};
}

// ---- Scan paths --------------------------------------------------------------

/// The ways the kernels look for operands, slowest first. Both give the
/// same bytes; the kernels run the one chosenScanPath names (scan_door.h).
enum class X86ScanPath : uint8_t {
  Sse2,  ///< 16 bytes at a time; every x86-64 processor
  Avx2,  ///< 32 bytes at a time and exact; processors with AVX2, POPCNT and BMI1 (cpu.h)
};

/// The x86 filter's scan paths, for the door.
template <>
struct ScanPathList<X86ScanPath> {
  /// Number of paths.
  static constexpr size_t count = 2;
  static bool available(X86ScanPath path) { return path == X86ScanPath::Sse2 || cpuFeatures().avx2; }
};

// ---- Buffer kernels ---------------------------------------------------------
//
// x86Encode and x86Decode run the filter over [*ip, iend) into [*op, oend) and
// advance both cursors. Each converts as many bytes as both buffers allow: it
// stops when the input is used up, or when the next byte would be emitted and
// the output is full. The first eight bytes of a stream only fill the window,
// so the output lags the input by up to eight bytes; at the end of the stream,
// x86Flush emits them. Calling again with the next buffers continues the
// stream exactly as if it had come in one piece, for any split. Nothing is
// written at or beyond the final *op. The buffers must not overlap. Neither
// kernel ever fails: every byte sequence is valid input in both directions.
void x86Encode(X86FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend);
void x86Decode(X86FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend);

/// End of the stream, either direction: emits the bytes left in the window,
/// unchanged and oldest first, until the output is full. Returns true once the
/// window is empty; the state is then back at its initial values.
inline bool x86Flush(X86FilterState* state, uint8_t** op, uint8_t* oend) {
  while ((state->emptyMask & 0xFF) != 0xFF) {
    const bool slotEmpty = (state->emptyMask & 0x80) != 0;
    if (!slotEmpty && *op >= oend) return false;  // no room for the oldest byte
    const uint8_t oldest = uint8_t(state->oldWord);
    state->oldWord = (state->oldWord >> 8) | (state->newWord << 24);
    state->newWord >>= 8;
    state->emptyMask = ((state->emptyMask << 1) | 1) & 0xFF;
    if (!slotEmpty) *(*op)++ = oldest;
  }
  x86InitState(state);
  return true;
}
