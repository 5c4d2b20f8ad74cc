// Measuring the input: an end seek, and a binary search by reads when the
// file cannot seek to its end.
#include <cstdlib>  // malloc, free

#include "driver/file_access.h"

namespace {
constexpr uint32_t probeRead = 65536;   ///< bytes per probe read
constexpr uintptr_t probeAlign = 4096;  ///< the probe reads into page-aligned memory
}  // namespace

bool probeSize(FileHandle file, const MeasureOps& ops, uint64_t* size) {
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(probeRead + probeAlign));
  if (buffer == nullptr) return false;
  // The first page boundary strictly above the buffer's start.
  uint8_t* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buffer) + probeAlign) & ~(probeAlign - 1));
  auto readAt = [&](uint64_t offset) -> uint32_t {
    // A seek the file system refuses (beyond its largest file) would leave
    // the read at the old position: that offset lies beyond the end.
    if (!ops.seek(file, int64_t(offset), SeekBegin, nullptr)) return 0;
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
  uint64_t saved = 0;
  ops.seek(file, 0, SeekCurrent, &saved);
  const bool measured = ops.seek(file, 0, SeekEnd, size) || probeSize(file, ops, size);
  ops.seek(file, int64_t(saved), SeekBegin, nullptr);
  return measured;
}
