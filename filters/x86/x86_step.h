// The step logic both directions of the x86 filter share: opcode rows,
// conversions, the one-byte step, the fast span over whole buffers, and the
// stage body. Included by the encoder and decoder sources only.
#pragma once
#include <emmintrin.h>  // SSE2: the candidate scan

#include <cstddef>
#include <cstdint>
#include <cstring>  // memcpy

#include "filters/x86/x86.h"

// ---- Tuning parameters ------------------------------------------------------

/// The candidate scan reads this far past the step it reaches, so the fast
/// span stops that much short of the end of the input.
constexpr size_t x86ScanReach = 64;

/// Shortest run of steps worth a fast span; shorter stretches go byte by byte.
constexpr size_t x86MinimumSpan = 64;

// ---- Opcode rows and conversions --------------------------------------------

/// One row of the opcode table: it matches when (oldWord & mask) == value.
struct X86OpcodeRow {
  uint32_t mask;   ///< bits of oldWord the row looks at (old0 never)
  uint32_t value;  ///< what those bits must be
};

/// The opcodes whose following rel32 or disp32 is converted. The rows exclude
/// one another; old3 is the opcode or ModRM byte right before the operand.
constexpr X86OpcodeRow x86OpcodeRows[] = {
    {0xFE000000, 0xE8000000},  // E8/E9: CALL rel32, JMP rel32
    {0xF0FF0000, 0x800F0000},  // 0F 80..8F: Jcc rel32
    {0xC7FFFB00, 0x058D4800},  // 48/4C 8D modrm: REX.W LEA reg, [RIP+disp32]
    {0xC7FD0000, 0x05890000},  // 89/8B modrm: MOV to or from [RIP+disp32]
    {0xC7FEFF00, 0x05100F00},  // 0F 10/11 modrm: SSE moves, RIP-relative
    {0xC7F0FF00, 0x05500F00},  // 0F 50..5F modrm: SSE operations, RIP-relative
    {0xC7FEFF00, 0x05B60F00},  // 0F B6/B7 modrm: MOVZX, RIP-relative
};

inline bool x86OpcodeMatches(uint32_t oldWord) {
  bool matched = false;
  for (const X86OpcodeRow& row : x86OpcodeRows) matched |= (oldWord & row.mask) == row.value;
  return matched;
}

/// The operand's top byte is 00 or FF: a displacement within -16 MiB .. +16 MiB - 1.
inline bool x86Qualifies(uint32_t operand) { return operand + 0x01000000 <= 0x01FFFFFF; }

/// Width of the absolute target a converted operand holds.
constexpr uint32_t x86TargetMask = 0x01FFFFFF;

/// Encoder: the 25-bit target T = operand + position + 2^24, stored as
/// bits 17-24, 9-16, 1-8 of T, then 00 if bit 0 of T is set, else FF.
inline uint32_t x86ForwardConvert(uint32_t operand, uint32_t position) {
  const uint32_t target = (operand + position + 0x01000000) & x86TargetMask;
  const uint32_t high = target >> 1;
  const uint32_t swapped = ((high >> 16) & 0xFF) | (high & 0xFF00) | ((high & 0xFF) << 16);
  return (swapped | ((target & 1) << 24)) - 0x01000000;
}

/// Decoder: undoes x86ForwardConvert at the same position.
inline uint32_t x86InverseConvert(uint32_t operand, uint32_t position) {
  const uint32_t biased = operand + 0x01000000;
  const uint32_t target = ((biased >> 24) & 1) | (((biased >> 16) & 0xFF) << 1) |
                          (((biased >> 8) & 0xFF) << 9) | ((biased & 0xFF) << 17);
  return ((target - position) & x86TargetMask) - 0x01000000;
}

/// The PE header signatures that restart the position counter: "PE\0\0"
/// followed by machine 0x014C with 5 sections, or machine 0x8664 with 8.
constexpr uint32_t x86PeMagic = 0x00004550;
constexpr uint32_t x86PeI386Five = 0x0005014C;   ///< machine 0x014C, NumberOfSections 5
constexpr uint32_t x86PeAmd64Eight = 0x00088664;  ///< machine 0x8664, NumberOfSections 8
constexpr uint32_t x86PeRestart = 0x400000;      ///< position of the byte taken in at a restart

inline bool x86PeSignature(uint32_t oldWord, uint32_t newWord) {
  return oldWord == x86PeMagic && (newWord == x86PeI386Five || newWord == x86PeAmd64Eight);
}

// ---- One step ---------------------------------------------------------------

/// Takes in byte c: tests and converts at the old end of the window, checks
/// for a PE header, shifts, and emits the oldest byte through op once the
/// window is full. The caller guarantees room for that byte.
template <bool Encoding>
inline void x86Step(X86FilterState& s, uint8_t c, uint8_t*& op) {
  const uint32_t p = s.position;
  if (p + 16 - s.guard > 15) {
    if (x86OpcodeMatches(s.oldWord)) {
      s.guard = p + 4;  // the operand's own bytes are not opcodes
      if (x86Qualifies(s.newWord))
        s.newWord = Encoding ? x86ForwardConvert(s.newWord, p) : x86InverseConvert(s.newWord, p);
    } else {
      s.guard = p;
    }
  }
  s.position = p + 1;
  // The decoder's window holds what the encoder took in; the encoder tests
  // its unconverted copy so that both agree on every restart.
  if (x86PeSignature(Encoding ? s.rawOldWord : s.oldWord, Encoding ? s.rawNewWord : s.newWord)) {
    s.guard += x86PeRestart - p;
    s.position = x86PeRestart + 1;
  }
  const bool slotEmpty = (s.emptyMask & 0x80) != 0;
  const uint8_t oldest = uint8_t(s.oldWord);
  s.oldWord = (s.oldWord >> 8) | (s.newWord << 24);
  s.newWord = (s.newWord >> 8) | (uint32_t(c) << 24);
  if constexpr (Encoding) {
    s.rawOldWord = (s.rawOldWord >> 8) | (s.rawNewWord << 24);
    s.rawNewWord = (s.rawNewWord >> 8) | (uint32_t(c) << 24);
  }
  s.emptyMask = (s.emptyMask << 1) & 0xFF;
  if (!slotEmpty) *op++ = oldest;
}

// ---- Fast span ----------------------------------------------------------------
//
// With the window full, the output is the input delayed by eight bytes except
// at converted operands. A fast span therefore copies the window and the input
// to the output, 64 bytes at a time, and visits only the steps of those bytes
// where something can happen, patching converted operands in place. The output doubles as the
// window: at step j, op[j .. j+8) holds the window as the byte-by-byte filter
// would hold it, and ip[j-8 .. j) holds it as taken in.
//
// Which steps can act is decided from the input bytes. A row match at a step
// does not depend on whether its window holds converted or unconverted
// operand bytes (a qualifying operand ends in 00 or FF, which no row accepts
// in old3, old2 or, where a row looks at old1, old1), so the scan may read the
// input. The encoder's signature test reads the input anyway. The decoder's
// reads its restored window, which the scan cannot see; it is handled where a
// restore happens.

inline uint32_t x86Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void x86Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

/// Bit i set: the step whose old3 is q[i] may match a row or see "PE\0\0" in
/// its oldWord (rows 3 to 7 are tested loosely; x86OpcodeMatches decides).
/// Reads q[-3 .. 16).
inline uint32_t x86Candidates16(const uint8_t* q) {
  const __m128i old3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i old2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
  const __m128i old1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 2));
  const __m128i old0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 3));
  auto bytes = [](int v) { return _mm_set1_epi8(char(v)); };
  auto is = [&](__m128i x, int mask, int value) {
    return _mm_cmpeq_epi8(_mm_and_si128(x, bytes(mask)), bytes(value));
  };
  const __m128i callJump = is(old3, 0xFE, 0xE8);
  const __m128i conditional = _mm_and_si128(is(old3, 0xF0, 0x80), _mm_cmpeq_epi8(old2, bytes(0x0F)));
  // ModRM of a RIP-relative operand behind 8D/89/8B (8F slips through) or 0F xx.
  const __m128i ripOpcode = _mm_or_si128(is(old2, 0xF9, 0x89), _mm_cmpeq_epi8(old1, bytes(0x0F)));
  const __m128i ripRelative = _mm_and_si128(is(old3, 0xC7, 0x05), ripOpcode);
  const __m128i zeros = _mm_cmpeq_epi8(_mm_or_si128(old3, old2), _mm_setzero_si128());
  const __m128i pe = _mm_and_si128(
      zeros, _mm_and_si128(_mm_cmpeq_epi8(old1, bytes(0x45)), _mm_cmpeq_epi8(old0, bytes(0x50))));
  const __m128i any = _mm_or_si128(_mm_or_si128(callJump, conditional), _mm_or_si128(ripRelative, pe));
  return uint32_t(_mm_movemask_epi8(any));
}

/// Copies 64 bytes; inline, since a library call costs more than the copy.
inline void x86Copy64(uint8_t* to, const uint8_t* from) {
  for (int i = 0; i < 64; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}

/// x86Candidates16 over 64 bytes; reads q[-3 .. 64).
inline uint64_t x86Candidates64(const uint8_t* q) {
  return uint64_t(x86Candidates16(q)) | (uint64_t(x86Candidates16(q + 16)) << 16) |
         (uint64_t(x86Candidates16(q + 32)) << 32) | (uint64_t(x86Candidates16(q + 48)) << 48);
}

/// Steps the decoder visits at the start of a span whatever the scan says: a
/// restore just before the span can leave a signature in the window up to
/// the fifth step.
constexpr uint64_t x86DecoderStartVisits = 0x1F;

/// Runs `steps` steps with the window full. Requires ip[-8 .. steps +
/// x86ScanReach) readable, ip[-8 .. 0) being the last eight bytes taken in,
/// and op[0 .. steps + 8) writable. Writes op[0 .. steps + 8); the last eight
/// of those are the window left behind, which the caller emits again.
template <bool Encoding>
inline void x86FastSpan(X86FilterState& s, const uint8_t* ip, uint8_t* op, size_t steps) {
  x86Store32(op, s.oldWord);
  x86Store32(op + 4, s.newWord);

  // Guard and position, kept as step numbers: the first step that tests
  // patterns, and the step whose position is positionBase.
  const uint32_t guardDistance = s.guard - s.position;
  size_t testFrom = guardDistance - 1 < 16 ? guardDistance : 0;
  size_t positionStep = 0;
  uint32_t positionBase = s.position;

  uint8_t unconverted[4];  // where an operand that stays as it is gets "stored", so that no branch is needed
  for (size_t blockStep = 0; blockStep < steps; blockStep += 64) {
    // The input goes to the output one block ahead of the visits that patch
    // it, while both are in the first-level cache.
    if (steps - blockStep >= 64)
      x86Copy64(op + 8 + blockStep, ip + blockStep);
    else
      std::memcpy(op + 8 + blockStep, ip + blockStep, steps - blockStep);
    const uint64_t inSpan = steps - blockStep < 64 ? (uint64_t(1) << (steps - blockStep)) - 1 : ~uint64_t(0);
    uint64_t visits = x86Candidates64(ip + blockStep - 5) & inSpan;  // bit i: step blockStep + i may act
    if (!Encoding && blockStep == 0) visits |= x86DecoderStartVisits & inSpan;
    while (visits != 0) {
      const size_t j = blockStep + size_t(__builtin_ctzll(visits));
      visits &= visits - 1;

      // The window as taken in serves the row test (see above) and the
      // encoder's signature test; reading it rather than the output also
      // keeps loads clear of the operand just stored there.
      const uint32_t oldWord = x86Load32(ip + j - 8);
      const uint32_t takenNewWord = x86Load32(ip + j - 4);
      const uint32_t p = positionBase + uint32_t(j - positionStep);
      const bool matched = (j >= testFrom) & x86OpcodeMatches(oldWord);
      testFrom = matched ? j + 4 : testFrom;
      const bool converts = matched & x86Qualifies(takenNewWord);
      const uint32_t converted =
          Encoding ? x86ForwardConvert(takenNewWord, p) : x86InverseConvert(takenNewWord, p);
      x86Store32(converts ? op + j + 4 : unconverted, converted);

      bool restart;
      if constexpr (Encoding) {
        restart = x86PeSignature(oldWord, takenNewWord);
      } else {
        // Restored bytes "PE\0\0" reach the front of the window 4 or 5 steps
        // on, where the scan cannot see them. Nothing in between can convert
        // or restart, so the restart is taken now.
        if (converts && converted == x86PeMagic && j + 4 < steps &&
            x86PeSignature(converted, x86Load32(ip + j))) {
          positionBase = x86PeRestart;
          positionStep = j + 4;
        }
        if (converts && converted >> 8 == x86PeMagic && j + 5 < steps &&
            x86PeSignature((converted >> 8) | uint32_t(ip[j]) << 24, x86Load32(ip + j + 1))) {
          positionBase = x86PeRestart;
          positionStep = j + 5;
        }
        // The decoder's oldWord is the output, which holds what it restored.
        const uint32_t newWord = converts ? converted : takenNewWord;
        restart = (newWord == x86PeI386Five || newWord == x86PeAmd64Eight) &&
                  x86Load32(op + j) == x86PeMagic;
      }
      if (restart) {
        positionBase = x86PeRestart;
        positionStep = j;
      }
    }
  }

  s.oldWord = x86Load32(op + steps);
  s.newWord = x86Load32(op + steps + 4);
  if constexpr (Encoding) {
    s.rawOldWord = x86Load32(ip + steps - 8);
    s.rawNewWord = x86Load32(ip + steps - 4);
  }
  s.position = positionBase + uint32_t(steps - positionStep);
  // After a step that tested and found nothing, guard is that step's position.
  s.guard = s.position + (testFrom >= steps ? uint32_t(testFrom - steps) : uint32_t(-1));
}

// ---- Kernel -------------------------------------------------------------------

/// The body of x86Encode and x86Decode (contract in x86.h).
template <bool Encoding>
inline void x86Run(X86FilterState* state, const uint8_t** ipp, const uint8_t* iend, uint8_t** opp,
                   uint8_t* oend) {
  X86FilterState s = *state;
  const uint8_t* ip = *ipp;
  uint8_t* op = *opp;
  const uint8_t* const ibegin = ip;
  while (ip < iend) {
    const bool emits = (s.emptyMask & 0x80) == 0;
    if (emits && op >= oend) break;  // the next byte has no room
    // A fast span needs a full window, its last eight bytes in this input
    // buffer, and room to scan ahead and to leave the window behind.
    if (s.emptyMask == 0 && ip - ibegin >= 8) {
      const ptrdiff_t inputSteps = (iend - ip) - ptrdiff_t(x86ScanReach);
      const ptrdiff_t outputSteps = (oend - op) - 8;
      const ptrdiff_t steps = inputSteps < outputSteps ? inputSteps : outputSteps;
      if (steps >= ptrdiff_t(x86MinimumSpan)) {
        x86FastSpan<Encoding>(s, ip, op, size_t(steps));
        ip += steps;
        op += steps;
        continue;
      }
    }
    x86Step<Encoding>(s, *ip++, op);
  }
  *state = s;
  *ipp = ip;
  *opp = op;
}

// ---- Stage body ---------------------------------------------------------------

/// The signature of x86Encode and x86Decode.
using X86Kernel = void (*)(X86FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

/// The body of X86Encoder and X86Decoder: moves windows and calls the kernel.
template <X86Kernel kernel>
inline void x86StageBody(Stage* stage, X86FilterState* state) {
  Port& in = inputPort(stage);
  Port& out = outputPort(stage);
  for (;;) {
    x86InitState(state);
    for (;;) {
      const uint8_t* ip = in.cursor;
      kernel(state, &ip, in.end, &out.cursor, out.end);
      in.cursor = const_cast<uint8_t*>(ip);
      if (out.cursor >= out.end) {
        waitOn(out);  // output window full
        continue;
      }
      if (stage->context.inputEnded != 0 || in.ended != 0) break;
      waitOn(in);  // input window used up
    }
    for (;;) {
      const bool flushed = x86Flush(state, &out.cursor, out.end);
      if (out.cursor >= out.end) waitOn(out);  // output window full
      if (flushed) break;
    }
    yield(stage, Done);  // the window is empty and the state initial again
  }
}
