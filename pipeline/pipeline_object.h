// The programs' one pipeline object: zero-initialised static storage that a
// run builds one of the two chains in. A program that only expands never
// builds the compress chain, so those pages are never touched. The programs'
// engine (driver/engine.h) names the two chains by these members; a library
// context has chains of its own instead.
#pragma once
#include "pipeline/compress_pipeline.h"
#include "pipeline/decompress_pipeline.h"

union PipelineObject {
  CompressPipeline compress;      ///< the chain of a pack run
  DecompressPipeline decompress;  ///< the chain of an expand run
};

extern PipelineObject pipelineObject;  ///< never heap-allocated, never destroyed
