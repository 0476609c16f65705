/* The startup head: the two boot-protocol entries of the protected-mode
 * image, the CPU check, the switch to long mode, the copy of the image to
 * the top of its decompression buffer, and the relocated continuation that
 * runs the decompressor and jumps to the kernel.
 *
 * Position-independent throughout: the loader chose the load address L.
 * "sym - protected_mode_start" assembles to a PC-relative fixup, so it is an
 * offset inside the image, usable from any base. Everything the head uses
 * after the copy (the continuation, the descriptor tables) lies after the
 * compressed payload: decoding in place overwrites the bytes before its end,
 * this code among them.
 *
 *   output = L rounded up to kernel_alignment, at least 16 MiB
 *   D      = output + init_size - image extent   (where the copy runs)
 */

#define BOOT_CS32 0x08
#define BOOT_CS64 0x10
#define BOOT_DS 0x18
#define BOOT_TSS 0x20

#define BP_SCRATCH_END 0x1e8            /* the scratch field, 0x1e4..0x1e8: a 4-byte stack */
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260

#define MINIMUM_OUTPUT 0x1000000
#define MSR_EFER 0xc0000080
#define EFER_LME 8
#define CR4_PAE 0x20
#define CR4_KEPT 0x1060                 /* PAE, MCE, LA57 */
#define CR0_LONG_MODE 0x80050033        /* PE, MP, ET, NE, WP, AM, PG */
#define EARLY_MAP_FLAGS 0x183           /* present, writable, 2 MiB page, global */
#define EARLY_TABLE_FLAGS 0x007

#define OFFSET(sym) (sym - protected_mode_start)

    .section .head.text, "ax"

/* ---- 32-bit entry: flat protected mode, paging off, ESI = boot parameters */
    .code32
    .globl protected_mode_start
    .type protected_mode_start, @function
protected_mode_start:
    cld
    cli
    leal BP_SCRATCH_END(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - protected_mode_start), %ebp     /* ebp = L */

    /* The GDT's slot 0 is its own pseudo-descriptor. */
    leal OFFSET(boot_gdt)(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $BOOT_DS, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal OFFSET(boot_stack_top)(%ebp), %esp
    pushl $BOOT_CS32
    leal OFFSET(2f)(%ebp), %eax
    pushl %eax
    lretl
2:
    call install_idt_32bit
    call cpu_support_check
    testl %eax, %eax
    jnz halt_32bit

    /* ebx = D. Without paging nothing past 4 GiB can be reached, and the
     * 64-bit entry recomputes output and D in 64 bits: an output or an
     * output + init_size that carries out of 32 bits would put the page
     * tables and the copy somewhere else than where the 64-bit code looks
     * for them (a silent triple fault). Such a placement is refused here,
     * on the halt that also ends a failed CPU check. */
    movl BP_KERNEL_ALIGNMENT(%esi), %eax
    decl %eax
    movl %ebp, %ebx
    addl %eax, %ebx
    jnc 7f
    cmpl $-1, %eax              /* alignment 0: the mask is 0, as in the 64-bit entry */
    jne halt_32bit
7:  notl %eax
    andl %eax, %ebx
    cmpl $MINIMUM_OUTPUT, %ebx
    jae 3f
    movl $MINIMUM_OUTPUT, %ebx
3:  addl BP_INIT_SIZE(%esi), %ebx
    jc halt_32bit
    subl $OFFSET(__image_end), %ebx

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    /* edx = the high half of every entry: the encryption bit, if any. */
    call query_encryption_bit
    xorl %edx, %edx
    testl %eax, %eax
    jz 4f
    leal -32(%eax), %ecx
    movl $1, %edx
    shll %cl, %edx
    movl $1, OFFSET(sev_status)(%ebp)
    movl $0, OFFSET(sev_status)+4(%ebp)
4:
    /* A 4 GiB identity map in 2 MiB pages at D's page-table area. */
    leal OFFSET(early_page_tables)(%ebx), %edi
    movl $(6 * 4096 / 4), %ecx
    pushl %edx
    xorl %eax, %eax
    rep stosl
    popl %edx

    leal OFFSET(early_page_tables)(%ebx), %edi
    leal (0x1000 + EARLY_TABLE_FLAGS)(%edi), %eax
    movl %eax, 0(%edi)
    movl %edx, 4(%edi)

    addl $0x1000, %edi                          /* third level: four tables */
    leal (0x1000 + EARLY_TABLE_FLAGS)(%edi), %eax
    movl $4, %ecx
5:  movl %eax, 0(%edi)
    movl %edx, 4(%edi)
    addl $0x1000, %eax
    addl $8, %edi
    decl %ecx
    jnz 5b

    leal OFFSET(early_page_tables + 0x2000)(%ebx), %edi
    movl $EARLY_MAP_FLAGS, %eax
    movl $2048, %ecx
6:  movl %eax, 0(%edi)
    movl %edx, 4(%edi)
    addl $0x200000, %eax
    addl $8, %edi
    decl %ecx
    jnz 6b

    leal OFFSET(early_page_tables)(%ebx), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl $BOOT_TSS, %eax
    ltr %ax
    call check_encryption_bit_32bit

    pushl $BOOT_CS64
    leal OFFSET(long_mode_from_32bit)(%ebp), %eax
    pushl %eax
    movl $CR0_LONG_MODE, %eax
    movl %eax, %cr0
    lretl

halt_32bit:
    cli
    hlt
    jmp halt_32bit
    .size protected_mode_start, . - protected_mode_start

/* The switch into 64-bit mode leaves the upper halves of the registers
 * undefined; the 64-bit entry reads the whole of RSI, so the 32-bit path
 * widens ESI first. (A 64-bit loader's RSI may lie above 4 GiB: the entry
 * itself must not truncate it.) */
    .code64
long_mode_from_32bit:
    movl %esi, %esi
    jmp long_mode_start

/* ---- 64-bit entry at +0x200: long mode, identity-mapped, RSI = boot parameters */
    .org 0x200
    .code64
    .globl long_mode_start
    .type long_mode_start, @function
long_mode_start:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    /* r14 = output, r13 = D, r15 = boot parameters (callee-saved across C++). */
    leaq protected_mode_start(%rip), %rbp
    movl BP_KERNEL_ALIGNMENT(%rsi), %eax
    decq %rax
    leaq (%rbp, %rax), %rbx
    notq %rax
    andq %rax, %rbx
    movl $MINIMUM_OUTPUT, %eax
    cmpq %rax, %rbx
    cmovbq %rax, %rbx
    movq %rbx, %r14
    movl BP_INIT_SIZE(%rsi), %eax
    leaq (%rbx, %rax), %r13
    leaq __image_end(%rip), %rax
    subq %rbp, %rax
    subq %rax, %r13
    leaq OFFSET(boot_stack_top)(%r13), %rsp
    movq %rsi, %r15

    /* The descriptor's base holds its distance to the table. */
    leaq gdt64_descriptor(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $BOOT_CS64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:
    call install_early_idt
    movq %r15, %rdi
    call detect_and_enable_sev

    movq %cr4, %rax
    andq $CR4_KEPT, %rax
    movq %rax, %cr4

    movq %r15, %rdi
    leaq OFFSET(final_top_level_table)(%r13), %rsi
    call switch_paging_depth

    /* The copy: D lies above the running image, so the words move from
     * the last one down. */
    pushq $0
    popfq
    leaq protected_mode_start(%rip), %rsi
    leaq __bss_start(%rip), %rcx
    subq %rsi, %rcx
    shrq $3, %rcx
    leaq -8(%rsi, %rcx, 8), %rsi
    leaq -8(%r13, %rcx, 8), %rdi
    std
    rep movsq
    cld

    leaq OFFSET(gdt64_descriptor)(%r13), %rax
    leaq 0x10(%rax), %rdx
    movq %rdx, 2(%rax)
    lgdt (%rax)
    leaq OFFSET(relocated_continuation)(%r13), %rax
    jmp *%rax
    .size long_mode_start, . - long_mode_start

/* ---- cpu_support_check: 0 when the processor can run the kernel, else 1.
 * 32-bit code; EFLAGS saved, cleared and restored. */
    .code32
    .globl cpu_support_check
    .type cpu_support_check, @function
cpu_support_check:
    pushfl
    pushl %ebx
    pushl %esi
    pushl $0
    popfl
    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb 9f
    cmpl $0x756e6547, %ebx                      /* "GenuineIntel" */
    jne 2f
    cmpl $0x49656e69, %edx
    jne 2f
    cmpl $0x6c65746e, %ecx
    jne 2f

    /* Intel family above 6, or 6 from model 0xD: the firmware may have
     * disabled XD (bit 34 of IA32_MISC_ENABLE); the kernel needs it. */
    movl $1, %eax
    cpuid
    movl %eax, %esi
    movl %eax, %edx
    shrl $8, %edx
    andl $0xf, %edx
    movl %eax, %ecx
    shrl $20, %ecx
    andl $0xff, %ecx
    addl %ecx, %edx                             /* family */
    cmpl $6, %edx
    ja 1f
    jb 2f
    movl %esi, %ecx
    shrl $4, %ecx
    andl $0xf, %ecx
    shrl $12, %esi
    andl $0xf0, %esi
    orl %esi, %ecx                              /* model */
    cmpl $0xd, %ecx
    jb 2f
1:  movl $0x1a0, %ecx
    rdmsr
    btrl $2, %edx
    jnc 2f
    wrmsr

2:  movl $1, %eax
    cpuid
    andl $0x0700a169, %edx                      /* FPU PSE MSR PAE CX8 PGE CMOV FXSR SSE SSE2 */
    cmpl $0x0700a169, %edx
    jne 9f
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 9f
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx                               /* long mode */
    jnc 9f
    xorl %eax, %eax
    jmp 8f
9:  movl $1, %eax
8:  popl %esi
    popl %ebx
    popfl
    ret
    .size cpu_support_check, . - cpu_support_check
    .code64

/* ---- after the copy: the first code run in the copied image */
    .section .text.relocated, "ax"
    .code64
    .globl relocated_continuation
    .type relocated_continuation, @function
relocated_continuation:
    /* Zero-initialised data, up to the page-table area. The stack lives
     * there too, empty at this point. */
    leaq __bss_start(%rip), %rdi
    leaq __page_tables_start(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    call install_main_idt
    movq %r15, %rdi
    call prepare_identity_tables
    movq %r15, %rdi
    movq %r14, %rsi
    call decompressor_main
    movq %r15, %rsi
    jmp *%rax
    .size relocated_continuation, . - relocated_continuation

/* ---- descriptor tables: writable (bases are patched, LTR sets the busy bit) */
    .section .data.boot_gdt, "aw"
    .balign 16
gdt64_descriptor:
    .short boot_gdt_end - boot_gdt - 1
    .quad boot_gdt - gdt64_descriptor
    .balign 16
boot_gdt:
    .short boot_gdt_end - boot_gdt - 1          /* slot 0: the 32-bit pseudo-descriptor */
    .long 0
    .short 0
    .quad 0x00cf9a000000ffff                    /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff                    /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff                    /* 0x18: data */
    .quad 0x0080890000000000                    /* 0x20: TSS, base 0, limit 0 */
    .quad 0
boot_gdt_end:
