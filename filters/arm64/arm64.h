// The ARM64 branch filter's buffer kernels and their contract: inside the
// code ranges of an ARM64 image, rewrites the word offset of every BL and the
// page offset of every ADRP within reach as an absolute target (encoder), and
// back (decoder). One byte out per byte in. The stages are in arm64_stage.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filters/cpu.h"
#include "filters/scan_door.h"

/// Most code ranges one stream names; an image with more has its first ones
/// filtered.
constexpr uint32_t arm64MaxRanges = 16;

/// A stretch of the stream that holds instruction words.
struct Arm64CodeRange {
  uint32_t offset;   ///< stream offset of its first byte; a multiple of 4
  uint32_t length;   ///< its bytes; a multiple of 4, at least 4
  uint32_t address;  ///< the image address (RVA) of its first byte; a multiple of 4
};

/// Where the code lies in a stream: the ranges in ascending order of offset,
/// none overlapping another.
struct Arm64Layout {
  uint32_t count;                         ///< ranges in use, 0 .. arm64MaxRanges
  Arm64CodeRange ranges[arm64MaxRanges];  ///< the first count are the ranges
};

/// Whether layout is one a stream may name: 1 .. arm64MaxRanges ranges, each
/// aligned, not empty, ending at or before size and at or before 2^32 in
/// address, in ascending order and apart.
bool arm64LayoutValid(const Arm64Layout& layout, uint32_t size);

/// Filter state carried from byte to byte; the stage-specific part of an
/// Arm64Encoder or Arm64Decoder. A word split between two input windows is
/// gathered in word before it is converted, and a converted word that the
/// output window cannot take whole waits there too.
struct Arm64FilterState {
  uint32_t position;  ///< stream offset of the next byte taken in (modulo 2^32)
  uint32_t range;     ///< index of the first range that does not end at or before position
  uint32_t gathered;  ///< bytes of a split word held in word[0 .. gathered), 0 .. 3
  uint32_t unsent;    ///< bytes of a finished word still to write, word[4 - unsent .. 4), 0 .. 4
  uint8_t word[4];    ///< the word being gathered or sent, in stream order
  Arm64Layout layout;  ///< the code ranges, set before the stream starts
};

/// Puts the state at the start of a stream over layout (an empty layout
/// converts nothing).
void arm64InitState(Arm64FilterState* state, const Arm64Layout& layout);

/// Back at the start of the stream, keeping the layout.
inline void arm64Restart(Arm64FilterState* state) {
  state->position = 0;
  state->range = 0;
  state->gathered = 0;
  state->unsent = 0;
}

// ---- Instruction forms ------------------------------------------------------

/// BL imm26: bits 26-31 are 100101, bits 0-25 the signed word offset.
constexpr uint32_t arm64BranchLinkMask = 0xFC000000;
constexpr uint32_t arm64BranchLinkValue = 0x94000000;
constexpr uint32_t arm64BranchLinkField = 0x03FFFFFF;  ///< the offset, or the target once converted

/// ADRP Xd, imm21: bit 31 set, bits 24-28 10000; the page offset's low two
/// bits in 29-30 (immlo), its high nineteen in 5-23 (immhi).
constexpr uint32_t arm64AdrpMask = 0x9F000000;
constexpr uint32_t arm64AdrpValue = 0x90000000;
constexpr uint32_t arm64AdrpKept = 0x9F00001F;  ///< the opcode bits and the register, never changed

/// ADRP's reach: a page offset is converted when, as a signed number, it lies
/// in -2^16 .. 2^16 - 1 (256 MiB either way; an image's own references lie
/// well inside). Data words that look like ADRP mostly lie outside and stay
/// as they are.
constexpr uint32_t arm64AdrpReachBits = 16;

// ---- Word paths ---------------------------------------------------------------

/// The ways the kernels convert whole words, slowest first. Both give the
/// same bytes; the kernels run the one chosenScanPath names (scan_door.h).
enum class Arm64WordPath : uint8_t {
  Plain,  ///< a word at a time; every processor
  Avx2,   ///< eight words at a time; x86-64 processors with AVX2 (cpu.h)
};

/// The ARM64 filter's word paths, for the door.
template <>
struct ScanPathList<Arm64WordPath> {
  /// Number of paths.
  static constexpr size_t count = 2;
  static bool available(Arm64WordPath path) { return path == Arm64WordPath::Plain || cpuFeatures().avx2; }
};

// ---- Buffer kernels ---------------------------------------------------------
//
// arm64Encode and arm64Decode run the filter over [*ip, iend) into [*op,
// oend), advance both cursors and return the bytes written. Each converts as
// many bytes as both buffers allow: it stops when the input is used up, or
// when the output is full. Bytes outside the layout's ranges are copied. In a
// range, each 4-byte word at a multiple of 4 from the range's start is
// converted at the image address of its first byte. A word split by the end
// of the input is held in the state until the next call completes it, so the
// output lags the input by up to 3 bytes; at the end of the stream,
// arm64Flush emits them. Calling again with the next buffers continues the
// stream exactly as if it had come in one piece, for any split. Nothing is
// written at or beyond the final *op. The buffers must not overlap. Neither
// kernel fails: every byte sequence is valid input in both directions.
size_t arm64Encode(Arm64FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend);
size_t arm64Decode(Arm64FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend);

/// End of the stream, either direction: writes what the state holds (a word
/// cut by the end of the stream stays as it came), until the output is full.
/// Returns true once nothing is held; the state is then back at the start of
/// a stream over the same layout.
bool arm64Flush(Arm64FilterState* state, uint8_t** op, uint8_t* oend);

/// ADRP's page offset, immhi:immlo, as a 21-bit field.
inline uint32_t arm64AdrpOffset(uint32_t word) { return ((word >> 29) & 3) | ((word >> 3) & 0x1FFFFC); }

/// word with its page offset replaced by the 21-bit field offset.
inline uint32_t arm64WithAdrpOffset(uint32_t word, uint32_t offset) {
  return (word & arm64AdrpKept) | ((offset & 3) << 29) | ((offset << 3) & 0x00FFFFE0);
}

/// The bias that maps ADRP's reach, -2^16 .. 2^16 - 1, onto 0 .. 2^17 - 1.
constexpr uint32_t arm64AdrpBias = uint32_t(1) << arm64AdrpReachBits;

/// One word's conversion at image address pc: a BL's word offset becomes the
/// target's word address, pc / 4 + offset, modulo 2^26; an ADRP's page offset
/// within reach becomes the target page, pc / 4096 + offset, modulo 2^17 and
/// biased back into the reach, so that it is within reach again. Anything
/// else stays as it is. Forward is the encoder's, inverse the decoder's.
template <bool Forward>
inline uint32_t arm64ConvertWord(uint32_t word, uint32_t pc) {
  if ((word & arm64BranchLinkMask) == arm64BranchLinkValue) {
    const uint32_t delta = Forward ? pc >> 2 : 0u - (pc >> 2);
    return arm64BranchLinkValue | ((word + delta) & arm64BranchLinkField);
  }
  if ((word & arm64AdrpMask) == arm64AdrpValue) {
    const uint32_t biased = (arm64AdrpOffset(word) + arm64AdrpBias) & 0x1FFFFF;
    if (biased < 2 * arm64AdrpBias) {
      const uint32_t delta = Forward ? pc >> 12 : 0u - (pc >> 12);
      return arm64WithAdrpOffset(word, ((biased + delta) & (2 * arm64AdrpBias - 1)) - arm64AdrpBias);
    }
  }
  return word;
}
