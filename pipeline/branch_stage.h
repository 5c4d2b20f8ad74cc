// The chains' branch-filter slot: one stage that runs the x86 filter or the
// ARM64 filter, as the packed file's version says. The choice is made before
// a run and holds for all of it.
#pragma once
#include <cstdint>

#include "filters/arm64/arm64_stage.h"
#include "filters/x86/x86_stage.h"

/// Which branch filter a chain runs.
enum class BranchFilter : uint32_t {
  X86 = 0,    ///< version 1: the x86 filter over the whole stream
  Arm64 = 1,  ///< version 2, filter 1: the ARM64 filter over the image's code ranges
};

/// First stage of the compress chain: port 1 raw bytes in, port 2 filtered out.
struct BranchEncoder : Stage {
  BranchFilter filter;    ///< the filter this run uses; X86 unless the packer chose otherwise
  X86FilterState x86;     ///< the x86 filter's state
  Arm64FilterState arm64;  ///< the ARM64 filter's state and layout
  void body();
};

/// Last stage of the decompress chain: port 1 filtered bytes in, port 2 raw out.
struct BranchDecoder : Stage {
  BranchFilter filter;    ///< the filter this run uses; X86 unless the packed file says otherwise
  X86FilterState x86;     ///< the x86 filter's state
  Arm64FilterState arm64;  ///< the ARM64 filter's state and layout
  void body();
};
