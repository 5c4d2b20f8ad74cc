// The packer's reader of ARM64 image headers: the DOS stub's pointer, the PE
// signature and machine, the optional header's magic and load configuration,
// and the section table.
#include "filters/arm64/arm64_image.h"

#include "filters/little_endian.h"

namespace {

constexpr uint16_t dosMagic = 0x5A4D;           ///< "MZ"
constexpr uint32_t peOffsetField = 0x3C;        ///< where the DOS header keeps the PE header's offset
constexpr uint32_t peMagic = 0x00004550;        ///< "PE\0\0"
constexpr uint16_t machineArm64 = 0xAA64;       ///< IMAGE_FILE_MACHINE_ARM64
constexpr uint16_t optionalMagicPe32Plus = 0x20B;
constexpr uint32_t fileHeaderBytes = 24;        ///< signature and COFF file header
constexpr uint32_t sectionHeaderBytes = 40;
constexpr uint32_t directoriesOffset = 112;     ///< first data directory in a PE32+ optional header
constexpr uint32_t loadConfigDirectory = 10;    ///< IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG
constexpr uint32_t chpeMetadataField = 0xC8;    ///< CHPEMetadataPointer in IMAGE_LOAD_CONFIG_DIRECTORY64
constexpr uint32_t executeFlags = 0x20000020;   ///< IMAGE_SCN_MEM_EXECUTE or IMAGE_SCN_CNT_CODE

uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

/// Whether [offset, offset + length) lies inside size bytes.
bool inside(uint64_t offset, uint64_t length, uint32_t size) { return offset + length <= size; }

/// The file offset of image address rva through the section table, or
/// UINT64_MAX when no section's raw bytes hold it.
uint64_t fileOffsetOf(const uint8_t* sections, uint32_t count, uint32_t rva) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* section = sections + i * sectionHeaderBytes;
    const uint32_t address = loadLittleEndian32(section + 12);
    const uint32_t rawSize = loadLittleEndian32(section + 16);
    if (rva >= address && rva - address < rawSize) return uint64_t(loadLittleEndian32(section + 20)) + (rva - address);
  }
  return UINT64_MAX;
}

/// Whether the image's load configuration names CHPE metadata: an ARM64X
/// image, whose code is partly of the x64 calling convention.
bool hybrid(const uint8_t* data, uint32_t size, const uint8_t* optional, uint32_t optionalSize,
            const uint8_t* sections, uint32_t count) {
  const uint32_t entry = directoriesOffset + 8 * loadConfigDirectory;
  if (optionalSize < entry + 8 || loadLittleEndian32(optional + 108) <= loadConfigDirectory) return false;
  const uint32_t rva = loadLittleEndian32(optional + entry);
  if (rva == 0) return false;
  const uint64_t offset = fileOffsetOf(sections, count, rva);
  if (offset == UINT64_MAX || !inside(offset, 4, size)) return false;
  const uint32_t declared = loadLittleEndian32(data + offset);  // the structure's own Size field
  if (declared < chpeMetadataField + 8 || !inside(offset + chpeMetadataField, 8, size)) return false;
  const uint8_t* pointer = data + offset + chpeMetadataField;
  return (loadLittleEndian32(pointer) | loadLittleEndian32(pointer + 4)) != 0;
}

}  // namespace

bool arm64ImageLayout(const uint8_t* data, uint32_t size, Arm64Layout* layout) {
  layout->count = 0;
  if (size < peOffsetField + 4 || load16(data) != dosMagic) return false;
  const uint32_t pe = loadLittleEndian32(data + peOffsetField);
  if (!inside(pe, fileHeaderBytes, size) || loadLittleEndian32(data + pe) != peMagic) return false;
  if (load16(data + pe + 4) != machineArm64) return false;
  const uint32_t count = load16(data + pe + 6);
  const uint32_t optionalSize = load16(data + pe + 20);
  const uint64_t optionalOffset = uint64_t(pe) + fileHeaderBytes;
  const uint64_t sectionsOffset = optionalOffset + optionalSize;
  if (optionalSize < directoriesOffset || !inside(sectionsOffset, uint64_t(count) * sectionHeaderBytes, size))
    return false;
  const uint8_t* optional = data + optionalOffset;
  const uint8_t* sections = data + sectionsOffset;
  if (load16(optional) != optionalMagicPe32Plus) return false;
  if (hybrid(data, size, optional, optionalSize, sections, count)) return false;

  uint64_t free = 0;  // ranges must ascend and stay apart: a section that overlaps an earlier one is left out
  for (uint32_t i = 0; i < count && layout->count < arm64MaxRanges; ++i) {
    const uint8_t* section = sections + i * sectionHeaderBytes;
    if ((loadLittleEndian32(section + 36) & executeFlags) == 0) continue;
    const uint32_t virtualSize = loadLittleEndian32(section + 8);
    const uint32_t address = loadLittleEndian32(section + 12);
    const uint32_t rawSize = loadLittleEndian32(section + 16);
    const uint32_t rawOffset = loadLittleEndian32(section + 20);
    // Past its virtual size a section's raw bytes are padding, not code.
    uint64_t length = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
    if (rawOffset >= size) continue;
    if (length > size - rawOffset) length = size - rawOffset;
    length &= ~uint64_t(3);
    if (length == 0 || rawOffset % 4 != 0 || address % 4 != 0 || rawOffset < free) continue;
    if (uint64_t(address) + length > (uint64_t(1) << 32)) continue;
    layout->ranges[layout->count++] = Arm64CodeRange{rawOffset, uint32_t(length), address};
    free = rawOffset + length;
  }
  return layout->count > 0;
}

uint32_t arm64MaxRangesIn(uint64_t size) {
  // The PE header's offset is at least 0, the optional header at least
  // directoriesOffset bytes, and every range's section header lies inside.
  constexpr uint64_t before = fileHeaderBytes + directoriesOffset;
  if (size < before + sectionHeaderBytes) return 0;
  const uint64_t sections = (size - before) / sectionHeaderBytes;
  return sections < arm64MaxRanges ? uint32_t(sections) : arm64MaxRanges;
}

bool arm64SameLayout(const Arm64Layout& a, const Arm64Layout& b) {
  if (a.count != b.count) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    const Arm64CodeRange& x = a.ranges[i];
    const Arm64CodeRange& y = b.ranges[i];
    if (x.offset != y.offset || x.length != y.length || x.address != y.address) return false;
  }
  return true;
}
