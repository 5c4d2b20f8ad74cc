// What the library's two halves share: the context, an engine of its own
// that a caller holds from call to call, and one per thread for the simple
// functions.
#pragma once
#include "driver/driver.h"
#include "packtool.h"

static_assert(int(PACKTOOL_DST_TOO_SMALL) == int(StatusNoRoom) && int(PACKTOOL_DAMAGED) == int(StatusDamaged) &&
                  int(PACKTOOL_NO_MEMORY) == int(StatusNoMemory) &&
                  int(PACKTOOL_INPUT_CHANGED) == int(StatusInputChanged),
              "the library's statuses are the programs'");

/// A caller's engine: its two chains in storage of their own, so that each
/// keeps its zstd context, and the blocks its calls took.
struct packtool_ctx {
  Engine engine;                  ///< what every call on the context runs with
  DecompressPipeline decompress;  ///< the expand chain; engine.decompress points here
  /// Frees the pack chain and its context; set by the first pack call, so
  /// that a decode-only library carries no packing code. Null before.
  void (*releasePacking)(packtool_ctx* ctx);
};

/// The calling thread's own context, made at its first call and freed when
/// the thread ends; null when it cannot be had.
packtool_ctx* threadContext();

/// Whether a call may run on ctx from this thread: StatusOk, or
/// PACKTOOL_NO_MEMORY for a null context or a thread with too little stack.
int contextStatus(const packtool_ctx* ctx);

/// The run sequence on two files (runFiles) with ctx's engine; a status.
int runFilesOnContext(packtool_ctx* ctx, DriverArgs args, CompressRun compress);

/// Test hook: from now on ctx's calls may hold at most bytes of blocks at
/// once (0: no limit), a request beyond failing as an exhausted heap would.
void limitContextMemory(packtool_ctx* ctx, uint64_t bytes);

/// Whether a buffer argument is one: a pointer, or NULL with size 0.
inline bool bufferGiven(const void* buffer, size_t size) { return buffer != nullptr || size == 0; }
