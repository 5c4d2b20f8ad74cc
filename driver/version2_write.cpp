// Writing the version-2 mark, which only packing does.
#include "driver/version2.h"

#include "filters/little_endian.h"

// The layout is not checked here, but readVersion2Mark refuses a count of 0 or above
// arm64MaxRanges.
void writeVersion2Mark(uint8_t* to, const Arm64Layout& layout) {
  storeLittleEndian32(to, version2Magic);
  // Excludes the magic and this field itself: one range gives 20 + 12 - 8 = 24.
  storeLittleEndian32(to + 4, version2MarkBytes(layout) - 8);  // the skippable frame's content length
  storeLittleEndian32(to + 8, version2Number);
  storeLittleEndian32(to + 12, version2FilterArm64);
  storeLittleEndian32(to + 16, layout.count);
  for (uint32_t i = 0; i < layout.count; ++i) {
    // Range 2 starts at 20 + 12 * 2 = 44; readVersion2Mark loads the fields in this same order.
    uint8_t* range = to + version2FixedBytes + version2RangeBytes * i;
    storeLittleEndian32(range, layout.ranges[i].offset);
    storeLittleEndian32(range + 4, layout.ranges[i].length);
    storeLittleEndian32(range + 8, layout.ranges[i].address);
  }
}
