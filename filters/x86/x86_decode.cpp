// Decoder half of the x86 filter: rearranged absolute targets back to relative operands.
#include "filters/x86/x86_kernel.h"
#include "filters/x86/x86_stage.h"

void x86Decode(X86FilterState* state, const uint8_t** ip, const uint8_t* iend, uint8_t** op, uint8_t* oend) {
  x86Run<false>(state, ip, iend, op, oend);
}

void X86Decoder::body() { x86StageBody<x86Decode>(this, &state); }
