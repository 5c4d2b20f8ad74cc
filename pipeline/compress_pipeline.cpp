// Setting up and releasing the compress chain.
#include "pipeline/compress_pipeline.h"

bool initCompressPipeline(CompressPipeline* pipeline, uint32_t size, int level, bool keptContext) {
  TableEncoderPair* tables = &pipeline->first.second;
  initPipe(tables);
  // Every set-up runs before any result is looked at: each writes all the
  // pointers its release reads, even when it fails, and the pipeline object
  // may last have held the expand chain, whose bytes overlap these fields.
  const bool firstReady = initTableEncoder(&tables->first, size, keptContext);
  const bool secondReady = initTableEncoder(&tables->second, size, keptContext);
  const bool zstdReady = initZstdEncoder(&pipeline->second, level, windowLogFor(size), keptContext);
  pipeline->first.first.filter = BranchFilter::X86;
  initStage(pipeline);
  return firstReady && secondReady && zstdReady;
}

void releaseCompressPipeline(CompressPipeline* pipeline, bool keepContext) {
  releaseTableEncoder(&pipeline->first.second.first, keepContext);
  releaseTableEncoder(&pipeline->first.second.second, keepContext);
  releaseZstdEncoder(&pipeline->second, keepContext);
}

void useArm64Filter(CompressPipeline* pipeline, const Arm64Layout& layout) {
  BranchEncoder* branch = &pipeline->first.first;
  branch->filter = BranchFilter::Arm64;
  arm64InitState(&branch->arm64, layout);
}

void BranchEncoder::body() {
  if (filter == BranchFilter::Arm64)
    arm64StageBody<arm64Encode>(this, &arm64);
  else
    x86StageBody<x86Encode>(this, &x86);
}
