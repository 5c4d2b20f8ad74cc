/* Byte offsets of the CoroutineContext fields that the machine-level switch
   touches. Shared by C++ (checked with static_assert) and assembly. */
#pragma once

#define CORO_STATUS 0                /* int32: last yielded value, 0 = not running */
#define CORO_INPUT_ENDED 4           /* int32: end-of-input flag, never read here */
#define CORO_RESUMER_RESUME_POINT 8  /* where the pending resume continues */
#define CORO_RESUMER_STACK 16        /* stack pointer of the pending resume */
#define CORO_BODY_RESUME_POINT 24    /* where the suspended body continues */
#define CORO_BODY_STACK 32           /* body stack pointer at its last yield, 0 after start */
#define CORO_REGION_TOP 40           /* exclusive upper end of the body's region */
#define CORO_REGION_LOW 48           /* lower end of the live region at the last yield */
#define CORO_BODY_ENTRY 56           /* body reference, first word */
#define CORO_BODY_ADJUST 64          /* body reference, object adjustment */
#define CORO_SAVE_AREA 72            /* start of the save area */
#define CORO_SAVE_AREA_SIZE 16408    /* bytes of live region a suspended body may hold */
#define CORO_GAP 65536               /* stack left free between a resumer and the body it starts */
#define CORO_PAGE 4096               /* the stack grows one guard page at a time; the gap is whole pages */
