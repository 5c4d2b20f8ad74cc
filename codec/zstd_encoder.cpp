// The zstd compression stage and the set-up of its context.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createCCtx_advanced, ZSTD_customMem
#include "codec/codec.h"

#include "pipeline/page_aligned.h"

namespace {

/// What zstd's workspace holds behind its tables, at most: the input buffer
/// of a window and a block, the output buffer, the sequences and literals of
/// a block and the optimal parser's arrays.
size_t buffersBehindTables(unsigned windowLog) { return (size_t(1) << windowLog) + (size_t(4) << 20); }

// The context's allocator. zstd clears its hash and chain tables when it
// first sizes them (hundreds of MiB for a large input, and above 4 GiB at
// level 3 from W = 28), so they are filled from end to end at once: in
// large pages that costs a fault per 2 MiB instead of one per 4 KiB, and
// taken at once (populatePages) the memory comes in small pages where large
// ones would come slowly. The tables lie at the workspace's start, behind
// its few objects, and its buffers at the end, of which an input shorter
// than the window leaves part untouched; the bytes before those buffers are
// taken at once, the rest as zstd touches them.
void* allocateForContext(void* opaque, size_t size) {
  uint8_t* block = allocatePageAligned(size);
  const size_t behind = buffersBehindTables(static_cast<const ZstdEncoder*>(opaque)->windowLog);
  if (block != nullptr && size > behind) populatePages(block, size - behind);
  return block;
}

void freeForContext(void*, void* address) {
  if (address != nullptr) freePageAligned(static_cast<uint8_t*>(address));
}

}  // namespace

void configureZstdContext(ZSTD_CCtx* context, int level, unsigned windowLog) {
  // The results are deliberately ignored: zstd refuses a value outside a
  // parameter's bounds and keeps what it derives from the level, which is
  // the right fallback for very large windows (the chain log runs out first).
  const int log = int(windowLog);
  ZSTD_CCtx_setPledgedSrcSize(context, ZSTD_CONTENTSIZE_UNKNOWN);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, log);
  ZSTD_CCtx_setParameter(context, ZSTD_c_hashLog, log);
  ZSTD_CCtx_setParameter(context, ZSTD_c_chainLog, log + 2);
  // The frame's checksum is the only thing that tells a damaged literal from
  // a good one: without it a changed byte can decode, at the right length,
  // to bytes that are not the original.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
}

bool initZstdEncoder(ZstdEncoder* stage, int level, unsigned windowLog, bool reuseContext) {
  initStage(stage);
  stage->windowLog = windowLog;  // before zstd allocates: its allocator reads it
  ZSTD_CCtx* context = reuseContext ? stage->compressionContext : nullptr;
  if (context != nullptr) {
    // Every parameter back to zstd's default, then ours: the frame is made
    // exactly as a new context would make it, with the tables zstd already has.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  } else {
    context = ZSTD_createCCtx_advanced(ZSTD_customMem{allocateForContext, freeForContext, stage});
    stage->compressionContext = context;  // null on failure, so a release after it frees nothing
    if (context == nullptr) return false;
  }
  configureZstdContext(context, level, windowLog);
  return true;
}

void useArm64Matches(ZstdEncoder* stage, int level) {
  // Null after a failed set-up, which the caller has already seen. A reused
  // context's next set-up resets every parameter, this one included.
  if (level == 1 && stage->compressionContext != nullptr)
    ZSTD_CCtx_setParameter(stage->compressionContext, ZSTD_c_minMatch, arm64LevelOneMinMatch);
}

void releaseZstdEncoder(ZstdEncoder* stage, bool keepContext) {
  if (keepContext) return;
  ZSTD_freeCCtx(stage->compressionContext);  // accepts null
  stage->compressionContext = nullptr;
}

void ZstdEncoder::body() {
  for (;;) {
    Port& in = inputPort(this);
    Port& out = outputPort(this);

    for (;;) {
      // The whole window is one chunk and counts as consumed at once: zstd
      // reads it in place, and the parent refills it only after NeedInput.
      const uint32_t length = waitForInput(this);  // NeedInput when the window is used up
      if (length == 0) break;  // an empty window after NeedInput: the input has ended
      ZSTD_inBuffer chunk = {in.cursor, length, 0};
      in.cursor += length;
      while (chunk.pos < chunk.size) {
        const uint32_t room = waitForRoom(this);  // OutputFull when the window is full
        ZSTD_outBuffer output = {out.cursor, room, 0};  // after the wait: the window may be a new one
        if (ZSTD_isError(ZSTD_compressStream(compressionContext, &output, &chunk))) {
          failForever(this);  // a zstd error is final; the parent never resumes us
        }
        out.cursor += output.pos;
      }
    }

    // Flush zstd's buffers and close the frame; a non-zero result only means
    // that more remains to be written.
    size_t remaining;
    do {
      const uint32_t room = waitForRoom(this);  // OutputFull when the window is full
      ZSTD_outBuffer output = {out.cursor, room, 0};  // after the wait: the window may be a new one
      remaining = ZSTD_endStream(compressionContext, &output);
      if (ZSTD_isError(remaining)) {
        failForever(this);  // a zstd error is final; the parent never resumes us
      }
      out.cursor += output.pos;
    } while (remaining != 0);

    yield(this, Done);  // the frame is complete
  }
}
