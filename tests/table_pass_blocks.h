// The blocks the two table passes of the pack chain are given for one file:
// the x86 filter's output, and the first pass's table block of it.
#pragma once
#include <cstdint>
#include <cstring>  // std::memcpy
#include <vector>

#include "filters/little_endian.h"
#include "filters/table/table.h"
#include "filters/x86/x86.h"
#include "pipeline/page_aligned.h"
#include "tests/table_detection.h"

namespace tablePasses {

using Bytes = std::vector<uint8_t>;

/// The input of each table pass.
struct PassBlocks {
  Bytes first;   ///< the x86 filter's output, which the first pass sees
  Bytes second;  ///< the first pass's table block, which the second pass sees
};

/// Stores v as 4 bytes at out, least significant first, and moves out past them.
inline void putU32(uint8_t*& out, uint32_t v) {
  storeLittleEndian32(out, v);
  out += 4;
}

/// The first pass's output for a block that fits one table block: length,
/// transformed bytes, side-stream length and the three side streams.
inline Bytes tableBlock(const Bytes& block) {
  TableSideStreams streams;
  createSideStreams(streams);
  Bytes transformed = block;
  detectOnce(transformed.data(), int32_t(transformed.size()), streams);
  const uint32_t sideLength = size(streams.masks);
  // Sized once and filled by hand: g++ 12 warns falsely on growing a vector here.
  Bytes out(block.size() + 8 + 3 * size_t(sideLength));
  uint8_t* op = out.data();
  putU32(op, uint32_t(block.size()));
  std::memcpy(op, transformed.data(), transformed.size());
  op += transformed.size();
  putU32(op, sideLength);
  for (const GrowBuffer* b : {&streams.offsets, &streams.masks, &streams.counts}) {
    std::memcpy(op, b->storage, size(*b));
    op += size(*b);
  }
  releaseSideStreams(streams);
  return out;
}

/// Both passes' blocks of a file (not empty).
inline PassBlocks passBlocks(const Bytes& file) {
  X86FilterState state;
  x86InitState(&state);
  Bytes filtered(file.size());
  const uint8_t* ip = file.data();
  uint8_t* op = filtered.data();
  x86Encode(&state, &ip, file.data() + file.size(), &op, filtered.data() + filtered.size());
  x86Flush(&state, &op, filtered.data() + filtered.size());
  return PassBlocks{filtered, tableBlock(filtered)};
}

}  // namespace tablePasses
