// The x86 filter's two pipeline stages: each moves its windows and calls
// its direction's kernel (x86.h).
#pragma once
#include "filters/x86/x86.h"
#include "pipeline/filter_stage.h"

/// First stage of the compress chain: port 1 raw bytes in, port 2 filtered out.
struct X86Encoder : Stage {
  X86FilterState state;  ///< the filter's carried state
  void body();
};

/// Last stage of the decompress chain: port 1 filtered bytes in, port 2 raw out.
struct X86Decoder : Stage {
  X86FilterState state;  ///< the filter's carried state
  void body();
};

/// The signature of x86Encode and x86Decode.
using X86Kernel = void (*)(X86FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

/// The body of X86Encoder and X86Decoder: moves windows and calls the kernel.
template <X86Kernel kernel>
inline void x86StageBody(Stage* stage, X86FilterState* state) {
  filterStageBody<X86FilterState, x86InitState, kernel, x86Flush>(stage, state);
}
