// The program's one pipeline object: zero-initialised static storage that a
// run builds one of the two chains in. A program that only expands never
// builds the compress chain, so those pages are never touched.
#include "pipeline/compress_pipeline.h"
#include "pipeline/decompress_pipeline.h"

namespace {
union PipelineObject {
  CompressPipeline compress;      ///< the chain of a pack run
  DecompressPipeline decompress;  ///< the chain of an expand run
} pipelineObject;
}  // namespace

CompressPipeline* compressPipeline() { return &pipelineObject.compress; }
DecompressPipeline* decompressPipeline() { return &pipelineObject.decompress; }
