// packtool_pack_bound: the most packtool_pack can write for an input of n
// bytes, from what each stage of the compress chain can add.
#include <zstd.h>  // ZSTD_COMPRESSBOUND

#include <algorithm>  // std::min
#include <cstdint>

#include "driver/compress.h"
#include "driver/version2.h"
#include "filters/arm64/arm64_image.h"
#include "filters/table/table.h"
#include "filters/table/table_stage.h"
#include "packtool.h"

// Why the bound holds, stage by stage, for an input of n bytes (0 < n < 2^32):
//
// 1. The branch filter (x86, or ARM64 for an ARM64 image) rewrites operands
//    in place: its stream is n bytes.
//
// 2. Both table encoders are set up with blockSize n (initCompressPipeline)
//    and cut blocks of B = min(n, maxBlockLength) bytes from their input,
//    the last one shorter; an empty input gives no block. A block of len
//    bytes leaves as its length field (4), the len transformed bytes (the
//    transform is in place), the side-stream length field (4) and t
//    descriptors of 12 bytes. The detector's tables never overlap (each
//    starts at or after the previous one's end) and each spans records x
//    stride bytes, where (records - bigSteps)^2 x stride must exceed the
//    cost threshold, which is never below costBase^2 = 900 (paysOff). So
//    records^2 x stride > 900, whose smallest span over strides 1..30 is
//    smallestTableBytes = 31 bytes (stride 1, 31 records; tuning.h checks
//    the figure at compile time). Hence t <= floor(len / 31) and a pass
//    turns L bytes into at most passBound(L, B) below.
//    The first pass sees n bytes: L1 <= passBound(n, B). The second sees L1
//    bytes in blocks of the same B, which for small n is many blocks
//    (n = 1: L1 = 9, cut into nine 1-byte blocks of 9 bytes each).
//
// 3. zstd receives the L2 <= passBound(L1, B) bytes through
//    ZSTD_compressStream, in windows of the pipe's transfer buffer, and the
//    frame is closed by ZSTD_endStream; nothing flushes in between, so zstd
//    cuts its blocks at its own block size only, and the frame is at most
//    ZSTD_COMPRESSBOUND(L2): a header of 6 bytes here (no content size, no
//    dictionary), blocks of at most their input plus 3 (a block that does
//    not shrink is stored raw), perhaps an empty last block, and the 4-byte
//    checksum, which the bound's margin of L2 / 256 (at least 63 bytes below
//    128 KiB, where blocks are 32 or 128 KiB) covers at every L2.
//
// 4. The header adds 4 bytes: n = 0 packs to the header and a frame of no
//    content, within 4 + ZSTD_COMPRESSBOUND(0) = 68. An ARM64 image packs
//    as version 2, with its mark between the header and the frame: 20
//    bytes and 12 per code range, each range a section header of its own
//    inside the image (arm64MaxRangesIn), so at most 212 bytes, and none
//    for a file below 176 bytes. The ARM64 filter, like the x86 one, gives
//    one byte per byte.
//
// 5. The packer never writes more than maxPackedSize - 1 bytes: given room
//    for that many, a stream either fits or fails with PACKTOOL_TOO_LARGE,
//    never PACKTOOL_DST_TOO_SMALL. So the bound saturates there, and inputs of
//    4 GiB or more, which fail with PACKTOOL_TOO_LARGE whatever the room,
//    get it too; the arithmetic is in 64 bits and cannot overflow, as
//    L2 < 2n + 64 < 2^34.
//
// Where the bound is loose: it counts a descriptor per 31 bytes in both
// passes. The densest input found (tests/pack_bound_inputs.h) makes the
// first pass emit one per 38 bytes, close to that, but then leaves the
// second pass little to find, and packs 1 MiB into 1,381,707 bytes at level
// -131072 (zstd keeps nearly every byte) where the bound is 2,025,612; at
// 1 KiB 1,377 against 2,282, at 64 KiB 86,376 against 126,822. What the
// second pass can find in the first one's output, and what zstd takes back
// from a table (whose field moves in small steps), are not proved, so
// neither is counted; bench/pack_bound_sweep.cpp measures the gap.

namespace {

/// The most one table pass can make of length bytes cut into blocks of
/// block bytes (block >= 1).
uint64_t passBound(uint64_t length, uint64_t block) {
  const uint64_t fullBlocks = length / block;
  const uint64_t tail = length % block;
  const uint64_t perFullBlock = 8 + 12 * (block / smallestTableBytes);
  const uint64_t tailCost = tail == 0 ? 0 : 8 + 12 * (tail / smallestTableBytes);
  return length + fullBlocks * perFullBlock + tailCost;
}

}  // namespace

extern "C" {

size_t packtool_pack_bound(size_t srcSize) {
  const uint64_t saturated = maxPackedSize - 1;
  if (uint64_t(srcSize) >= maxInputSize) return size_t(saturated);
  const uint64_t n = srcSize;
  uint64_t filtered = 0;
  if (n > 0) {
    const uint64_t block = std::min<uint64_t>(n, maxBlockLength);
    filtered = passBound(passBound(n, block), block);
  }
  const uint32_t ranges = arm64MaxRangesIn(n);
  const uint64_t mark = ranges == 0 ? 0 : version2FixedBytes + version2RangeBytes * ranges;
  const uint64_t packed = headerSize + mark + uint64_t(ZSTD_COMPRESSBOUND(filtered));
  return size_t(std::min(packed, saturated));
}

}  // extern "C"
