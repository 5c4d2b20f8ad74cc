// packtool: packs one file, or with mode "d" expands one.
#include "driver/compress.h"
#include "driver/decompress.h"

namespace {
// One pipeline object in zero-initialised static storage; a run builds one
// of the two chains in it.
union PipelineObject {
  CompressPipeline compress;      ///< the chain of a pack run
  DecompressPipeline decompress;  ///< the chain of an expand run
} pipelineObject;
}  // namespace

CompressPipeline* compressPipeline() { return &pipelineObject.compress; }
DecompressPipeline* decompressPipeline() { return &pipelineObject.decompress; }

int main(int argc, char** argv) {
  const int status = runDriver(argc, argv, compressRun);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}
