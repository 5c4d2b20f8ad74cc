// Reading the version-2 mark, which both programs do.
#include "driver/version2.h"

#include "filters/little_endian.h"

StreamVersion readVersion2Mark(const uint8_t* stream, uint64_t length, uint32_t size, Arm64Layout* layout,
                               uint32_t* markBytes) {
  // Any other skippable frame, or anything else, is left to the frame's
  // decoder, which refuses what is not a frame.
  if (length < 4 || loadLittleEndian32(stream) != version2Magic) return StreamVersion::One;
  if (length < version2FixedBytes) return StreamVersion::Damaged;
  const uint32_t count = loadLittleEndian32(stream + 16);
  if (loadLittleEndian32(stream + 8) != version2Number || loadLittleEndian32(stream + 12) != version2FilterArm64 ||
      count == 0 || count > arm64MaxRanges)
    return StreamVersion::Damaged;
  const uint32_t bytes = version2FixedBytes + version2RangeBytes * count;
  if (loadLittleEndian32(stream + 4) != bytes - 8 || length < bytes) return StreamVersion::Damaged;
  layout->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* range = stream + version2FixedBytes + version2RangeBytes * i;
    layout->ranges[i] = Arm64CodeRange{loadLittleEndian32(range), loadLittleEndian32(range + 4),
                                       loadLittleEndian32(range + 8)};
  }
  if (!arm64LayoutValid(*layout, size)) return StreamVersion::Damaged;
  *markBytes = bytes;
  return StreamVersion::Two;
}
