// The ARM64 filter's kernel, both directions: whole words converted in bulk,
// eight at a time where the processor has AVX2, a word split between windows
// gathered in the state, and the loop that walks the code ranges. Included by
// the encoder and decoder sources, and by the tests and benchmarks that hold
// the two word paths to each other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>  // memcpy

#if defined(__x86_64__)
#include <immintrin.h>  // AVX2: eight words at a time
#endif

#include "filters/arm64/arm64.h"
#include "filters/little_endian.h"

/// Converts count whole words from in to out, the first at image address pc.
template <bool Forward>
inline void arm64ConvertWordsPlain(const uint8_t* in, uint8_t* out, size_t count, uint32_t pc) {
  for (size_t i = 0; i < count; ++i)
    storeLittleEndian32(out + 4 * i, arm64ConvertWord<Forward>(loadLittleEndian32(in + 4 * i), pc + uint32_t(4 * i)));
}

#if defined(__x86_64__)
/// arm64ConvertWordsPlain eight words at a time; the processor must have AVX2.
template <bool Forward>
__attribute__((target("avx2"), noinline)) void arm64ConvertWordsWide(const uint8_t* in, uint8_t* out, size_t count,
                                                                     uint32_t pc) {
  const __m256i lanes = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i branchLinkMask = _mm256_set1_epi32(int(arm64BranchLinkMask));
  const __m256i branchLinkValue = _mm256_set1_epi32(int(arm64BranchLinkValue));
  const __m256i branchLinkField = _mm256_set1_epi32(int(arm64BranchLinkField));
  const __m256i adrpMask = _mm256_set1_epi32(int(arm64AdrpMask));
  const __m256i adrpValue = _mm256_set1_epi32(int(arm64AdrpValue));
  const __m256i adrpKept = _mm256_set1_epi32(int(arm64AdrpKept));
  const __m256i bias = _mm256_set1_epi32(int(arm64AdrpBias));
  const __m256i reach = _mm256_set1_epi32(int(2 * arm64AdrpBias));
  const __m256i reachMask = _mm256_set1_epi32(int(2 * arm64AdrpBias - 1));
  const __m256i field21 = _mm256_set1_epi32(0x1FFFFF);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i high19 = _mm256_set1_epi32(0x00FFFFE0);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * i));
    const __m256i address = _mm256_add_epi32(_mm256_set1_epi32(int(pc + uint32_t(4 * i))), lanes);
    const __m256i wordAddress = _mm256_srli_epi32(address, 2);
    const __m256i page = _mm256_srli_epi32(address, 12);
    // BL: the word offset plus or minus the word address, in 26 bits.
    const __m256i isBranchLink = _mm256_cmpeq_epi32(_mm256_and_si256(word, branchLinkMask), branchLinkValue);
    const __m256i moved = Forward ? _mm256_add_epi32(word, wordAddress) : _mm256_sub_epi32(word, wordAddress);
    const __m256i branchLink = _mm256_or_si256(branchLinkValue, _mm256_and_si256(moved, branchLinkField));
    // ADRP: the page offset, biased into 0 .. 2^17 - 1 when within reach.
    const __m256i isAdrp = _mm256_cmpeq_epi32(_mm256_and_si256(word, adrpMask), adrpValue);
    const __m256i offset = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(word, 29), three),
                                           _mm256_and_si256(_mm256_srli_epi32(word, 3), _mm256_set1_epi32(0x1FFFFC)));
    const __m256i biased = _mm256_and_si256(_mm256_add_epi32(offset, bias), field21);
    const __m256i inReach = _mm256_cmpgt_epi32(reach, biased);  // both below 2^21: signed compare is exact
    const __m256i target = Forward ? _mm256_add_epi32(biased, page) : _mm256_sub_epi32(biased, page);
    const __m256i stored = _mm256_sub_epi32(_mm256_and_si256(target, reachMask), bias);
    const __m256i adrp = _mm256_or_si256(
        _mm256_and_si256(word, adrpKept),
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(stored, three), 29),
                        _mm256_and_si256(_mm256_slli_epi32(stored, 3), high19)));
    __m256i result = _mm256_blendv_epi8(word, adrp, _mm256_and_si256(isAdrp, inReach));
    result = _mm256_blendv_epi8(result, branchLink, isBranchLink);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), result);
  }
  arm64ConvertWordsPlain<Forward>(in + 4 * i, out + 4 * i, count - i, pc + uint32_t(4 * i));
}
#endif

/// Converts count whole words, on the path the door chose.
template <bool Forward>
inline void arm64ConvertWords(const uint8_t* in, uint8_t* out, size_t count, uint32_t pc) {
#if defined(__x86_64__)
  if (chosenScanPath<Arm64WordPath>() == Arm64WordPath::Avx2) {
    arm64ConvertWordsWide<Forward>(in, out, count, pc);
    return;
  }
#endif
  arm64ConvertWordsPlain<Forward>(in, out, count, pc);
}

/// The body of arm64Encode and arm64Decode (contract in arm64.h).
template <bool Forward>
inline size_t arm64Run(Arm64FilterState* state, const uint8_t** ipp, const uint8_t* iend, uint8_t** opp,
                       uint8_t* oend) {
  Arm64FilterState& s = *state;
  const uint8_t* ip = *ipp;
  uint8_t* op = *opp;
  uint8_t* const obegin = op;
  for (;;) {
    // A finished word goes out first, as far as the output takes it.
    while (s.unsent > 0 && op < oend) *op++ = s.word[4 - s.unsent--];
    if (s.unsent > 0 || ip >= iend || op >= oend) break;
    while (s.range < s.layout.count &&
           uint64_t(s.layout.ranges[s.range].offset) + s.layout.ranges[s.range].length <= s.position)
      ++s.range;
    const size_t input = size_t(iend - ip);
    const size_t room = size_t(oend - op);
    const size_t both = input < room ? input : room;
    if (s.range >= s.layout.count || s.position < s.layout.ranges[s.range].offset) {
      // Outside the code: bytes pass as they are, up to the next range.
      size_t n = both;
      if (s.range < s.layout.count && s.layout.ranges[s.range].offset - s.position < n)
        n = s.layout.ranges[s.range].offset - s.position;
      std::memcpy(op, ip, n);
      ip += n;
      op += n;
      s.position += uint32_t(n);
      continue;
    }
    const Arm64CodeRange& range = s.layout.ranges[s.range];
    const uint32_t pc = range.address + (s.position - range.offset);
    if (s.gathered > 0 || both < 4) {
      // A word the windows split: gathered here, then sent from here.
      const uint32_t start = pc - s.gathered;
      while (s.gathered < 4 && ip < iend) {
        s.word[s.gathered++] = *ip++;
        ++s.position;
      }
      if (s.gathered < 4) break;  // the input is used up inside the word
      storeLittleEndian32(s.word, arm64ConvertWord<Forward>(loadLittleEndian32(s.word), start));
      s.gathered = 0;
      s.unsent = 4;
      continue;
    }
    size_t words = both / 4;
    const size_t left = (range.length - (s.position - range.offset)) / 4;
    if (left < words) words = left;
    arm64ConvertWords<Forward>(ip, op, words, pc);
    ip += 4 * words;
    op += 4 * words;
    s.position += uint32_t(4 * words);
  }
  *ipp = ip;
  *opp = op;
  return size_t(op - obegin);
}
