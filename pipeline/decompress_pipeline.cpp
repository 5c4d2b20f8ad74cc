// Setting up and releasing the decompress chain.
#include "pipeline/decompress_pipeline.h"

bool initDecompressPipeline(DecompressPipeline* pipeline, uint32_t size) {
  TableDecoderPair* tables = &pipeline->second.first;
  initPipe(tables);
  // Every set-up runs before any result is looked at: each writes all the
  // pointers its release reads, even when it fails, and in packtool the
  // pipeline object may last have held the pack chain, whose bytes overlap
  // these fields.
  clearMemoryExhausted();
  const bool firstReady = initTableDecoder(&tables->first, size);
  const bool secondReady = initTableDecoder(&tables->second, size);
  const bool zstdReady = initZstdDecoder(&pipeline->first);
  initStage(pipeline);
  return firstReady && secondReady && zstdReady;
}

void releaseDecompressPipeline(DecompressPipeline* pipeline) {
  releaseZstdDecoder(&pipeline->first);
  releaseTableDecoder(&pipeline->second.first.first);
  releaseTableDecoder(&pipeline->second.first.second);
}

bool frameEnded(const DecompressPipeline* pipeline) {
  const TableDecoderPair& tables = pipeline->second.first;
  return pipeline->first.inputLimit == 0 && pipeline->first.framesEnded == 1 && !tables.first.strayTail &&
         !tables.second.strayTail;
}

bool decoderOutOfMemory(const DecompressPipeline* pipeline) {
  return pipeline->first.memoryFailed || memoryExhausted();
}
