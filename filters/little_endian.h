// Unsigned 32-bit little-endian numbers in byte buffers: every length,
// count and header field of the formats, and the x86 filter's operands.
#pragma once
#include <cstdint>
#include <cstring>  // std::memcpy

/// The number in p[0..3], least significant byte first.
inline uint32_t loadLittleEndian32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);  // one unaligned load on a little-endian machine
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  return value;
}

/// Writes value to p[0..3], least significant byte first.
inline void storeLittleEndian32(uint8_t* p, uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  std::memcpy(p, &value, 4);
}
