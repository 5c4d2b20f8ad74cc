// Encoder half of the x86 filter: relative operands to rearranged absolute targets.
#include "filters/x86/x86_kernel.h"
#include "filters/x86/x86_stage.h"

void x86Encode(X86FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend) {
  x86Run<true>(state, ip, iend, op, oend);
}

void X86Encoder::body() { x86StageBody<x86Encode>(this, &state); }
