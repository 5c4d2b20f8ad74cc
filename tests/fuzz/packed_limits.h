// How much memory a packed input may make a harness spend: the header's
// claim and the window of every frame zstd might decode.
#pragma once
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstring>  // std::memcmp

#include "driver/driver.h"  // headerSize
#include "filters/little_endian.h"

/// Largest original size and zstd window the harness lets an input ask for.
/// Expanding costs memory in proportion to both, so without a bound a
/// four-byte header or a frame's window descriptor alone could demand 4 GiB
/// and turn every such input into an out-of-memory report that says nothing
/// about the decoder. Inputs beyond it are skipped.
constexpr uint64_t harnessMemoryLimit = uint64_t(64) << 20;

inline constexpr uint8_t zstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};  ///< start of every zstd frame

/// The window a zstd frame header at p (n bytes available) makes the
/// decoder allocate, at most: its window size, which zstd gives as the
/// content size for a single-segment frame. 0 when the header is cut short
/// or refused, which zstd only reports as damage.
inline uint64_t frameWindow(const uint8_t* p, size_t n) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, p, n) != 0) return 0;
  return header.windowSize;
}

/// True when a header or any frame zstd might start on asks for more than
/// the harness limit. Every occurrence of the magic number counts, since
/// zstd decodes whatever follows a finished frame as the next one.
inline bool asksTooMuch(const uint8_t* data, size_t size) {
  if (loadLittleEndian32(data) > harnessMemoryLimit) return true;
  for (size_t i = headerSize; i + 4 <= size; ++i) {
    if (std::memcmp(data + i, zstdMagic, 4) == 0 && frameWindow(data + i, size - i) > harnessMemoryLimit)
      return true;
  }
  return false;
}

