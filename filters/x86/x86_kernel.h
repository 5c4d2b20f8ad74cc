// The x86 filter's kernel, both directions: opcode rows, conversions, the
// one-byte step, the fast span over whole buffers, and the loop that picks
// between them. x86Step is the definition of the filter; the fast span is an
// accelerator that must give exactly the bytes the steps would, for every
// input and every split of it. Included by the encoder and decoder sources
// only.
#pragma once
#include <immintrin.h>  // SSE2 and AVX2: the candidate scans

#include <cstddef>
#include <cstdint>
#include <cstring>  // memcpy

#include "filters/little_endian.h"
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

// The wide scan: AVX2, 32 bytes at a time, and exact, so that a visit need
// not test the rows again. Its candidates are listed before they are
// visited, a 256-byte stretch at a time, so that the visits leave their loop
// once per stretch instead of once per 64 bytes, at an exit no predictor
// foresees; listing needs POPCNT and BMI1. Measured on the corpus, the
// exact scan made the decoder 10 to 16 % faster and the listing as much
// again on dense code; on sparse code listing costs more than it saves,
// hence a block without candidates skips it.

/// Bit i set: the step whose old3 is q[i] matches a row, or sees "PE\0\0" in
/// its oldWord. Reads q[-3 .. 32).
__attribute__((target("avx2"))) inline uint32_t x86ExactCandidates32(const uint8_t* q) {
  const __m256i old3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i old2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1));
  const __m256i old1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 2));
  const __m256i old0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 3));
  // Lambdas would not carry the target; these helpers are expressions.
#define X86_BYTES(v) _mm256_set1_epi8(char(v))
#define X86_IS(x, mask, value) _mm256_cmpeq_epi8(_mm256_and_si256(x, X86_BYTES(mask)), X86_BYTES(value))
  const __m256i callJump = X86_IS(old3, 0xFE, 0xE8);                                      // row 1
  const __m256i conditional = _mm256_and_si256(X86_IS(old3, 0xF0, 0x80), X86_IS(old2, 0xFF, 0x0F));  // row 2
  const __m256i lea = _mm256_and_si256(X86_IS(old2, 0xFF, 0x8D), X86_IS(old1, 0xFB, 0x48));  // row 3
  const __m256i mov = X86_IS(old2, 0xFD, 0x89);                                              // row 4
  const __m256i sseOpcode = _mm256_or_si256(_mm256_or_si256(X86_IS(old2, 0xFE, 0x10), X86_IS(old2, 0xF0, 0x50)),
                                            X86_IS(old2, 0xFE, 0xB6));
  const __m256i sse = _mm256_and_si256(X86_IS(old1, 0xFF, 0x0F), sseOpcode);  // rows 5 to 7
  const __m256i ripRelative =
      _mm256_and_si256(X86_IS(old3, 0xC7, 0x05), _mm256_or_si256(_mm256_or_si256(lea, mov), sse));
  const __m256i zeros = _mm256_cmpeq_epi8(_mm256_or_si256(old3, old2), _mm256_setzero_si256());
  const __m256i pe = _mm256_and_si256(zeros, _mm256_and_si256(X86_IS(old1, 0xFF, 0x45), X86_IS(old0, 0xFF, 0x50)));
#undef X86_IS
#undef X86_BYTES
  const __m256i any = _mm256_or_si256(_mm256_or_si256(callJump, conditional), _mm256_or_si256(ripRelative, pe));
  return uint32_t(_mm256_movemask_epi8(any));
}

/// x86ExactCandidates32 over 64 bytes; reads q[-3 .. 64).
__attribute__((target("avx2"))) inline uint64_t x86ExactCandidates64(const uint8_t* q) {
  return uint64_t(x86ExactCandidates32(q)) | (uint64_t(x86ExactCandidates32(q + 32)) << 32);
}

/// x86Copy64 in two 32-byte moves.
__attribute__((target("avx2"))) inline void x86Copy64Wide(uint8_t* to, const uint8_t* from) {
  for (int i = 0; i < 64; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
}

/// Steps the decoder visits at the start of a span whatever the scan says: a
/// restore just before the span can leave a signature in the window up to
/// the fifth step.
constexpr uint64_t x86DecoderStartVisits = 0x1F;

/// Steps the wide scan lists before visiting them.
constexpr size_t x86ListedStretch = 256;

/// What a fast span carries from one visit to the next, and its buffers.
struct X86Span {
  const uint8_t* ip;      ///< input of the span's first step; ip[-8 .. 0) is the window taken in
  uint8_t* op;            ///< output, which doubles as the window
  size_t steps;           ///< steps in the span
  size_t testFrom;        ///< the guard as a step number: the first step that tests patterns
  size_t positionStep;    ///< the step whose position is positionBase
  uint32_t positionBase;  ///< position at positionStep
  uint8_t unconverted[4];  ///< where an operand that stays as it is gets "stored", so that no branch is needed
};

/// Puts the window at the front of the output and the guard and position in
/// step numbers.
inline X86Span x86BeginSpan(const X86FilterState& s, const uint8_t* ip, uint8_t* op, size_t steps) {
  storeLittleEndian32(op, s.oldWord);
  storeLittleEndian32(op + 4, s.newWord);
  const uint32_t guardDistance = s.guard - s.position;
  return X86Span{ip, op, steps, guardDistance - 1 < 16 ? guardDistance : 0, 0, s.position, {}};
}

/// The state after the span, from the window it left behind.
template <bool Encoding>
inline void x86EndSpan(X86FilterState& s, const X86Span& span) {
  s.oldWord = loadLittleEndian32(span.op + span.steps);
  s.newWord = loadLittleEndian32(span.op + span.steps + 4);
  if constexpr (Encoding) {
    s.rawOldWord = loadLittleEndian32(span.ip + span.steps - 8);
    s.rawNewWord = loadLittleEndian32(span.ip + span.steps - 4);
  }
  s.position = span.positionBase + uint32_t(span.steps - span.positionStep);
  // After a step that tested and found nothing, guard is that step's position.
  s.guard = s.position + (span.testFrom >= span.steps ? uint32_t(span.testFrom - span.steps) : uint32_t(-1));
}

/// The step j of a span that a scan named. Exact: the wide scan's
/// candidate, which matches a row unless its old3 is 00 (a signature
/// candidate, as no row accepts 00 there); the decoder's visits at the start
/// of a span are no candidates and take the full test.
template <bool Encoding, bool Exact>
inline void x86Visit(X86Span& span, size_t j) {
  const uint8_t* const ip = span.ip;
  uint8_t* const op = span.op;
  // The window as taken in serves the row test (see above) and the
  // encoder's signature test; reading it rather than the output also
  // keeps loads clear of the operand just stored there.
  const uint32_t oldWord = loadLittleEndian32(ip + j - 8);
  const uint32_t takenNewWord = loadLittleEndian32(ip + j - 4);
  const uint32_t p = span.positionBase + uint32_t(j - span.positionStep);
  const bool rowMatch = Exact && (Encoding || j >= 5) ? (oldWord >> 24) != 0 : x86OpcodeMatches(oldWord);
  const bool matched = (j >= span.testFrom) & rowMatch;
  span.testFrom = matched ? j + 4 : span.testFrom;
  const bool converts = matched & x86Qualifies(takenNewWord);
  const uint32_t converted = Encoding ? x86ForwardConvert(takenNewWord, p) : x86InverseConvert(takenNewWord, p);
  storeLittleEndian32(converts ? op + j + 4 : span.unconverted, converted);

  bool restart;
  if constexpr (Encoding) {
    restart = x86PeSignature(oldWord, takenNewWord);
  } else {
    // Restored bytes "PE\0\0" reach the front of the window 4 or 5 steps
    // on, where the scan cannot see them. Nothing in between can convert
    // or restart, so the restart is taken now.
    if (converts && converted == x86PeMagic && j + 4 < span.steps &&
        x86PeSignature(converted, loadLittleEndian32(ip + j))) {
      span.positionBase = x86PeRestart;
      span.positionStep = j + 4;
    }
    if (converts && converted >> 8 == x86PeMagic && j + 5 < span.steps &&
        x86PeSignature((converted >> 8) | uint32_t(ip[j]) << 24, loadLittleEndian32(ip + j + 1))) {
      span.positionBase = x86PeRestart;
      span.positionStep = j + 5;
    }
    // The decoder's oldWord is the output, which holds what it restored.
    const uint32_t newWord = converts ? converted : takenNewWord;
    restart = (newWord == x86PeI386Five || newWord == x86PeAmd64Eight) && loadLittleEndian32(op + j) == x86PeMagic;
  }
  if (restart) {
    span.positionBase = x86PeRestart;
    span.positionStep = j;
  }
}

/// Runs `steps` steps with the window full, scanning with SSE2. Requires
/// ip[-8 .. steps + x86ScanReach) readable, ip[-8 .. 0) being the last eight
/// bytes taken in, and op[0 .. steps + 8) writable. Writes op[0 .. steps +
/// 8); the last eight of those are the window left behind, which the caller
/// emits again.
template <bool Encoding>
inline void x86FastSpanNarrow(X86FilterState& s, const uint8_t* ip, uint8_t* op, size_t steps) {
  X86Span span = x86BeginSpan(s, ip, op, steps);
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
      x86Visit<Encoding, false>(span, j);
    }
  }
  x86EndSpan<Encoding>(s, span);
}

/// x86FastSpanNarrow with the wide scan, which the processor must have.
template <bool Encoding>
__attribute__((target("avx2,popcnt,bmi"), noinline)) void x86FastSpanWide(X86FilterState& s, const uint8_t* ip,
                                                                         uint8_t* op, size_t steps) {
  X86Span span = x86BeginSpan(s, ip, op, steps);
  uint32_t listed[x86ListedStretch + 4];  // the stretch's candidates, in step order; 4 spare for the unrolled listing
  for (size_t stretchStep = 0; stretchStep < steps; stretchStep += x86ListedStretch) {
    const size_t stretch = steps - stretchStep < x86ListedStretch ? steps - stretchStep : x86ListedStretch;
    // A visit patches at most 7 bytes past its step, never past the
    // stretch's copy, and the next copy starts beyond it.
    if (stretch == x86ListedStretch) {
      for (size_t block = 0; block < x86ListedStretch; block += 64)
        x86Copy64Wide(op + 8 + stretchStep + block, ip + stretchStep + block);
    } else {
      std::memcpy(op + 8 + stretchStep, ip + stretchStep, stretch);
    }
    size_t count = 0;
    for (size_t block = 0; block < stretch; block += 64) {
      const size_t blockStep = stretchStep + block;
      const uint64_t inSpan = stretch - block < 64 ? (uint64_t(1) << (stretch - block)) - 1 : ~uint64_t(0);
      uint64_t visits = x86ExactCandidates64(ip + blockStep - 5) & inSpan;
      if (!Encoding && blockStep == 0) visits |= x86DecoderStartVisits & inSpan;
      if (visits == 0) continue;  // sparse stretches skip the listing
      const size_t n = size_t(__builtin_popcountll(visits));
      // Four entries unconditionally (the ones past n are overwritten or
      // ignored; the top bit keeps the count defined), the rest in a loop.
      for (size_t i = 0; i < 4; ++i) {
        listed[count + i] = uint32_t(blockStep) + uint32_t(__builtin_ctzll(visits | uint64_t(1) << 63));
        visits &= visits - 1;
      }
      for (size_t i = 4; i < n; ++i) {
        listed[count + i] = uint32_t(blockStep) + uint32_t(__builtin_ctzll(visits));
        visits &= visits - 1;
      }
      count += n;
    }
    for (size_t i = 0; i < count; ++i) x86Visit<Encoding, true>(span, listed[i]);
  }
  x86EndSpan<Encoding>(s, span);
}

/// x86FastSpanNarrow, scanning with the wide scan on the AVX2 path.
template <bool Encoding>
inline void x86FastSpan(X86FilterState& s, const uint8_t* ip, uint8_t* op, size_t steps) {
  if (chosenScanPath<X86ScanPath>() == X86ScanPath::Avx2)
    x86FastSpanWide<Encoding>(s, ip, op, steps);
  else
    x86FastSpanNarrow<Encoding>(s, ip, op, steps);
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
