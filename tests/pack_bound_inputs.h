// The inputs that pack largest for their size, for the pack bound's test
// and its sweep: bytes zstd cannot shrink, and blocks that make the table
// detector emit as many descriptors as it can be made to.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace packBoundInputs {

using Bytes = std::vector<uint8_t>;

/// Uniformly random bytes: no table, nothing for zstd to take.
inline Bytes incompressible(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& byte : out) byte = uint8_t(rng());
  return out;
}

/// Stride-1 tables back to back, the densest the detector was found to
/// take (one table per 38 bytes): runs of 30 bytes climbing by one every two
/// bytes, each from where the last one ended, each closed by four bytes that
/// turn the field's direction twice (two weak runs end a table's forward
/// walk) and leave the next window's first position a candidate.
inline Bytes denseTables(size_t n, uint32_t seed) {
  static constexpr int closing[] = {-1, -3, -6, 6};  // from the run's last byte
  const int first = 100 + int(seed % 8);
  Bytes out;
  out.reserve(n + 64);
  int base = first;
  while (out.size() < n) {
    int last = base;
    for (int i = 0; i < 30; ++i) out.push_back(uint8_t(last = base + i / 2));
    for (const int step : closing) out.push_back(uint8_t(last + step));
    base = last > 230 ? first : last;
  }
  out.resize(n);
  return out;
}

/// Short tables of strides 2 and 3 whose field climbs in random steps and
/// whose other column is random, three random bytes apart: many
/// descriptors over bytes that zstd can hardly shrink.
inline Bytes noisyTables(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 512);
  while (out.size() < n) {
    const uint32_t stride = 2 + rng() % 2;
    const int records = 39 + int(rng() % 7);
    int32_t field = 14233 + int32_t(rng() % 2000);
    if (rng() % 2) field = -field;
    for (int r = 0; r < records; ++r) {
      field += (field > 0 ? 1 : -1) * (1 + int32_t(rng() % 193));
      for (uint32_t c = 0; c < stride; ++c)
        out.push_back(c == 0 ? uint8_t(field) : c == 1 ? uint8_t(field >> 8) : uint8_t(rng()));
    }
    for (int i = 0; i < int(rng() % 3); ++i) out.push_back(uint8_t(rng()));
  }
  out.resize(n);
  return out;
}

/// An ARM64 image with as many executable sections as fit, up to the 16 a
/// version-2 mark names, behind the smallest headers the image reader
/// takes, over random bytes: the largest mark in front of a frame that
/// cannot shrink. Below 176 bytes, where no section fits, random bytes.
inline Bytes arm64Image(size_t n, uint32_t seed) {
  Bytes out = incompressible(n, seed);
  constexpr size_t pe = 0x40, optional = pe + 24, sections = optional + 112, sectionBytes = 40;
  if (n < sections + sectionBytes) return out;
  const auto put16 = [&](size_t at, uint32_t v) { out[at] = uint8_t(v), out[at + 1] = uint8_t(v >> 8); };
  const auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  const size_t count = std::min<size_t>(16, (n - sections) / sectionBytes);
  put16(0, 0x5A4D);         // "MZ"
  put32(0x3C, pe);          // where the PE header is
  put32(pe, 0x00004550);    // "PE\0\0"
  put16(pe + 4, 0xAA64);    // machine: ARM64
  put16(pe + 6, uint32_t(count));
  put16(pe + 20, 112);      // the optional header without data directories
  put16(optional, 0x20B);   // PE32+
  put32(optional + 108, 0);  // no data directories: no load configuration, not ARM64X
  // The code after the headers, cut into count ranges of whole words.
  const size_t code = (sections + count * sectionBytes + 3) & ~size_t(3);
  const size_t each = ((n - code) / count) & ~size_t(3);
  for (size_t i = 0; i < count; ++i) {
    const size_t header = sections + i * sectionBytes;
    const uint32_t offset = uint32_t(code + i * each);
    put32(header + 8, uint32_t(each));        // virtual size
    put32(header + 12, 0x1000 + offset);       // address
    put32(header + 16, uint32_t(each));       // raw size
    put32(header + 20, offset);               // raw offset
    put32(header + 36, 0x60000020);           // code, executable, readable
  }
  return out;
}

/// One worst-case family: its name and its generator.
struct Family {
  const char* name;                    ///< shown when a case fails
  Bytes (*make)(size_t n, uint32_t seed);  ///< n bytes of the family, varied by seed
};

/// Every family the bound is tried against.
inline const std::vector<Family>& families() {
  static const std::vector<Family> all{
      {"incompressible", incompressible}, {"dense tables", denseTables}, {"noisy tables", noisyTables},
      {"ARM64 image", arm64Image}};
  return all;
}

}  // namespace packBoundInputs
