// restoreTables: undoes the regrouping and the difference coding of every
// table a block's descriptors name, checking each descriptor against the
// block first because the descriptors come from the stream.
#include <algorithm>  // std::min
#include <bit>        // std::bit_width
#include <cstring>    // std::memcpy

#include "filters/table/table.h"

namespace {

/// The next 32-bit little-endian entry of a side stream.
uint32_t readEntry(GrowBuffer& stream) {
  const uint8_t* p = stream.pos;
  stream.pos += 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/// A run of adjacent delta columns, added as one little-endian number.
struct DeltaGroup {
  uint32_t column;  ///< first column of the run
  uint32_t width;   ///< number of columns in the run
};

/// Loads width (1..8) bytes at p as a little-endian number.
inline uint64_t loadLimb(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

/// Adds every record's delta columns to the restored record before it, first
/// record to last, carrying within each run of adjacent delta columns.
void undoDifferences(uint8_t* table, uint32_t k, uint32_t n, const bool* isDelta) {
  DeltaGroup groups[maxStride];
  uint32_t groupCount = 0;
  for (uint32_t c = 0; c < k;) {
    if (!isDelta[c]) {
      ++c;
      continue;
    }
    const uint32_t first = c;
    while (c < k && isDelta[c]) ++c;
    groups[groupCount++] = {first, c - first};
  }

  for (uint32_t r = 1; r < n; ++r) {
    uint8_t* record = table + uint64_t(r) * k;
    const uint8_t* previous = record - k;
    for (uint32_t g = 0; g < groupCount; ++g) {
      uint64_t carry = 0;
      for (uint32_t at = groups[g].column, left = groups[g].width; left > 0;) {
        const uint32_t width = std::min(left, uint32_t(8));
        const uint64_t a = loadLimb(record + at, width);
        const uint64_t b = loadLimb(previous + at, width);
        uint64_t sum = a + b;
        uint64_t carryOut = sum < a;
        sum += carry;
        carryOut |= sum < carry;
        if (width < 8) carryOut = sum >> (8 * width);
        std::memcpy(record + at, &sum, width);
        carry = carryOut;
        at += width;
        left -= width;
      }
    }
  }
}

}  // namespace

bool restoreTables(uint8_t* block, uint32_t len, uint32_t t, GrowBuffer& offsets,
                   GrowBuffer& masks, GrowBuffer& counts, GrowBuffer& scratch) {
  uint64_t position = 0;
  for (uint32_t i = 0; i < t; ++i) {
    const int32_t offset = int32_t(readEntry(offsets));
    const uint32_t columnMask = readEntry(masks);
    const uint32_t n = readEntry(counts);
    if (offset < 0) return false;  // would start inside the previous table
    const uint64_t start = position + uint64_t(offset);
    if (start > len) return false;
    if (columnMask <= 1) {  // names no table, only moves the position
      position = start;
      continue;
    }
    const uint32_t k = uint32_t(std::bit_width(columnMask)) - 1;
    if (k > maxStride) return false;
    const uint64_t bytes = uint64_t(n) * k;  // cannot overflow: both below 2^32
    if (bytes > len - start) return false;

    bool isDelta[maxStride];
    uint32_t plain = 0;
    for (uint32_t c = 0; c < k; ++c) {
      isDelta[c] = (columnMask >> c & 1) == 0;
      plain += !isDelta[c];
    }
    uint8_t* table = block + start;
    if (plain != 0 && plain != k) {
      reserve(scratch, uint32_t(bytes));
      std::memcpy(scratch.storage, table, bytes);
      const uint8_t* plainIn = scratch.storage;
      const uint8_t* deltaIn = scratch.storage + uint64_t(n) * plain;
      uint8_t* op = table;
      for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t c = 0; c < k; ++c) *op++ = isDelta[c] ? *deltaIn++ : *plainIn++;
      }
    }
    position = start + bytes;
    undoDifferences(table, k, n, isDelta);
  }
  return true;
}
