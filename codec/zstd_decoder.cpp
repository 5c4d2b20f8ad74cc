// The zstd decompression stage and the set-up of its context. Only zstd's
// decompression interface is used here.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, ZSTD_customMem
#include "codec/codec.h"

#include <algorithm>  // std::min

#include <zstd_errors.h>  // ZSTD_getErrorCode

#include "pipeline/page_aligned.h"

namespace {

/// Input read between two calls of releaseRead, but at a frame's or a window's
/// end: a madvise call each, against as many bytes of the packed file held.
constexpr uintptr_t releaseStep = uintptr_t(256) << 10;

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

/// At the start of a frame, with the bytes of the chunk from its pos on:
/// sets the context up to decode the frame block by block into a block of
/// the stage's own when all of it is in the chunk, it states no content size
/// and that block is within the stage's limit; to stream it through zstd's
/// window otherwise. A frame that states its size may be decoded by zstd in
/// one pass when the output has room for all of it; such frames go on
/// streaming, so that every frame is accepted or refused exactly as it would
/// be streamed.
void startFrame(ZstdDecoder* stage, const ZSTD_inBuffer& chunk) {
  ZSTD_DCtx* context = stage->decompressionContext;
  const uint8_t* const frame = static_cast<const uint8_t*>(chunk.src) + chunk.pos;
  ZSTD_frameHeader header;
  // zstd decodes a frame that states its size and fits the output in one
  // pass that never compares the window with the limit, so the limit is
  // applied here; a header that arrives in pieces is streamed, which does.
  if (ZSTD_getFrameHeader(&header, frame, chunk.size - chunk.pos) == 0 && header.frameType == ZSTD_frame &&
      header.windowSize > (uint64_t(1) << decoderWindowLogMax))
    failForever(stage);
  // Between frames the context is already at a frame's start; the reset
  // only makes sure the streaming state starts over.
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  FrameBlockPlan plan;
  if (!planFrameBlock(frame, chunk.size - chunk.pos, &plan)) return;
  // Decoding block by block, zstd does not check the window itself.
  if (plan.window > (uint64_t(1) << decoderWindowLogMax)) failForever(stage);  // zstd would refuse it too
  if (plan.size > stage->wholeFrameLimit) return;
  stage->frameBlockSize = uint32_t(plan.size);
  stage->frameDecoded = 0;
  stage->frameWritten = 0;
  stage->frameBlockMax = plan.blockMax;
  stage->frameRing = plan.wraps;
  stage->frameWrapped = false;
  // A frame that cannot wrap goes into the room the stage was given, if it
  // fits: the bytes are then where the chain's end wants them.
  stage->frameBlockOwned = plan.wraps || stage->frameRoom == nullptr || plan.size > stage->frameRoomSize;
  stage->frameBlock = stage->frameBlockOwned ? allocatePageAligned(stage->frameBlockSize) : stage->frameRoom;
  // The room is the first frame's: a frame behind it, damage in a packed
  // file, would land where the chain's output has gone meanwhile.
  if (!stage->frameBlockOwned) {
    stage->frameRoom = nullptr;
    stage->frameRoomSize = 0;
  }
  if (stage->frameBlock == nullptr) {
    stage->memoryFailed = true;
    failForever(stage);  // the stream may be good; there is no room to decode it
  }
  ZSTD_decompressBegin(context);
}

/// Writes out what the ring holds beyond what it has written, copying it
/// into the output window: bytes a reader was lent it could rewrite, and
/// zstd still reads them as the frame's history.
void writeRing(ZstdDecoder* stage) {
  writeBulkForm(stage, stage->frameBlock + stage->frameWritten, stage->frameDecoded - stage->frameWritten);
  stage->frameWritten = stage->frameDecoded;
}

/// Hands on the rest of the frame decoded into its block, and frees the
/// block once the stages after this one are done with it: its frame is
/// complete, or the input ended inside it. A frame that never wrapped is
/// lent where it lies, and the table decoders restore their blocks there,
/// so it is never copied.
void finishWholeFrame(ZstdDecoder* stage) {
  if (stage->frameBlock == nullptr) return;
  if (stage->frameWrapped)
    writeRing(stage);
  else if (stage->frameDecoded > 0)
    lendOutput(stage, stage->frameBlock, stage->frameDecoded);
  if (stage->frameBlockOwned) freePageAligned(stage->frameBlock);
  stage->frameBlock = nullptr;
}

/// One step of the frame decoded block by block: the next header or block,
/// which lies whole in the chunk since the frame does. Returns what the
/// streaming call would, the input the next step takes: 0 once the frame is
/// complete, checksum included.
size_t decodeWhole(ZstdDecoder* stage, ZSTD_inBuffer* chunk) {
  ZSTD_DCtx* context = stage->decompressionContext;
  if (stage->frameRing && stage->frameBlockSize - stage->frameDecoded < stage->frameBlockMax) {
    // Too little room for another block: what the ring holds leaves, and
    // the frame goes on at its start, the last window's bytes behind it.
    writeRing(stage);
    stage->frameDecoded = stage->frameWritten = 0;
    stage->frameWrapped = true;
  }
  // The whole frame is in the chunk, so the step is too; were it not, zstd
  // would refuse the shorter input.
  const size_t step = std::min(ZSTD_nextSrcSizeToDecompress(context), chunk->size - chunk->pos);
  uint8_t* const to = stage->frameBlock + stage->frameDecoded;
  const size_t decoded = ZSTD_decompressContinue(context, to, stage->frameBlockSize - stage->frameDecoded,
                                                 static_cast<const uint8_t*>(chunk->src) + chunk->pos, step);
  if (ZSTD_isError(decoded)) return decoded;
  chunk->pos += step;
  stage->frameDecoded += uint32_t(decoded);
  return ZSTD_nextSrcSizeToDecompress(context);
}

/// One decoding call into the free part of the output window.
size_t decodeStreaming(ZstdDecoder* stage, ZSTD_inBuffer* chunk) {
  Port& out = outputPort(stage);
  const uint32_t room = waitForRoom(stage);  // OutputFull when the window is full
  ZSTD_outBuffer output = {out.cursor, room, 0};  // after the wait: the window may be a new one
  const size_t hint = ZSTD_decompressStream(stage->decompressionContext, &output, chunk);
  out.cursor += output.pos;
  return hint;
}

}  // namespace

bool planFrameBlock(const uint8_t* frame, size_t available, FrameBlockPlan* plan) {
  ZSTD_frameHeader header;
  const size_t packed = ZSTD_findFrameCompressedSize(frame, available);  // an error unless all of it is here
  if (ZSTD_isError(packed) || ZSTD_getFrameHeader(&header, frame, available) != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
    return false;
  // What zstd needs to decode a frame of this window as a ring, against
  // what the frame can decode to at most: a frame with little content in a
  // large window needs only the latter, one whose content outruns its
  // window never more than the former.
  const unsigned long long bound = ZSTD_decompressBound(frame, packed);
  const size_t ring = ZSTD_decodingBufferSize_min(header.windowSize, ZSTD_CONTENTSIZE_UNKNOWN);
  if (bound == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(ring)) return false;
  plan->window = header.windowSize;
  plan->blockMax = header.blockSizeMax;
  plan->wraps = bound > ring;
  plan->size = plan->wraps ? ring : bound;
  return true;
}

bool initZstdDecoder(ZstdDecoder* stage, uint32_t wholeFrameLimit, bool reuseContext) {
  initStage(stage);
  ZSTD_DCtx* context = reuseContext ? stage->decompressionContext : nullptr;
  if (context == nullptr) {
    // A kept context still holds the block windowBlock names.
    stage->windowBlock = nullptr;
    stage->windowBlockSize = 0;
  }
  stage->memoryFailed = false;
  stage->framesEnded = 0;
  stage->wholeFrameLimit = wholeFrameLimit;
  stage->frameBlock = nullptr;
  stage->frameBlockSize = 0;
  stage->frameDecoded = 0;
  stage->frameWritten = 0;
  stage->frameBlockMax = 0;
  stage->frameRing = false;
  stage->frameWrapped = false;
  stage->frameBlockOwned = false;
  stage->frameRoom = nullptr;
  stage->frameRoomSize = 0;
  stage->releaseRead = nullptr;
  if (context != nullptr) {
    ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);  // as new, its buffers kept
  } else {
    context = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForContext, freeForContext, stage});
    stage->decompressionContext = context;  // null on failure, so a release after it frees nothing
    if (context == nullptr) return false;
  }
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, decoderWindowLogMax);
  return true;
}

void releaseZstdDecoder(ZstdDecoder* stage, bool keepContext) {
  if (!keepContext) {
    ZSTD_freeDCtx(stage->decompressionContext);  // accepts null
    stage->decompressionContext = nullptr;
  }
  if (stage->frameBlock != nullptr && stage->frameBlockOwned) freePageAligned(stage->frameBlock);
  stage->frameBlock = nullptr;
}

void ZstdDecoder::body() {
  for (;;) {
    Port& in = inputPort(this);

    inputLimit = 0xFFFFFFFF;
    bool atFrameStart = true;  // the next byte zstd takes begins a frame
    const uint8_t* told = nullptr;  // the end of what releaseRead was last told of in this window
    for (;;) {
      const uint32_t length = std::min(inputLimit, waitForInput(this));  // NeedInput when the window is used up
      // Either the frame is complete or the input ended inside it; both finish
      // the same way, and inputLimit tells the two apart afterwards.
      if (length == 0) break;
      ZSTD_inBuffer chunk = {in.cursor, length, 0};
      if (in.cursor == in.begin) told = in.cursor;  // a new window
      in.cursor += length;
      // Bytes behind a completed frame in the same chunk go to zstd too,
      // which decodes them as the next frame or reports an error.
      while (chunk.pos < chunk.size) {
        if (atFrameStart) startFrame(this, chunk);
        const size_t hint = frameBlock != nullptr ? decodeWhole(this, &chunk) : decodeStreaming(this, &chunk);
        if (ZSTD_isError(hint)) {
          memoryFailed = ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation;
          failForever(this);  // a damaged stream would fail again; the parent never resumes us
        }
        const uint8_t* read = static_cast<const uint8_t*>(chunk.src) + chunk.pos;
        if (releaseRead != nullptr && read > told &&
            (hint == 0 || read == in.end || uintptr_t(read - told) >= releaseStep)) {
          releaseRead(in.begin, read);
          told = read;
        }
        inputLimit = uint32_t(hint);
        atFrameStart = hint == 0;
        framesEnded += hint == 0;
        if (hint != 0) continue;
        // The frame is decoded and flushed: the stages after this one hold
        // all of it by now, and each holds it whole.
        finishWholeFrame(this);
        if (windowBlock != nullptr) discardPages(windowBlock, 0, windowBlockSize);
      }
    }

    finishWholeFrame(this);  // a frame cut short: the blocks decoded before the cut
    yield(this, Done);  // nothing more to decode
  }
}
