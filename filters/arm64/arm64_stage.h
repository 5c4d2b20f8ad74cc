// The ARM64 filter's two pipeline stages: each moves its windows and calls
// its direction's kernel (arm64.h).
#pragma once
#include "filters/arm64/arm64.h"
#include "pipeline/filter_stage.h"

/// First stage of the compress chain for an ARM64 image: port 1 raw bytes
/// in, port 2 filtered out. Its layout is set before the run.
struct Arm64Encoder : Stage {
  Arm64FilterState state;  ///< the filter's carried state and the image's code ranges
  void body();
};

/// Last stage of the decompress chain for an ARM64 image: port 1 filtered
/// bytes in, port 2 raw out. Its layout is set before the run.
struct Arm64Decoder : Stage {
  Arm64FilterState state;  ///< the filter's carried state and the image's code ranges
  void body();
};

/// The signature of arm64Encode and arm64Decode.
using Arm64Kernel = size_t (*)(Arm64FilterState*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

/// The body of Arm64Encoder and Arm64Decoder: moves windows and calls the
/// kernel; the layout in state stays from stream to stream.
template <Arm64Kernel kernel>
inline void arm64StageBody(Stage* stage, Arm64FilterState* state) {
  filterStageBody<Arm64FilterState, arm64Restart, kernel, arm64Flush>(stage, state);
}
