// An engine: the storage a run builds its chain in, whether the chain's zstd
// context is kept from run to run, and the memory of the engine's runs. The
// programs have one, over the static pipeline object; every library context
// has its own.
#pragma once
#include "pipeline/compress_pipeline.h"
#include "pipeline/decompress_pipeline.h"
#include "pipeline/engine_memory.h"

/// What one run needs besides its files or buffers. A run uses its engine
/// alone, on the thread that makes it; two runs on one engine never overlap.
struct Engine {
  CompressPipeline* compress;      ///< where a pack run builds its chain; null where none has been made
  DecompressPipeline* decompress;  ///< where an expand run builds its chain
  /// Each chain lives in storage of its own, so its zstd context survives
  /// the run and the next one resets it (a library context). The programs'
  /// two chains share one object and start from nothing every run.
  bool keepsContexts;
  EngineMemory memory;  ///< the blocks kept between runs and the run's memory flag
};

/// The programs' engine: both chains in the one static pipeline object,
/// nothing kept, as one run per process needs.
Engine* programEngine();
