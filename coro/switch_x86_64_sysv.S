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
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
.endm

/* Restore what SAVE_FRAME saved and return to its caller. */
.macro RESTORE_FRAME_AND_RETURN
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret
.endm

/* int32_t coroSwitchResume(CoroutineContext* context = rdi, Stage* owner = rsi) */
        .globl  coroSwitchResume
        .type   coroSwitchResume, @function
coroSwitchResume:
        SAVE_FRAME
        movq    %rsp, CORO_RESUMER_STACK(%rdi)          /* yields come back to this frame */
        leaq    .Lresumed(%rip), %rax
        movq    %rax, CORO_RESUMER_RESUME_POINT(%rdi)
        cmpl    $0, CORO_STATUS(%rdi)
        jne     .Lcontinue

        /* start: reserve the gap, touching each page so the stack grows in order */
        movl    $(CORO_GAP / 4096), %ecx
.Ltouch:
        subq    $4096, %rsp
        orq     $0, (%rsp)
        decl    %ecx
        jnz     .Ltouch
        movq    %rsp, CORO_REGION_TOP(%rdi)             /* the body lives below here */
        movq    $0, CORO_BODY_STACK(%rdi)               /* no yield since this start */
        call    coroStart                               /* rdi, rsi pass through; returns context */
        cmpq    $0, CORO_BODY_STACK(%rax)
        jne     .Lreturned_after_yield                  /* the frame we would return to is gone */
        movq    CORO_RESUMER_STACK(%rax), %rsp          /* drop the gap */
        movl    CORO_STATUS(%rax), %eax
        RESTORE_FRAME_AND_RETURN

.Lcontinue:
        /* copy the saved region back to its own addresses, then jump into the body's yield */
        movq    %rdi, %rdx
        movq    CORO_REGION_LOW(%rdx), %rdi
        movq    CORO_REGION_TOP(%rdx), %rcx
        subq    %rdi, %rcx
        leaq    CORO_SAVE_AREA(%rdx), %rsi
        cld
        rep movsb
        movq    CORO_BODY_STACK(%rdx), %rsp
        jmpq    *CORO_BODY_RESUME_POINT(%rdx)

.Lresumed:
        /* reached from a yield with rsp = resumerStack and eax = status */
        RESTORE_FRAME_AND_RETURN

.Lreturned_after_yield:
        movq    %rax, %rdi
        call    coroTrapReturnAfterYield               /* does not return */
        ud2
        .size   coroSwitchResume, .-coroSwitchResume

/* void coroSwitchYield(CoroutineContext* context = rdi, int32_t value = esi) */
        .globl  coroSwitchYield
        .type   coroSwitchYield, @function
coroSwitchYield:
        SAVE_FRAME
        movq    %rsp, CORO_REGION_LOW(%rdi)             /* the saved frame is part of the region */
        movq    %rsp, CORO_BODY_STACK(%rdi)
        leaq    .Lcontinued(%rip), %rax
        movq    %rax, CORO_BODY_RESUME_POINT(%rdi)
        movl    %esi, CORO_STATUS(%rdi)

        movq    CORO_REGION_TOP(%rdi), %rcx
        subq    %rsp, %rcx                              /* live region length */
        cmpq    $CORO_SAVE_AREA_SIZE, %rcx
        ja      .Loverflow                              /* also catches a region above its top */
        movq    %rdi, %rdx
        movq    %rsp, %rsi
        leaq    CORO_SAVE_AREA(%rdx), %rdi
        cld
        rep movsb

        movl    CORO_STATUS(%rdx), %eax
        movq    CORO_RESUMER_STACK(%rdx), %rsp
        jmpq    *CORO_RESUMER_RESUME_POINT(%rdx)

.Lcontinued:
        /* reached from coroSwitchResume once the region is back in place */
        RESTORE_FRAME_AND_RETURN

.Loverflow:
        call    coroTrapOverflow                        /* rdi = context; does not return */
        ud2
        .size   coroSwitchYield, .-coroSwitchYield

        .section .note.GNU-stack,"",@progbits
