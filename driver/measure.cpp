// Measuring the input: an end seek, and a binary search by reads when the
// file cannot seek to its end.
#include <cstdlib>  // malloc, free

#include "driver/file_access.h"

namespace {
constexpr uint32_t probeRead = 65536;   ///< bytes per probe read
constexpr uintptr_t probeAlign = 4096;  ///< the probe reads into page-aligned memory

uint64_t seek64(FileHandle file, const MeasureOps& ops, uint64_t distance, SeekMethod method) {
  int32_t high = int32_t(distance >> 32);
  const uint32_t low = ops.seek(file, uint32_t(distance), &high, method);
  return (uint64_t(uint32_t(high)) << 32) | low;
}
}  // namespace

bool probeSize(FileHandle file, const MeasureOps& ops, uint64_t* size) {
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(probeRead + probeAlign));
  if (buffer == nullptr) return false;
  // The first page boundary strictly above the buffer's start.
  uint8_t* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buffer) + probeAlign) & ~(probeAlign - 1));
  auto readAt = [&](uint64_t offset) -> uint32_t {
    // A seek the file system refuses (beyond its largest file) would leave
    // the read at the old position: that offset lies beyond the end.
    int32_t high = int32_t(offset >> 32);
    if (ops.seek(file, uint32_t(offset), &high, SeekBegin) == invalidSetFilePointer && ops.lastError() != 0)
      return 0;
    return ops.read(file, area, probeRead);
  };

  uint64_t accumulator = 0;
  bool found = false;
  for (int bit = 62; bit >= 0 && !found; --bit) {
    const uint64_t candidate = accumulator | (uint64_t(1) << bit);
    const uint32_t count = readAt(candidate);
    if (count > 0 && count < probeRead) {
      accumulator = candidate + count;
      found = true;
    } else if (count == probeRead) {
      accumulator = candidate;
    }
  }
  // Every read above offset 0 came back empty: the file holds 0 or 1 bytes.
  if (!found && accumulator == 0) accumulator = readAt(0);
  std::free(buffer);
  *size = accumulator;
  return true;
}

bool querySize(FileHandle file, const MeasureOps& ops, uint64_t* size) {
  const uint64_t saved = seek64(file, ops, 0, SeekCurrent);
  int32_t high = 0;
  const uint32_t low = ops.seek(file, 0, &high, SeekEnd);
  bool measured = true;
  if (low == invalidSetFilePointer && ops.lastError() != 0)
    measured = probeSize(file, ops, size);
  else
    *size = (uint64_t(uint32_t(high)) << 32) | low;
  seek64(file, ops, saved, SeekBegin);
  return measured;
}
