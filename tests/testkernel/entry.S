/* Entry of the test kernel. A loader jumps to the physical entry in long
 * mode with RSI = boot parameter page, interrupts off, on page tables that
 * identity-map at least the kernel's image, possibly without a usable IDT
 * and possibly with 5-level paging. The code here only uses PC-relative
 * addressing until the kernel's own tables map its virtual range. */

#define DEBUG_EXIT_PORT 0xf4
#define EXIT_FAILURE_VALUE 0x11

    .section .text.entry, "ax"
    .code64
    .globl testkernel_entry
testkernel_entry:
    cli
    cld
    movq %rsi, %r12                     /* boot parameter page, kept across calls */
    leaq early_stack_top(%rip), %rsp
    call testkernel_prepare_paging
    testq %rax, %rax
    jz early_failure
    movq %rax, %cr3
    movq $testkernel_virtual_entry, %rax /* a 32-bit sign-extended field: relocated */
    jmpq *%rax

testkernel_virtual_entry:
    leaq early_stack_top(%rip), %rsp    /* the same stack, now through the virtual range */
    movq %r12, %rdi
    call testkernel_main
    jmp early_halt

early_failure:
    leaq early_failure_text(%rip), %rsi
1:  lodsb
    testb %al, %al
    jz 2f
    movw $0x3f8, %dx
    outb %al, %dx
    jmp 1b
2:  movb $EXIT_FAILURE_VALUE, %al
    outb %al, $DEBUG_EXIT_PORT
early_halt:
    cli
    hlt
    jmp early_halt

/* Never executed: its immediate is a 32-bit sign-extended relocated field
 * naming the kernel's first byte, which the report reads back. */
    .globl reloc32_probe
reloc32_probe:
    movq $kernel_start, %rax

/* Exception entry: one 16-byte stub per vector 0..31 pushes a dummy error
 * code where the processor pushes none, then the vector. */
    .balign 16
    .globl exception_stubs
exception_stubs:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .balign 16
    .if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
    pushq $\vector
    .else
    pushq $0
    pushq $\vector
    .endif
    jmp exception_common
    .endr

exception_common:
    movq %rsp, %rdi                     /* {vector, error code, rip, cs, rflags, rsp, ss} */
    andq $-16, %rsp
    call testkernel_exception
    jmp early_halt

    .section .rodata
early_failure_text:
    .asciz "\r\ntestkernel: cannot map itself (load address or virtual offset not 2 MiB aligned, or no table room)\r\n"

    .section .data.early, "aw"
    .balign 16
/* The 64-bit relocated field: the kernel's first byte at its link address,
 * plus the loader's virtual delta once relocated. */
    .globl reloc64_probe
reloc64_probe:
    .quad kernel_start
    .balign 16
early_stack:
    .fill 16384, 1, 0
    .globl early_stack_top
early_stack_top:
