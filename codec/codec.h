// The zstd codec stages: streaming compression of the filtered stream into one
// standard zstd frame, and its decompression, each as a pipeline stage.
//
// The two directions live in separate libraries (zstd_encode, zstd_decode) so
// that a decode-only program carries no compression code.
#pragma once
#include <cstdint>

#include <zstd.h>  // ZSTD_CCtx, ZSTD_DCtx

#include "pipeline/stage.h"

/// Smallest window log the compressor is ever given; inputs of up to 32 KiB
/// gain nothing from a larger window.
constexpr unsigned minimumWindowLog = 15;

/// Largest window, as a log, that the decoder accepts in a frame header.
/// zstd's own default stops at 2^27, which would refuse the frames made for
/// large inputs; 2^31 covers every window the compressor can request.
constexpr int decoderWindowLogMax = 31;

/// The window log for an input of `size` bytes: the smallest W >= 15 with
/// 2^W >= size, so 15..32. Sizes are the 32-bit ones the packed file records.
inline unsigned windowLogFor(uint32_t size) {
  unsigned windowLog = minimumWindowLog;
  while ((uint64_t(1) << windowLog) < size) ++windowLog;
  return windowLog;
}

/// Compresses its whole input stream into one zstd frame.
struct ZstdEncoder : Stage {
  ZSTD_CCtx* compressionContext;  ///< configured by initZstdEncoder, freed by releaseZstdEncoder; null without one
  unsigned windowLog;             ///< the context's window, which its allocator needs to find the tables

  void body();
};

/// Told of input bytes [from, to), from a window's start, that the decoder
/// has read for the last time.
using ReadRelease = void (*)(const uint8_t* from, const uint8_t* to);

/// Decompresses the zstd frame at the start of its input stream.
struct ZstdDecoder : Stage {
  ZSTD_DCtx* decompressionContext;  ///< configured by initZstdDecoder, freed by releaseZstdDecoder; null without one
  /// The most input the next chunk may hold: zstd's hint from the last call.
  /// Following it keeps a chunk from reaching past the end of the frame; it
  /// is 0 once a frame is completely decoded and flushed, so after Done it
  /// tells a complete frame from one whose input ended inside it.
  uint32_t inputLimit;
  /// The largest block the context holds (its streaming buffers, with the
  /// window), or null. Its memory goes back to the system whenever a frame
  /// is complete: nothing in it is read again, and a further frame refills
  /// it from the start.
  uint8_t* windowBlock;
  uint32_t windowBlockSize;  ///< bytes the context asked for windowBlock; 0 without one
  /// Set when the stage failed because zstd could not have the memory the
  /// frame asks for: the stream may be good, and the run says so.
  bool memoryFailed;
  /// Frames, skippable ones included, that zstd has finished since the
  /// set-up: the stage decodes whatever follows a frame in its chunk, and a
  /// packed file holds exactly one.
  uint32_t framesEnded;
  /// A frame that lies whole in its first chunk and states no content size
  /// (as the encoder's do not) is decoded block by block into frameBlock,
  /// which zstd then uses as its window; every other frame streams through
  /// zstd's own window into the output window. frameBlock holds the least
  /// of what the frame can decode to, as zstd bounds it from the block
  /// headers, and what zstd needs to keep a window of the frame's declared
  /// size as a ring: never more than that window and two blocks, whatever
  /// the frame's content. A frame that fits is lent on whole (lendOutput)
  /// and freed once the stages after this one are done with it; one that
  /// outgrows the block is written out a block's worth before each wrap,
  /// so that what the reader rewrites is never zstd's history. A block this
  /// large beyond wholeFrameLimit streams instead.
  uint32_t wholeFrameLimit;
  uint8_t* frameBlock;      ///< the block the frame is decoded into, or null
  uint32_t frameBlockSize;  ///< its bytes: the frame's bound or zstd's ring for its window, the smaller
  uint32_t frameDecoded;    ///< where the next decoded byte goes in frameBlock
  uint32_t frameWritten;    ///< bytes of frameBlock before frameDecoded already written out (a ring only)
  uint32_t frameBlockMax;   ///< the frame's largest block: a ring wraps when less room is left
  bool frameRing;           ///< the frame may outgrow frameBlock, which then wraps
  bool frameWrapped;        ///< the ring has wrapped: its bytes are written out, never lent
  bool frameBlockOwned;     ///< frameBlock is the stage's own, not frameRoom
  /// Null, or room the stage may decode a frame into that cannot wrap and
  /// fits, instead of a block of its own: the output's own storage, ahead
  /// of where the chain's last stage writes, so that the frame's bytes need
  /// no fresh memory and the stages after restore them where they lie.
  /// Only the first frame that fits goes there.
  uint8_t* frameRoom;
  uint32_t frameRoomSize;  ///< bytes at frameRoom
  /// Null, or told of the input window zstd has read so far, whenever that
  /// has grown by a few MiB and at the end of each frame and each window: a
  /// file's view can then give those pages back, which matters for a packed
  /// file nearly as large as its original.
  ReadRelease releaseRead;

  void body();
};

/// Gives a context just made or reset the frame parameters of a packed file:
/// level, window, hash and chain logs of windowLog, windowLog and
/// windowLog + 2, the checksum on, no content size.
void configureZstdContext(ZSTD_CCtx* context, int level, unsigned windowLog);

/// Makes the stage fresh and gives it a compression context at `level` with
/// window, hash and chain sizes derived from `windowLog` (see windowLogFor).
/// Values zstd refuses (level out of range is clamped; logs out of bounds keep
/// the level's defaults) are not reported. The context takes its memory from
/// allocatePageAligned, so that its tables are blocks in large pages; which
/// allocator holds them changes no byte of the frame. With reuseContext the
/// context the stage kept at its last release (keepContext), if any, is
/// reset and configured anew instead: the same frame, none of the set-up.
/// Returns false if no context could be created.
bool initZstdEncoder(ZstdEncoder* stage, int level, unsigned windowLog, bool reuseContext = false);

/// Level 1's shortest match for a stream of ARM64 instruction words: version
/// 2 packs at level 1 with matches of 5 bytes or more, not zstd's 6, since a
/// word and the opcode byte of the next repeat where six bytes do not (1.6 %
/// smaller on the ARM64 corpus, within 1.1 times the packing time before
/// version 2). Other levels keep zstd's (docs/benchmarks.md, ARM64 section).
constexpr int arm64LevelOneMinMatch = 5;

/// After initZstdEncoder: the stage's context packs an ARM64 image's filtered
/// stream, at level (the level it was set up with). Changes only level 1.
void useArm64Matches(ZstdEncoder* stage, int level);

/// How a frame lying whole in memory is decoded into a block (ZstdDecoder).
struct FrameBlockPlan {
  uint64_t size;      ///< the block's bytes: the frame's bound or zstd's ring for its window, the smaller
  uint64_t window;    ///< the window the frame declares
  uint32_t blockMax;  ///< the frame's largest block
  bool wraps;         ///< the frame may outgrow the block, which then serves as a ring
};

/// The block a frame at the start of frame[0, available) is decoded into,
/// when all of it lies there and it states no content size (as the
/// encoder's do not); false for a frame that streams. What the stage does
/// at a frame's start, for a caller that wants to give it room beforehand.
bool planFrameBlock(const uint8_t* frame, size_t available, FrameBlockPlan* plan);

/// Makes the stage fresh and gives it a decompression context that accepts
/// windows of up to 2^31 bytes and takes its memory from allocatePageAligned,
/// so that the window of a large frame is one block in large pages. A frame
/// whose block of its own (see ZstdDecoder) would hold up to wholeFrameLimit
/// bytes is decoded into that block. releaseRead and frameRoom start null.
/// reuseContext as for initZstdEncoder. Returns false if no context could be
/// created.
bool initZstdDecoder(ZstdDecoder* stage, uint32_t wholeFrameLimit, bool reuseContext = false);

/// Frees the stage's compression context, if it has one, and leaves it
/// without: a run that ends, however it ends, gives its context back so that
/// the next run in the same process starts from nothing. With keepContext
/// the stage keeps it for the next initZstdEncoder that reuses it (a library
/// context's engine). The stage must not be resumed again before the next
/// initZstdEncoder.
void releaseZstdEncoder(ZstdEncoder* stage, bool keepContext = false);

/// Frees the stage's decompression context and frame block, if it has them,
/// as releaseZstdEncoder does for the encoder; keepContext keeps the context.
void releaseZstdDecoder(ZstdDecoder* stage, bool keepContext = false);
