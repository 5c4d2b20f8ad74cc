// Encoder half of the ARM64 filter: BL and ADRP offsets to absolute targets.
#include "filters/arm64/arm64_kernel.h"

size_t arm64Encode(Arm64FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend) {
  return arm64Run<true>(state, ip, iend, op, oend);
}
