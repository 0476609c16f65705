/* Vector entries of the early exception handlers. Each builds the register
 * frame of exception-frame.h on the interrupted code's stack (the code runs
 * without a red zone), calls its handler with (frame, error code) on a
 * 16-byte aligned stack, restores every register from the frame (handlers
 * may change them and the saved RIP), drops the error code and returns. */

.macro EXCEPTION_ENTRY name, handler, error_code_pushed
    .globl \name
    .type \name, @function
\name:
    .if \error_code_pushed == 0
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq 15*8(%rsp), %rsi
    movq %rsp, %rbp             /* callee-saved: the frame after the call */
    andq $-16, %rsp
    cld
    call \handler
    movq %rbp, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
    .size \name, . - \name
.endm

    .section .text.exception_entry, "ax"
    .code64
EXCEPTION_ENTRY page_fault_entry_stub, handle_boot_page_fault, 1
EXCEPTION_ENTRY nmi_entry_stub, count_spurious_nmi, 0
EXCEPTION_ENTRY vc_entry_stub_early, handle_vc_early, 1
EXCEPTION_ENTRY vc_entry_stub_main, handle_vc_with_ghcb, 1
