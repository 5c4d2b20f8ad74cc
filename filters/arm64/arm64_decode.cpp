// Decoder half of the ARM64 filter: absolute targets back to BL and ADRP offsets.
#include "filters/arm64/arm64_kernel.h"

size_t arm64Decode(Arm64FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend) {
  return arm64Run<false>(state, ip, iend, op, oend);
}
