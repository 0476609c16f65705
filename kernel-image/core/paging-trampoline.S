/* The paging trampoline template: toggles CR4.LA57, which the processor only
 * allows with paging off, and so has to leave long mode for a moment.
 *
 * It is never run where it lies. A copier puts it into an identity-mapped
 * page below 4 GiB (the 32-bit part runs from there with paging off) and adds
 * the copy's address to the u32 named by paging_trampoline_patch_offset,
 * which turns the far jump back into 64-bit mode into an absolute one. The
 * code itself is position-independent.
 *
 * Entered with the SysV convention: RDI = physical address (below 4 GiB) of
 * the top-level table to load. Selector 8 must be a 32-bit and selector 0x10
 * a 64-bit code segment of the descriptor table in force.
 *
 * In 32-bit code only the low halves of the legacy registers exist, and the
 * upper halves of every register are undefined once back in 64-bit mode: the
 * argument stays in EDI and the stack pointer's upper half in ESI. Nothing
 * touches the stack or any data while paging is off, so the stack may lie
 * anywhere. Interrupts are masked for the whole trip: a caller after
 * ExitBootServices has no promise that they are off, and an interrupt with
 * paging disabled would find no handler it could reach.
 *
 * No descriptor is loaded while paging is off: the far return and the far
 * jump read the descriptor table with paging on (before and after the
 * switch). That is what lets a caller's table lie above 4 GiB, as the firmware
 * entry stub's trampoline_gdt does when the image was loaded high; a change
 * that loads a segment with paging off must first move the table below 4 GiB. */

    .section .rodata.paging_trampoline, "a"
    .globl paging_trampoline
    .globl paging_trampoline_patch_offset
    .globl paging_trampoline_length
    .globl paging_trampoline_end
    .hidden paging_trampoline, paging_trampoline_patch_offset, paging_trampoline_length, paging_trampoline_end

    .code64
paging_trampoline:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushfq
    cli
    movq %rsp, %rsi
    shrq $32, %rsi
    leaq compatibility_part(%rip), %rax
    pushq $0x08
    pushq %rax
    lretq

resume_point:
    movl %esi, %esi
    shlq $32, %rsi
    movl %esp, %eax
    orq %rax, %rsi
    movq %rsi, %rsp
    popfq
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    retq

    .code32
compatibility_part:
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax
    jc 1f
    wrmsr
1:  movl %cr4, %eax
    btcl $12, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0
    .byte 0xea                              /* ljmp ptr16:32 */
far_jump_offset:
    .long resume_point - paging_trampoline  /* + the copy's address */
    .word 0x10
paging_trampoline_end:

paging_trampoline_patch_offset:
    .word far_jump_offset - paging_trampoline
paging_trampoline_length:
    .word paging_trampoline_end - paging_trampoline
