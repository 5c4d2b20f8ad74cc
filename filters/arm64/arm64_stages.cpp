// The ARM64 filter's stages on their own, for the tests and benchmarks: the
// chains run the filter through their branch slot (pipeline/branch_stage.h).
#include "filters/arm64/arm64_stage.h"

void Arm64Encoder::body() { arm64StageBody<arm64Encode>(this, &state); }

void Arm64Decoder::body() { arm64StageBody<arm64Decode>(this, &state); }
