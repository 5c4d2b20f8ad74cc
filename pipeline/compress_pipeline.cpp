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
  initStage(pipeline);
  return firstReady && secondReady && zstdReady;
}

void releaseCompressPipeline(CompressPipeline* pipeline, bool keepContext) {
  releaseTableEncoder(&pipeline->first.second.first, keepContext);
  releaseTableEncoder(&pipeline->first.second.second, keepContext);
  releaseZstdEncoder(&pipeline->second, keepContext);
}
