// The library's packing half, left out of the decode-only library.
#include <new>  // std::nothrow

#include "driver/compress.h"
#include "driver/library.h"

namespace {

/// Frees ctx's pack chain: its zstd context, through the engine that
/// tracks that context's blocks, and the chain itself.
void releasePackChain(packtool_ctx* ctx) {
  releaseCompressPipeline(ctx->engine.compress);
  delete ctx->engine.compress;
  ctx->engine.compress = nullptr;
}

/// Gives ctx its pack chain at its first pack call; false when there is no
/// memory for the chain.
bool havePackChain(packtool_ctx* ctx) {
  if (ctx->engine.compress != nullptr) return true;
  ctx->engine.compress = new (std::nothrow) CompressPipeline();  // zeroed: no stage holds anything yet
  ctx->releasePacking = releasePackChain;
  return ctx->engine.compress != nullptr;
}

}  // namespace

extern "C" {

int packtool_pack_ctx(packtool_ctx* ctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level,
                      size_t* written) {
  if (written == nullptr) return PACKTOOL_BAD_ARGUMENT;
  *written = 0;
  if (!bufferGiven(dst, dstCapacity) || !bufferGiven(src, srcSize)) return PACKTOOL_BAD_ARGUMENT;
  if (const int status = contextStatus(ctx); status != StatusOk) return status;
  if (!havePackChain(ctx)) return StatusNoMemory;
  OutputTarget target{static_cast<uint8_t*>(dst), dstCapacity, nullptr, nullptr};
  uint64_t packed = 0;
  const int status = packStream(static_cast<const uint8_t*>(src), srcSize, level, target, &packed, ctx->engine);
  if (status == StatusOk) *written = size_t(packed);
  return status;
}

int packtool_pack(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level, size_t* written) {
  return packtool_pack_ctx(threadContext(), dst, dstCapacity, src, srcSize, level, written);
}

int packtool_pack_file_ctx(packtool_ctx* ctx, const char* input, const char* output, int level) {
  if (input == nullptr || output == nullptr) return PACKTOOL_BAD_ARGUMENT;
  if (ctx != nullptr && !havePackChain(ctx)) return StatusNoMemory;
  return runFilesOnContext(ctx, DriverArgs{'c', input, output, level, nullptr}, compressRun);
}

int packtool_pack_file(const char* input, const char* output, int level) {
  return packtool_pack_file_ctx(threadContext(), input, output, level);
}

}  // extern "C"
