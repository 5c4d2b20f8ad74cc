// Stack-copying coroutines on the thread stack.
//
// A body runs a fixed gap below the frame of the resume call that started it.
// When it yields, its live stack region is copied into the context's save area;
// the next resume copies it back to the same addresses and continues it.
// Bodies started from the same frame share their addresses and take turns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coro/slots.h"

struct Stage;

/// A stage's body: a member function of the stage, taking no arguments.
using Body = void (Stage::*)();

struct CoroutineContext {
  int32_t status;               ///< last yielded value; 0 = fresh or finished, next resume starts the body
  int32_t inputEnded;           ///< end-of-input flag set by the parent; the engine never reads it
  void* resumerResumePoint;     ///< continuation of the most recent resume call
  void* resumerStack;           ///< stack pointer of the most recent resume call
  void* bodyResumePoint;        ///< continuation inside the body's pending yield
  void* bodyStack;              ///< body stack pointer at its last yield; cleared when the body starts
  uint8_t* regionTop;           ///< exclusive upper end of the body's stack region
  uint8_t* regionLow;           ///< lower end of the live region at the last yield
  uint64_t bodyEntry;           ///< first word of the body's member-function pointer
  int64_t bodyAdjust;           ///< added to the stage address to form the body's object
  uint8_t saveArea[CORO_SAVE_AREA_SIZE];  ///< the live region while the body is suspended
};

static_assert(offsetof(CoroutineContext, status) == CORO_STATUS);
static_assert(offsetof(CoroutineContext, inputEnded) == CORO_INPUT_ENDED);
static_assert(offsetof(CoroutineContext, resumerResumePoint) == CORO_RESUMER_RESUME_POINT);
static_assert(offsetof(CoroutineContext, resumerStack) == CORO_RESUMER_STACK);
static_assert(offsetof(CoroutineContext, bodyResumePoint) == CORO_BODY_RESUME_POINT);
static_assert(offsetof(CoroutineContext, bodyStack) == CORO_BODY_STACK);
static_assert(offsetof(CoroutineContext, regionTop) == CORO_REGION_TOP);
static_assert(offsetof(CoroutineContext, regionLow) == CORO_REGION_LOW);
static_assert(offsetof(CoroutineContext, bodyEntry) == CORO_BODY_ENTRY);
static_assert(offsetof(CoroutineContext, bodyAdjust) == CORO_BODY_ADJUST);
static_assert(offsetof(CoroutineContext, saveArea) == CORO_SAVE_AREA);
static_assert(CORO_GAP % CORO_PAGE == 0, "the switch touches the gap a whole page at a time");
static_assert(sizeof(Body) == 16, "member-function pointers must have the two-word form");

extern "C" {
// Machine-level switch, one file per ABI. coroSwitchResume starts or continues
// the body and returns the status it yields; coroSwitchYield suspends the
// running body and returns when it is next resumed.
int32_t coroSwitchResume(CoroutineContext* context, Stage* owner);
void coroSwitchYield(CoroutineContext* context, int32_t value);
}

// Runs or continues owner's body, whose coroutine record is context, until it
// yields; returns the yielded value. The body reference is stored every time
// and used only when the body is started (status 0).
int32_t resume(Stage* owner, CoroutineContext* context, Body body);

// The coroutine whose body is running on this thread, or null outside every
// body: what code deep inside a body fails when it cannot go on.
CoroutineContext* runningCoroutine();

// Suspends the running body with status value; returns when resumed.
inline void yield(CoroutineContext* context, int32_t value) { coroSwitchYield(context, value); }

/// What fail yields; the stage framework names it Failed.
constexpr int32_t coroFailedStatus = 3;

// Suspends the running body with status coroFailedStatus.
inline void fail(CoroutineContext* context) { coroSwitchYield(context, coroFailedStatus); }

// Fails for good: a body that has failed is never resumed, and if it were it
// would only fail again.
[[noreturn]] inline void failForever(CoroutineContext* context) {
  for (;;) fail(context);
}
