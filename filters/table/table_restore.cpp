// restoreTables: undoes the regrouping and the difference coding of every
// table a block's descriptors name, checking each descriptor against the
// block first because the descriptors come from the stream.
#include <bit>        // std::bit_width
#include <cstring>    // std::memcpy

#include "filters/little_endian.h"
#include "filters/table/table.h"

namespace {

/// The next 32-bit little-endian entry of a side stream.
uint32_t readEntry(GrowBuffer& stream) {
  const uint8_t* p = stream.pos;
  stream.pos += 4;
  return loadLittleEndian32(p);
}

/// Adds the width-byte little-endian number before p to the one at p, for
/// every record from the second on; record by record, so each addition sees
/// the record before it already restored.
template <class Limb>
void addLimbs(uint8_t* p, uint32_t k, uint32_t n) {
  for (uint32_t r = 1; r < n; ++r) {
    uint8_t* cur = p + uint64_t(r) * k;
    Limb a, b;
    std::memcpy(&a, cur, sizeof a);
    std::memcpy(&b, cur - k, sizeof b);
    a = Limb(a + b);
    std::memcpy(cur, &a, sizeof a);
  }
}

/// addLimbs for any width, one byte at a time with the carry.
void addBytes(uint8_t* p, uint32_t width, uint32_t k, uint32_t n) {
  for (uint32_t r = 1; r < n; ++r) {
    uint8_t* cur = p + uint64_t(r) * k;
    const uint8_t* prev = cur - k;
    unsigned carry = 0;
    for (uint32_t c = 0; c < width; ++c) {
      const unsigned sum = cur[c] + prev[c] + carry;
      cur[c] = uint8_t(sum);
      carry = sum >> 8;
    }
  }
}

/// Adds every record's delta columns to the restored record before it,
/// carrying within each run of adjacent delta columns. The runs are
/// independent of each other, so each is restored over all records in turn.
void undoDifferences(uint8_t* table, uint32_t k, uint32_t n, const bool* isDelta) {
  for (uint32_t c = 0; c < k;) {
    if (!isDelta[c]) {
      ++c;
      continue;
    }
    const uint32_t first = c;
    while (c < k && isDelta[c]) ++c;
    const uint32_t width = c - first;
    uint8_t* p = table + first;
    switch (width) {
      case 1: addLimbs<uint8_t>(p, k, n); break;
      case 2: addLimbs<uint16_t>(p, k, n); break;
      case 4: addLimbs<uint32_t>(p, k, n); break;
      case 8: addLimbs<uint64_t>(p, k, n); break;
      default: addBytes(p, width, k, n); break;
    }
  }
}

}  // namespace

bool restoreTables(uint8_t* block, uint32_t len, uint32_t t, TableSideStreams& streams) {
  GrowBuffer& scratch = streams.scratch;
  uint64_t position = 0;
  for (uint32_t i = 0; i < t; ++i) {
    const int32_t offset = int32_t(readEntry(streams.offsets));
    const uint32_t columnMask = readEntry(streams.masks);
    const uint32_t n = readEntry(streams.counts);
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
