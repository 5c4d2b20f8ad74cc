// Setting up and releasing the decompress chain.
#include "pipeline/decompress_pipeline.h"

namespace {

/// Times the original's size that a frame decoded whole may reach, as zstd
/// bounds it from the frame's block headers. The bound counts every block as
/// full, and zstd's high levels cut blocks short: the encoder's frames come
/// to 1.0-3.1 times the original. A frame bound to more is damage or no
/// stream of ours, and streams through zstd's window, so that a damaged stream
/// cannot make the stage decode far beyond the original before the table
/// decoders see the damage.
constexpr uint64_t wholeFrameFactor = 4;

/// Room above that for tiny originals, whose frames are a few blocks.
constexpr uint64_t wholeFrameSlack = 1u << 20;

/// The largest bound of a frame decoded whole for an original of size bytes.
uint32_t wholeFrameLimitFor(uint32_t size) {
  const uint64_t limit = wholeFrameFactor * size + wholeFrameSlack;
  return limit < UINT32_MAX ? uint32_t(limit) : UINT32_MAX;
}

}  // namespace

bool initDecompressPipeline(DecompressPipeline* pipeline, uint32_t size, ReadRelease releaseRead, bool keptContext) {
  TableDecoderPair* tables = &pipeline->second.first;
  initPipe(tables);
  // Every set-up runs before any result is looked at: each writes all the
  // pointers its release reads, even when it fails, and in packtool the
  // pipeline object may last have held the pack chain, whose bytes overlap
  // these fields.
  clearMemoryExhausted();
  const bool firstReady = initTableDecoder(&tables->first, size);
  const bool secondReady = initTableDecoder(&tables->second, size);
  tables->second.lendsInStretches = true;  // the x86 filter reads any window
  const bool zstdReady = initZstdDecoder(&pipeline->first, wholeFrameLimitFor(size), keptContext);
  pipeline->first.releaseRead = releaseRead;
  pipeline->second.second.filter = BranchFilter::X86;
  initStage(pipeline);
  return firstReady && secondReady && zstdReady;
}

void useArm64Filter(DecompressPipeline* pipeline, const Arm64Layout& layout) {
  BranchDecoder* branch = &pipeline->second.second;
  branch->filter = BranchFilter::Arm64;
  arm64InitState(&branch->arm64, layout);
}

void BranchDecoder::body() {
  if (filter == BranchFilter::Arm64)
    arm64StageBody<arm64Decode>(this, &arm64);
  else
    x86StageBody<x86Decode>(this, &x86);
}

void decodeFrameInto(DecompressPipeline* pipeline, uint8_t* room, uint32_t size) {
  pipeline->first.frameRoom = room;
  pipeline->first.frameRoomSize = size;
  // The x86 filter writes into the pages it reads, a little behind: giving
  // them back as it leaves them would only have them faulted in again.
  pipeline->second.first.second.lendsInStretches = false;
}

void releaseDecompressPipeline(DecompressPipeline* pipeline, bool keepContext) {
  releaseZstdDecoder(&pipeline->first, keepContext);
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
