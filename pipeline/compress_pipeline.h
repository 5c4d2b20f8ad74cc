// The compress chain: a branch filter (x86, or ARM64 for an ARM64 image), two
// table passes, zstd; the only code that knows its shape is here and in
// compress_pipeline.cpp.
#pragma once
#include <cstdint>

#include "codec/codec.h"
#include "filters/table/table_stage.h"
#include "pipeline/branch_stage.h"
#include "pipeline/pipe.h"

using TableEncoderPair = Pipe<TableEncoder, TableEncoder>;
using EncodeFilters = Pipe<BranchEncoder, TableEncoderPair>;
using CompressPipeline = Pipe<EncodeFilters, ZstdEncoder>;

/// Sets up every stage of the chain for an input of size bytes packed at
/// level. False when a table buffer or the zstd context could not be had;
/// either way releaseCompressPipeline gives back what was taken. With
/// keptContext the zstd context and the table encoders' walk memories the
/// last release kept are reset and reused:
/// the chain must have been built in this storage alone (an engine's own
/// chain, never the programs' shared object).
bool initCompressPipeline(CompressPipeline* pipeline, uint32_t size, int level, bool keptContext = false);

/// After the set-up: the chain runs the ARM64 filter over layout's code
/// ranges instead of the x86 filter.
void useArm64Filter(CompressPipeline* pipeline, const Arm64Layout& layout);

/// Gives back every buffer and context the set-up took, whichever way the
/// run ended; harmless after a failed set-up and when repeated. With
/// keepContext the zstd context and the walk memories stay for the next set-up.
void releaseCompressPipeline(CompressPipeline* pipeline, bool keepContext = false);
