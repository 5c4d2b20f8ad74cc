// Data every test, benchmark and fuzz target may draw on: whole files read
// and written, and seeded random bytes.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/// The next n pseudo-random bytes of draw, for inputs built of several
/// random parts.
inline std::vector<uint8_t> randomBytes(std::mt19937& draw, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = uint8_t(draw());
  return bytes;
}

/// n pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 draw(seed);
  return randomBytes(draw, n);
}
