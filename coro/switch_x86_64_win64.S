/* Coroutine switch for x86-64 Windows (Win64 ABI, PE/COFF, GNU as).

   Frame pushed by both coroSwitchResume and coroSwitchYield, from the
   stack pointer they record (bodyStack / resumerStack) upward:

     +0    xmm6      +16  xmm7      +32  xmm8      +48  xmm9      +64  xmm10
     +80   xmm11     +96  xmm12     +112 xmm13     +128 xmm14     +144 xmm15
     +160  MXCSR (4 bytes), x87 control word (2 bytes), padding
     +168  r15
     +176  r14
     +184  r13
     +192  r12
     +200  rsi
     +208  rdi
     +216  rbp
     +224  rbx
     +232  return address into the caller

   These are the registers and control words a Win64 callee must preserve;
   everything else is clobbered by the call anyway. The eight pushes leave
   the stack 16-byte aligned after the 168-byte block, so the xmm slots can
   be stored aligned.

   The thread information block's StackBase and StackLimit stay as they
   are: every region lies inside the thread's own stack, below the frame
   that started it, so the stack pointer never leaves the range Windows
   knows, and the guard page keeps growing the stack as it always does.
   There is no unwind data: nothing here raises, and no exception unwinds
   through a switch (the driver handles mapping faults before any unwind). */

#include "coro/slots.h"

#if !defined(__x86_64__) || !defined(_WIN64)
#error "switch_x86_64_win64.S is for x86-64 Windows only"
#endif

#define CORO_XMM_BYTES 168  /* xmm6-xmm15, then MXCSR and the x87 control word */
#define CORO_SHADOW 32      /* home space a Win64 caller leaves for the callee's arguments */

        .text

/* Save the callee-preserved state of the current caller. */
.macro SAVE_FRAME
        pushq   %rbx                                    /* +224 */
        pushq   %rbp                                    /* +216 */
        pushq   %rdi                                    /* +208: callee-saved on Win64, unlike System V */
        pushq   %rsi                                    /* +200: likewise */
        pushq   %r12                                    /* +192 */
        pushq   %r13                                    /* +184 */
        pushq   %r14                                    /* +176 */
        pushq   %r15                                    /* +168 */
        subq    $CORO_XMM_BYTES, %rsp                   /* rsp is now 16-byte aligned */
        movaps  %xmm6, 0(%rsp)                          /* the upper ten xmm registers are callee-saved */
        movaps  %xmm7, 16(%rsp)                         /* ... */
        movaps  %xmm8, 32(%rsp)                         /* ... */
        movaps  %xmm9, 48(%rsp)                         /* ... */
        movaps  %xmm10, 64(%rsp)                        /* ... */
        movaps  %xmm11, 80(%rsp)                        /* ... */
        movaps  %xmm12, 96(%rsp)                        /* ... */
        movaps  %xmm13, 112(%rsp)                       /* ... */
        movaps  %xmm14, 128(%rsp)                       /* ... */
        movaps  %xmm15, 144(%rsp)                       /* ... */
        stmxcsr 160(%rsp)                               /* SSE rounding and exception masks */
        fnstcw  164(%rsp)                               /* x87 precision and rounding */
.endm

/* Restore what SAVE_FRAME saved and return to its caller. */
.macro RESTORE_FRAME_AND_RETURN
        movaps  0(%rsp), %xmm6                          /* slots as in the table above */
        movaps  16(%rsp), %xmm7                         /* ... */
        movaps  32(%rsp), %xmm8                         /* ... */
        movaps  48(%rsp), %xmm9                         /* ... */
        movaps  64(%rsp), %xmm10                        /* ... */
        movaps  80(%rsp), %xmm11                        /* ... */
        movaps  96(%rsp), %xmm12                        /* ... */
        movaps  112(%rsp), %xmm13                       /* ... */
        movaps  128(%rsp), %xmm14                       /* ... */
        movaps  144(%rsp), %xmm15                       /* ... */
        ldmxcsr 160(%rsp)                               /* the caller's SSE control */
        fldcw   164(%rsp)                               /* the caller's x87 control */
        addq    $CORO_XMM_BYTES, %rsp                   /* up to the pushed registers */
        popq    %r15                                    /* in reverse order of SAVE_FRAME */
        popq    %r14                                    /* ... */
        popq    %r13                                    /* ... */
        popq    %r12                                    /* ... */
        popq    %rsi                                    /* ... */
        popq    %rdi                                    /* ... */
        popq    %rbp                                    /* ... */
        popq    %rbx                                    /* ... */
        ret                                             /* into whoever called the switch on this stack */
.endm

/* int32_t coroSwitchResume(CoroutineContext* context = rcx, Stage* owner = rdx) */
        .globl  coroSwitchResume
        .def    coroSwitchResume; .scl 2; .type 32; .endef
coroSwitchResume:
        SAVE_FRAME
        movq    %rsp, CORO_RESUMER_STACK(%rcx)          /* yields come back to this frame */
        leaq    .Lresumed(%rip), %rax                   /* where a yield comes back to */
        movq    %rax, CORO_RESUMER_RESUME_POINT(%rcx)
        cmpl    $0, CORO_STATUS(%rcx)                   /* 0: fresh or finished, start the body */
        jne     .Lcontinue                              /* suspended: continue it */

        /* start: reserve the gap one page at a time from the top down, so
           that each touch lands on the guard page and moves it down */
        movl    $(CORO_GAP / CORO_PAGE), %eax           /* rcx holds the context */
.Ltouch:
        subq    $CORO_PAGE, %rsp                        /* one page lower, never skipping one */
        orq     $0, (%rsp)                              /* touch it: the guard page moves below */
        decl    %eax                                    /* pages left */
        jnz     .Ltouch
        movq    %rsp, CORO_REGION_TOP(%rcx)             /* the body lives below here */
        movq    $0, CORO_BODY_STACK(%rcx)               /* no yield since this start */
        subq    $CORO_SHADOW, %rsp                      /* gap + shadow + return address = 65,576 bytes */
        call    coroStart                               /* rcx, rdx pass through; returns context */
        cmpq    $0, CORO_BODY_STACK(%rax)               /* the body returned: did it ever yield? */
        jne     .Lreturned_after_yield                  /* the frame we would return to is gone */
        movq    CORO_RESUMER_STACK(%rax), %rsp          /* drop the gap */
        movl    CORO_STATUS(%rax), %eax                 /* still 0: Done */
        RESTORE_FRAME_AND_RETURN

.Lcontinue:
        /* copy the saved region back to its own addresses, then jump into the body's yield */
        movq    %rcx, %rdx                              /* free rcx for the count */
        movq    CORO_REGION_LOW(%rdx), %rdi             /* destination: the region's own addresses */
        movq    CORO_REGION_TOP(%rdx), %rcx
        subq    %rdi, %rcx                              /* count: the region's length */
        leaq    CORO_SAVE_AREA(%rdx), %rsi              /* source: the save area */
        cld                                             /* copy upward */
        rep movsb
        movq    CORO_BODY_STACK(%rdx), %rsp             /* the body's stack, with its yield frame */
        jmpq    *CORO_BODY_RESUME_POINT(%rdx)           /* into .Lcontinued of its pending yield */

.Lresumed:
        /* reached from a yield with rsp = resumerStack and eax = status */
        RESTORE_FRAME_AND_RETURN

.Lreturned_after_yield:
        movq    %rax, %rcx                              /* context; the shadow space is still reserved */
        call    coroTrapReturnAfterYield                /* does not return */
        ud2

/* void coroSwitchYield(CoroutineContext* context = rcx, int32_t value = edx) */
        .globl  coroSwitchYield
        .def    coroSwitchYield; .scl 2; .type 32; .endef
coroSwitchYield:
        SAVE_FRAME
        movq    %rsp, CORO_REGION_LOW(%rcx)             /* the saved frame is part of the region */
        movq    %rsp, CORO_BODY_STACK(%rcx)             /* where the body's stack resumes */
        leaq    .Lcontinued(%rip), %rax                 /* where the body's code resumes */
        movq    %rax, CORO_BODY_RESUME_POINT(%rcx)
        movl    %edx, CORO_STATUS(%rcx)                 /* what the pending resume returns */

        movq    CORO_REGION_TOP(%rcx), %rax             /* the region ends at its top */
        subq    %rsp, %rax                              /* live region length */
        cmpq    $CORO_SAVE_AREA_SIZE, %rax
        ja      .Loverflow                              /* also catches a region above its top */
        movq    %rcx, %rdx                              /* free rcx for the count */
        movq    %rax, %rcx                              /* count: the live region */
        movq    %rsp, %rsi                              /* source: from the yield frame up */
        leaq    CORO_SAVE_AREA(%rdx), %rdi              /* destination: the save area */
        cld                                             /* copy upward */
        rep movsb

        movl    CORO_STATUS(%rdx), %eax                 /* the pending resume returns it */
        movq    CORO_RESUMER_STACK(%rdx), %rsp          /* back to the resumer's frame */
        jmpq    *CORO_RESUMER_RESUME_POINT(%rdx)        /* into its .Lresumed */

.Lcontinued:
        /* reached from coroSwitchResume once the region is back in place */
        RESTORE_FRAME_AND_RETURN

.Loverflow:
        subq    $CORO_SHADOW, %rsp                      /* rcx = context; rsp stays 16-byte aligned */
        call    coroTrapOverflow                        /* does not return */
        ud2
