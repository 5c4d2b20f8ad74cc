// The library's packing half, left out of the decode-only library.
#include <zstd.h>  // ZSTD_compressBound

#include "driver/compress.h"
#include "driver/library.h"
#include "driver/version2.h"
#include "filters/table/table.h"
#include "filters/table/table_stage.h"

namespace {

/// The most one table pass can make of n bytes: each block adds its two
/// length fields, and each table, spanning at least smallestTableBytes, a
/// descriptor of three 32-bit fields.
uint64_t tablePassBound(uint64_t n) {
  const uint64_t blocks = (n + maxBlockLength - 1) / maxBlockLength;
  return n + 8 * blocks + 12 * (n / smallestTableBytes);
}

}  // namespace

extern "C" {

size_t packtool_pack_bound(size_t srcSize) {
  // The branch filters keep the length; the two table passes may grow it.
  // An ARM64 image's packed file has the version-2 mark in front.
  const uint64_t filtered = tablePassBound(tablePassBound(srcSize));
  return headerSize + version2MaxMarkBytes + ZSTD_compressBound(size_t(filtered));
}

int packtool_pack(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level, size_t* written) {
  struct Call {
    void* dst;
    size_t dstCapacity;
    const void* src;
    size_t srcSize;
    int level;
    size_t* written;
  } const call{dst, dstCapacity, src, srcSize, level, written};
  *written = 0;
  return runExclusively(
      [](const void* p) {
        const Call& c = *static_cast<const Call*>(p);
        OutputTarget target{static_cast<uint8_t*>(c.dst), c.dstCapacity, nullptr, nullptr};
        uint64_t packed = 0;
        const int status = packStream(static_cast<const uint8_t*>(c.src), c.srcSize, c.level, target, &packed);
        if (status == StatusOk) *c.written = size_t(packed);
        return status;
      },
      &call);
}

int packtool_pack_file(const char* input, const char* output, int level) {
  const DriverArgs args{'c', input, output, level};
  return runExclusively([](const void* p) { return runFiles(*static_cast<const DriverArgs*>(p), compressRun); },
                        &args);
}

}  // extern "C"
