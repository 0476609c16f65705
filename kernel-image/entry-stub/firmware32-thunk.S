/* The call thunk to 32-bit firmware: from the stub's long mode down to the
 * firmware's 32-bit protected mode with paging off, the call with the
 * argument words on the stack as the 32-bit UEFI convention wants them, and
 * back. enter_64bit_from_32 sets up its far pointer and the page-table root
 * it reloads. The stack is the firmware's, below 4 GiB. */

#define MSR_EFER                0xc0000080
#define EFER_LME                (1 << 8)
#define CR0_PG                  0x80000000
#define CR4_PAE                 (1 << 5)
#define ARGUMENT_WORDS          8

    .section .data.firmware32, "aw"
    .balign 8
/* {u32 offset, u16 selector}: firmware32_trampoline in the firmware's 32-bit
 * code segment. */
    .globl firmware32_far_pointer
firmware32_far_pointer:
    .long 0
    .short 0
    .balign 8
/* The identity map's top-level table, for CR3 after every call. */
    .globl firmware32_page_table_root
firmware32_page_table_root:
    .long 0
    .balign 8
/* Pseudo-descriptors {u16 limit, u32 base}: the firmware's own GDT, loaded
 * for every call, and the stub's copy with the 64-bit descriptor, loaded
 * again after it. The copy lies on the firmware's stack: should the firmware
 * never come back (Exit unwinds to the image's caller) it must not be left
 * running on descriptors that its stack will overwrite. */
    .balign 8
    .globl firmware32_gdtr, firmware32_stub_gdtr
firmware32_gdtr:
    .short 0
    .long 0
    .balign 8
firmware32_stub_gdtr:
    .short 0
    .long 0
    .balign 8
/* The caller's RSP during a call (no firmware call nests in another). */
firmware32_caller_rsp:
    .quad 0

    .section .text.firmware32_thunk, "ax"

/* uint32_t call_firmware32(uint64_t function, const uint32_t words[8])
 * (System V): calls the 32-bit firmware function with the eight words and
 * returns its 32-bit result.
 *
 * Reviewed rule, not checked by any boot here (QEMU's emulation keeps what
 * the processor need not): outside long mode the processor preserves
 * neither the upper halves of the general registers nor R8-R15. So
 * - RBX, RBP and R12-R15, which the 64-bit caller expects back intact, are
 *   saved on the stack and RSP in memory before the switch, and restored
 *   from there after it;
 * - no argument may travel in a register that 32-bit code cannot see (R8,
 *   R9) or whose upper half matters: the words are read from memory, and the
 *   function's address is a 32-bit value in ESI;
 * - the result is taken as EAX only. */
    .code64
    .globl call_firmware32
call_firmware32:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $(4 * ARGUMENT_WORDS), %rsp
    movq 0(%rsi), %rax
    movq %rax, 0(%rsp)
    movq 8(%rsi), %rax
    movq %rax, 8(%rsp)
    movq 16(%rsi), %rax
    movq %rax, 16(%rsp)
    movq 24(%rsi), %rax
    movq %rax, 24(%rsp)
    movq %rsp, firmware32_caller_rsp(%rip)
    movl %edi, %esi
    lcall *firmware32_far_pointer(%rip)
    movq firmware32_caller_rsp(%rip), %rsp
    addq $(4 * ARGUMENT_WORDS), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    movl %eax, %eax
    ret

/* Reached by the far call above in compatibility mode: the caller's EIP and
 * CS at (%esp), the eight words after them, the function in ESI. */
    .code32
    .globl firmware32_trampoline
firmware32_trampoline:
    /* Paging off leaves long mode; the code runs identity-mapped. */
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    andl $~EFER_LME, %eax
    wrmsr
    call 1f
1:  popl %ebx
    lgdt (firmware32_gdtr - 1b)(%ebx)
    /* Words 8 down to 1, so that word 1 lies lowest. */
    .rept ARGUMENT_WORDS
    pushl (8 + 4 * ARGUMENT_WORDS - 4)(%esp)
    .endr
    call *%esi
    addl $(4 * ARGUMENT_WORDS), %esp
    movl %eax, %edi                 /* the result; EDI is callee-saved */
    /* The firmware ran with paging off; whatever it did to CR3 meanwhile,
     * long mode needs the identity map again. */
    call 2f
2:  popl %ebx
    lgdt (firmware32_stub_gdtr - 2b)(%ebx)
    movl (firmware32_page_table_root - 2b)(%ebx), %eax
    movl %eax, %cr3
    call reenter_long_mode
    movl %edi, %eax
    lret

/* Back into long mode from 32-bit protected mode with paging off and CR3
 * naming the identity map: PAE, EFER.LME, interrupts off (the firmware's IDT
 * holds 32-bit gates), paging on. Clobbers EAX, ECX, EDX. */
    .code32
    .globl reenter_long_mode
reenter_long_mode:
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    cli
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0
    ret
