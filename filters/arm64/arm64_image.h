// Reading an ARM64 Windows image's headers: whether the file is one, and
// where its code lies. The packer takes the layout from here; the expander
// checks that the image it restored names the layout its packed file did.
#pragma once
#include <cstdint>

#include "filters/arm64/arm64.h"

/// Whether the size bytes at data are a PE32+ image whose machine field is
/// ARM64 (0xAA64), not a hybrid one (ARM64X: its load configuration names
/// CHPE metadata), with at least one executable section the layout can
/// name; if so, *layout holds the executable sections' raw bytes as code
/// ranges at their section addresses. Reads nothing outside the size bytes.
bool arm64ImageLayout(const uint8_t* data, uint32_t size, Arm64Layout* layout);

/// The most code ranges arm64ImageLayout can find in an image of size
/// bytes: each needs a section header of its own behind the file header and
/// the optional header, so small files have fewer (none below 176 bytes).
uint32_t arm64MaxRangesIn(uint64_t size);

/// Whether two layouts name the same ranges.
bool arm64SameLayout(const Arm64Layout& a, const Arm64Layout& b);
