// The mark of a version-2 packed file: a zstd skippable frame between the
// size header and the frame, naming the format version, the branch filter
// and that filter's parameters. A version-1 file has no such frame, and every
// version-1 decoder refuses a file that has one.
#pragma once
#include <cstdint>

#include "filters/arm64/arm64.h"

constexpr uint32_t version2Magic = 0x184D2A52;  ///< a zstd skippable frame's magic; its low nibble is the version
constexpr uint32_t version2Number = 2;          ///< the format version the mark names
constexpr uint32_t version2FilterArm64 = 1;     ///< filter 1: the ARM64 branch filter over code ranges
constexpr uint32_t version2FixedBytes = 20;     ///< magic, frame length, version, filter, range count
constexpr uint32_t version2RangeBytes = 12;     ///< offset, length and address of one code range

/// The largest mark: the fixed fields and every range.
constexpr uint32_t version2MaxMarkBytes = version2FixedBytes + version2RangeBytes * arm64MaxRanges;

/// Bytes of the mark for layout.
inline uint32_t version2MarkBytes(const Arm64Layout& layout) {
  return version2FixedBytes + version2RangeBytes * layout.count;
}

/// Writes the mark of an ARM64 stream over layout at to (version2MarkBytes).
void writeVersion2Mark(uint8_t* to, const Arm64Layout& layout);

/// What the bytes behind the size header begin with.
enum class StreamVersion {
  One,      ///< no mark: the frame follows at once
  Two,      ///< a valid mark, whose layout and length were read
  Damaged,  ///< a mark of ours that breaks its rules
};

/// Reads the mark at stream (length bytes behind the header of a file whose
/// original has size bytes): *layout and *markBytes for version 2.
StreamVersion readVersion2Mark(const uint8_t* stream, uint64_t length, uint32_t size, Arm64Layout* layout,
                               uint32_t* markBytes);
