// The zstd decompression stage and the set-up of its context. Only zstd's
// decompression interface is used here.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, ZSTD_customMem
#include "codec/codec.h"

#include <algorithm>  // std::min

#include <zstd_errors.h>  // ZSTD_getErrorCode

#include "pipeline/page_aligned.h"

namespace {

/// What zstd's streaming buffer holds besides the window, which alone is
/// filled: an input block, and two blocks of room behind the window.
constexpr size_t streamingSpare = 3 * ZSTD_BLOCKSIZE_MAX;

/// The context's allocator: every block from allocatePageAligned, the
/// largest one noted in the stage (opaque) so that the body can give its
/// memory back between frames. A small frame's window falls short of a large
/// block even where its buffer, with the spare blocks, does not.
void* allocateForContext(void* opaque, size_t size) {
  if (size > UINT32_MAX) return nullptr;  // zstd reports the failure
  const uint32_t filled = size > streamingSpare ? uint32_t(size - streamingSpare) : 0;
  uint8_t* block = allocatePageAlignedFor(uint32_t(size), filled);
  ZstdDecoder* stage = static_cast<ZstdDecoder*>(opaque);
  if (block != nullptr && size >= stage->windowBlockSize) {
    stage->windowBlock = block;
    stage->windowBlockSize = uint32_t(size);
  }
  return block;
}

void freeForContext(void* opaque, void* address) {
  if (address == nullptr) return;
  ZstdDecoder* stage = static_cast<ZstdDecoder*>(opaque);
  if (address == stage->windowBlock) {
    stage->windowBlock = nullptr;
    stage->windowBlockSize = 0;
  }
  freePageAligned(static_cast<uint8_t*>(address));
}

}  // namespace

bool initZstdDecoder(ZstdDecoder* stage) {
  initStage(stage);
  stage->windowBlock = nullptr;
  stage->windowBlockSize = 0;
  stage->memoryFailed = false;
  stage->framesEnded = 0;
  ZSTD_DCtx* context = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForContext, freeForContext, stage});
  stage->decompressionContext = context;  // null on failure, so a release after it frees nothing
  if (context == nullptr) return false;
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, decoderWindowLogMax);
  return true;
}

void releaseZstdDecoder(ZstdDecoder* stage) {
  ZSTD_freeDCtx(stage->decompressionContext);  // accepts null
  stage->decompressionContext = nullptr;
}

void ZstdDecoder::body() {
  for (;;) {
    Port& in = inputPort(this);
    Port& out = outputPort(this);

    inputLimit = 0xFFFFFFFF;
    for (;;) {
      const uint32_t length = std::min(inputLimit, waitForInput(this));  // NeedInput when the window is used up
      // Either the frame is complete or the input ended inside it; both finish
      // the same way, and inputLimit tells the two apart afterwards.
      if (length == 0) break;
      ZSTD_inBuffer chunk = {in.cursor, length, 0};
      in.cursor += length;
      // Bytes behind a completed frame in the same chunk go to zstd too,
      // which decodes them as the next frame or reports an error.
      while (chunk.pos < chunk.size) {
        const uint32_t room = waitForRoom(this);  // OutputFull when the window is full
        ZSTD_outBuffer output = {out.cursor, room, 0};  // after the wait: the window may be a new one
        const size_t hint = ZSTD_decompressStream(decompressionContext, &output, &chunk);
        if (ZSTD_isError(hint)) {
          memoryFailed = ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation;
          failForever(this);  // a damaged stream would fail again; the parent never resumes us
        }
        inputLimit = uint32_t(hint);
        out.cursor += output.pos;
        framesEnded += hint == 0;
        // The frame is decoded and flushed: the stages after this one hold
        // all of it by now, and each holds it whole.
        if (hint == 0 && windowBlock != nullptr) discardPages(windowBlock, 0, windowBlockSize);
      }
    }

    yield(this, Done);  // nothing more to decode
  }
}
