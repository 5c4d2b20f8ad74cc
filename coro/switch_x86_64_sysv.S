/* Coroutine switch for x86-64 System V (ELF).

   Frame pushed by both coroSwitchResume and coroSwitchYield, from the
   stack pointer they record (bodyStack / resumerStack) upward:

     +0   MXCSR (4 bytes), x87 control word (2 bytes), padding
     +8   r15
     +16  r14
     +24  r13
     +32  r12
     +40  rbp
     +48  rbx
     +56  return address into the caller

   These are the registers and control words a System V callee must
   preserve; everything else is clobbered by the call anyway. */

#include "coro/slots.h"

#if !defined(__x86_64__) || defined(_WIN32)
#error "switch_x86_64_sysv.S is for x86-64 System V only"
#endif

        .text

/* Save the callee-preserved state of the current caller. */
.macro SAVE_FRAME
        pushq   %rbx                                    /* +48 */
        pushq   %rbp                                    /* +40 */
        pushq   %r12                                    /* +32 */
        pushq   %r13                                    /* +24 */
        pushq   %r14                                    /* +16 */
        pushq   %r15                                    /* +8 */
        subq    $8, %rsp                                /* +0: room for the control words; rsp now 16-aligned */
        stmxcsr (%rsp)                                  /* SSE rounding and exception masks */
        fnstcw  4(%rsp)                                 /* x87 precision and rounding */
.endm

/* Restore what SAVE_FRAME saved and return to its caller. */
.macro RESTORE_FRAME_AND_RETURN
        ldmxcsr (%rsp)                                  /* SSE control word as the caller had it */
        fldcw   4(%rsp)                                 /* x87 control word likewise */
        addq    $8, %rsp                                /* drop the control-word slot */
        popq    %r15                                    /* callee-saved registers, in reverse */
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret                                             /* into the caller of resume or yield */
.endm

/* int32_t coroSwitchResume(CoroutineContext* context = rdi, Stage* owner = rsi) */
        .globl  coroSwitchResume
        .type   coroSwitchResume, @function
coroSwitchResume:
        SAVE_FRAME                                      /* the resumer's registers */
        movq    %rsp, CORO_RESUMER_STACK(%rdi)          /* yields come back to this frame */
        leaq    .Lresumed(%rip), %rax                   /* ... at this point */
        movq    %rax, CORO_RESUMER_RESUME_POINT(%rdi)
        cmpl    $0, CORO_STATUS(%rdi)                   /* 0: fresh or finished, start the body */
        jne     .Lcontinue

        /* start: reserve the gap, touching each page so the stack grows in order */
        movl    $(CORO_GAP / CORO_PAGE), %ecx           /* pages in the gap */
.Ltouch:
        subq    $CORO_PAGE, %rsp                        /* one page further down */
        orq     $0, (%rsp)                              /* touch it, so the stack grows in order */
        decl    %ecx
        jnz     .Ltouch
        movq    %rsp, CORO_REGION_TOP(%rdi)             /* the body lives below here */
        movq    $0, CORO_BODY_STACK(%rdi)               /* no yield since this start */
        call    coroStart                               /* rdi, rsi pass through; returns context */
        cmpq    $0, CORO_BODY_STACK(%rax)
        jne     .Lreturned_after_yield                  /* the frame we would return to is gone */
        movq    CORO_RESUMER_STACK(%rax), %rsp          /* drop the gap */
        movl    CORO_STATUS(%rax), %eax                 /* still 0: the body returned without yielding */
        RESTORE_FRAME_AND_RETURN

.Lcontinue:
        /* copy the saved region back to its own addresses, then jump into the body's yield */
        movq    %rdi, %rdx                              /* keep the context; rep movsb needs rdi */
        movq    CORO_REGION_LOW(%rdx), %rdi             /* destination: the region's own addresses */
        movq    CORO_REGION_TOP(%rdx), %rcx
        subq    %rdi, %rcx                              /* length, checked by resume beforehand */
        leaq    CORO_SAVE_AREA(%rdx), %rsi              /* source: the save area */
        cld
        rep movsb                                       /* no call: the copy uses no stack */
        movq    CORO_BODY_STACK(%rdx), %rsp             /* the body's stack as it yielded */
        jmpq    *CORO_BODY_RESUME_POINT(%rdx)           /* into its pending yield */

.Lresumed:
        /* reached from a yield with rsp = resumerStack and eax = status */
        RESTORE_FRAME_AND_RETURN

.Lreturned_after_yield:
        movq    %rax, %rdi                              /* the context, for the trap */
        call    coroTrapReturnAfterYield               /* does not return */
        ud2                                             /* never reached */
        .size   coroSwitchResume, .-coroSwitchResume

/* void coroSwitchYield(CoroutineContext* context = rdi, int32_t value = esi) */
        .globl  coroSwitchYield
        .type   coroSwitchYield, @function
coroSwitchYield:
        SAVE_FRAME                                      /* the body's registers */
        movq    %rsp, CORO_REGION_LOW(%rdi)             /* the saved frame is part of the region */
        movq    %rsp, CORO_BODY_STACK(%rdi)             /* where the body's stack resumes */
        leaq    .Lcontinued(%rip), %rax                 /* ... and its code */
        movq    %rax, CORO_BODY_RESUME_POINT(%rdi)
        movl    %esi, CORO_STATUS(%rdi)                 /* the status resume will return */

        movq    CORO_REGION_TOP(%rdi), %rcx
        subq    %rsp, %rcx                              /* live region length */
        cmpq    $CORO_SAVE_AREA_SIZE, %rcx
        ja      .Loverflow                              /* also catches a region above its top */
        movq    %rdi, %rdx                              /* keep the context; rep movsb needs rdi */
        movq    %rsp, %rsi                              /* source: the live region */
        leaq    CORO_SAVE_AREA(%rdx), %rdi              /* destination: the save area */
        cld
        rep movsb                                       /* not the intercepted memcpy: ASan would read redzones */

        movl    CORO_STATUS(%rdx), %eax                 /* resume's return value */
        movq    CORO_RESUMER_STACK(%rdx), %rsp          /* back on the resumer's stack */
        jmpq    *CORO_RESUMER_RESUME_POINT(%rdx)        /* and into its pending resume */

.Lcontinued:
        /* reached from coroSwitchResume once the region is back in place */
        RESTORE_FRAME_AND_RETURN

.Loverflow:
        call    coroTrapOverflow                        /* rdi = context; does not return */
        ud2                                             /* never reached */
        .size   coroSwitchYield, .-coroSwitchYield

        .section .note.GNU-stack,"",@progbits
