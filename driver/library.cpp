// The library's expanding half and its contexts: the C functions over the
// run sequence the programs use, each call on an engine of its caller's or
// of its thread, with nothing a process owns (signal handlers, exit, a
// lock) touched but the one key that frees each thread's context.
#include <pthread.h>  // pthread_key_create, pthread_setspecific

#include <new>  // std::nothrow

#include "driver/decompress.h"
#include "driver/library.h"

namespace {

/// Frees a thread's context as its thread ends: the destructor of a key,
/// not of a thread_local. Under mingw-w64 a thread_local lives in emulated
/// TLS, whose storage a key destructor of its own frees, and the destructors
/// of thread_locals run from a later key's, so one of them would read its
/// object from freed memory (the context pointer, by then perhaps another
/// allocation's bytes). The key hands the pointer over as its value. A
/// thread_local the free touches (`installed`, coroutines' `running`) may by
/// then be made anew, as at a thread's start, which is what it holds outside
/// a run; such a new one counts as set and is freed by the next round of key
/// destructors.
void freeThreadContext(void* ctx) { packtool_ctx_free(static_cast<packtool_ctx*>(ctx)); }

/// The key whose value is each thread's context (null before its first
/// call), made at the first call of any thread and deleted as the library is
/// unloaded (or the process ends), so that no thread ending later calls into
/// code that is gone; a context still held then is left to the process.
struct ContextKey {
  pthread_key_t key;  ///< valid when ok
  bool ok;            ///< the system gave a key
  ContextKey() : key(), ok(pthread_key_create(&key, freeThreadContext) == 0) {}
  ~ContextKey() {
    if (ok) pthread_key_delete(key);
  }
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

const ContextKey& contextKey() {
  static const ContextKey made;
  return made;
}

}  // namespace

packtool_ctx* threadContext() {
  const ContextKey& key = contextKey();
  if (!key.ok) return nullptr;  // it could never be freed
  if (void* own = pthread_getspecific(key.key)) return static_cast<packtool_ctx*>(own);
  packtool_ctx* ctx = packtool_ctx_create();
  if (ctx == nullptr) return nullptr;
  if (pthread_setspecific(key.key, ctx) != 0) {
    packtool_ctx_free(ctx);
    return nullptr;
  }
  return ctx;
}

int contextStatus(const packtool_ctx* ctx) { return ctx == nullptr || !enoughStack() ? StatusNoMemory : StatusOk; }

int runFilesOnContext(packtool_ctx* ctx, DriverArgs args, CompressRun compress) {
  if (const int status = contextStatus(ctx); status != StatusOk) return status;
  args.engine = &ctx->engine;
  return runFiles(args, compress);
}

void limitContextMemory(packtool_ctx* ctx, uint64_t bytes) { ctx->engine.memory.limit = bytes; }

extern "C" {

packtool_ctx* packtool_ctx_create(void) {
  packtool_ctx* ctx = new (std::nothrow) packtool_ctx();  // zeroed: no stage holds anything yet
  if (ctx == nullptr) return nullptr;
  ctx->engine.decompress = &ctx->decompress;
  ctx->engine.keepsContexts = true;
  ctx->engine.memory.keeps = true;
  return ctx;
}

void packtool_ctx_free(packtool_ctx* ctx) {
  if (ctx == nullptr) return;
  // The contexts' blocks are freed through the engine that tracks them,
  // which from now on keeps nothing.
  ctx->engine.memory.keeps = false;
  {
    const EngineMemoryInUse inUse(&ctx->engine.memory);
    releaseDecompressPipeline(&ctx->decompress);
    if (ctx->releasePacking != nullptr) ctx->releasePacking(ctx);
  }
  freeKeptBlocks(ctx->engine.memory);
  delete ctx;
}

size_t packtool_ctx_size(const packtool_ctx* ctx) {
  if (ctx == nullptr) return 0;
  const size_t chain = ctx->engine.compress != nullptr ? sizeof(CompressPipeline) : 0;
  return sizeof(packtool_ctx) + chain + size_t(ctx->engine.memory.held);
}

int packtool_expanded_size(const void* src, size_t srcSize, uint64_t* size) {
  if (size == nullptr) return PACKTOOL_BAD_ARGUMENT;
  *size = 0;
  if (src == nullptr && srcSize != 0) return PACKTOOL_BAD_ARGUMENT;
  uint32_t claimed = 0;
  const int status = expandedSize(static_cast<const uint8_t*>(src), srcSize, &claimed);
  *size = claimed;
  return status;
}

int packtool_expand_ctx(packtool_ctx* ctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                        size_t* written) {
  if (written == nullptr) return PACKTOOL_BAD_ARGUMENT;
  *written = 0;
  if (!bufferGiven(dst, dstCapacity) || !bufferGiven(src, srcSize)) return PACKTOOL_BAD_ARGUMENT;
  if (const int status = contextStatus(ctx); status != StatusOk) return status;
  const uint8_t* packed = static_cast<const uint8_t*>(src);
  uint32_t size;
  if (const int status = expandedSize(packed, srcSize, &size); status != StatusOk) return status;
  if (size > dstCapacity) return PACKTOOL_DST_TOO_SMALL;  // before a byte is written
  OutputTarget target{static_cast<uint8_t*>(dst), size, nullptr, nullptr};
  uint64_t produced = 0;
  const int status = expandStream(packed, srcSize, target, &produced, nullptr, ctx->engine);
  if (status == StatusOk) *written = size_t(produced);
  return status;
}

int packtool_expand(void* dst, size_t dstCapacity, const void* src, size_t srcSize, size_t* written) {
  return packtool_expand_ctx(threadContext(), dst, dstCapacity, src, srcSize, written);
}

int packtool_expand_file_ctx(packtool_ctx* ctx, const char* input, const char* output) {
  if (input == nullptr || output == nullptr) return PACKTOOL_BAD_ARGUMENT;
  return runFilesOnContext(ctx, DriverArgs{'d', input, output, 0, nullptr}, nullptr);
}

int packtool_expand_file(const char* input, const char* output) {
  return packtool_expand_file_ctx(threadContext(), input, output);
}

const char* packtool_status_text(int status) {
  switch (status) {
    case PACKTOOL_OK: return "done";
    case PACKTOOL_NO_MEMORY: return "out of memory";
    case PACKTOOL_NO_INPUT: return "input cannot be opened";
    case PACKTOOL_NO_OUTPUT: return "output cannot be created";
    case PACKTOOL_MAPPING_FAILED: return "a file cannot be mapped or its storage reserved";
    case PACKTOOL_TOO_LARGE: return "too large for the format (4 GiB)";
    case PACKTOOL_DAMAGED: return "damaged or not packed data";
    case PACKTOOL_SAME_FILE: return "input and output are the same file";
    case PACKTOOL_INPUT_CHANGED: return "a mapped file became unreadable";
    case PACKTOOL_DST_TOO_SMALL: return "destination buffer too small";
    case PACKTOOL_BAD_ARGUMENT: return "a needed pointer argument is NULL";
  }
  return "unknown status";
}

}  // extern "C"
