// Decoder half of the ARM64 filter: absolute targets back to BL and ADRP offsets.
#include "filters/arm64/arm64_kernel.h"
#include "filters/arm64/arm64_stage.h"

size_t arm64Decode(Arm64FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend) {
  return arm64Run<false>(state, ip, iend, op, oend);
}

void Arm64Decoder::body() { arm64StageBody<arm64Decode>(this, &state); }
