// The inputs that pack largest for their size, for the pack bound's test
// and its sweep: bytes zstd cannot shrink, and blocks that make the table
// detector emit as many descriptors as it can be made to.
#pragma once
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
/// take (one table per 40 bytes): runs of 31 bytes climbing by one every two
/// bytes, each from where the last one ended, each closed by four bytes that
/// turn the field's direction twice (two weak runs end a table's forward
/// walk) and leave the next window's first position a candidate.
inline Bytes denseTables(size_t n, uint32_t seed) {
  static constexpr int closing[] = {-6, -12, -17, 9};  // from the run's last byte
  const int first = 102 + int(seed % 8);
  Bytes out;
  out.reserve(n + 64);
  int base = first;
  while (out.size() < n) {
    int last = base;
    for (int i = 0; i < 31; ++i) out.push_back(uint8_t(last = base + i / 2));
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

/// One worst-case family: its name and its generator.
struct Family {
  const char* name;                    ///< shown when a case fails
  Bytes (*make)(size_t n, uint32_t seed);  ///< n bytes of the family, varied by seed
};

/// Every family the bound is tried against.
inline const std::vector<Family>& families() {
  static const std::vector<Family> all{
      {"incompressible", incompressible}, {"dense tables", denseTables}, {"noisy tables", noisyTables}};
  return all;
}

}  // namespace packBoundInputs
