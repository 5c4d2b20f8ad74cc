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

/// Whether two layouts name the same ranges.
bool arm64SameLayout(const Arm64Layout& a, const Arm64Layout& b);
