// The portable half of the coroutine engine: starting a body, the checks
// that stay on in every build, and the sanitizer bookkeeping of copied stacks.
#include "coro/coro.h"

#include <cstdlib>  // abort

#if defined(__SANITIZE_ADDRESS__)
#define CORO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORO_ASAN 1
#endif
#endif
#ifdef CORO_ASAN
#include <sanitizer/asan_interface.h>  // __asan_unpoison_memory_region
#endif

namespace {
// Stack that this function and the switch's saved frame occupy below the
// frame address; the region being copied back must end beneath it.
constexpr size_t resumeFrameBytes = 1024;
}  // namespace

extern "C" {

// Called by the switch on the fresh stack region, below the gap.
CoroutineContext* coroStart(CoroutineContext* context, Stage* owner) {
  Body body;
  std::memcpy(&body, &context->bodyEntry, sizeof body);
  (owner->*body)();
  return context;
}

// A body that returned after it had yielded: the frame it returns to was
// overwritten long ago, so there is nothing sane left to do.
[[noreturn]] void coroTrapReturnAfterYield(CoroutineContext*) { std::abort(); }

// A body whose live region no longer fits its save area.
[[noreturn]] void coroTrapOverflow(CoroutineContext*) { std::abort(); }
}

namespace {
/// The body running now; each resume sets it and restores its resumer's.
thread_local CoroutineContext* running = nullptr;
}  // namespace

CoroutineContext* runningCoroutine() { return running; }

int32_t resume(Stage* owner, CoroutineContext* context, Body body) {
  std::memcpy(&context->bodyEntry, &body, sizeof body);
  if (context->status != 0) {
    // The copy back must not reach this frame, and must fit the save area.
    auto* here = static_cast<uint8_t*>(__builtin_frame_address(0));
    if (context->regionTop + resumeFrameBytes > here || context->regionLow > context->regionTop ||
        size_t(context->regionTop - context->regionLow) > sizeof context->saveArea)
      std::abort();
  }
  CoroutineContext* const resumer = running;
  running = context;
  const int32_t status = coroSwitchResume(context, owner);
  running = resumer;
#ifdef CORO_ASAN
  if (context->bodyStack == nullptr) return status;  // returned without yielding: nothing was copied
  // Frames of a suspended body leave their redzones poisoned at addresses
  // that its siblings and the resumer's later calls reuse; treat the region
  // as released, as a return from the body would.
  __asan_unpoison_memory_region(context->regionLow, size_t(context->regionTop - context->regionLow));
#endif
  return status;
}
