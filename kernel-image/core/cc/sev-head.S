/* The 32-bit SEV routines of the startup head: they run before long mode,
 * position-independent, with the flat 32-bit segments of the head's GDT
 * (code selector 8). Each keeps every register but EAX and the flags. */

#define MSR_GHCB 0xc0010130
#define MSR_SEV_STATUS 0xc0010131
#define VECTOR_VC 29
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9
/* Owned by cc/sev.h (TERM_SET_SNP, TERM_SNP_NO_RDRAND) and cpu.h
 * (RDRAND_ATTEMPTS); the assembler cannot read those headers. */
#define TERM_REQUEST_NO_RDRAND (0x100 | 1 << 12 | 10 << 16)
#define RDRAND_ATTEMPTS 10
#define CPUID1_ECX_RDRAND 30

    .section .text.sev_head, "ax"
    .code32

/* u32 query_encryption_bit(void): the encryption-bit position when CPUID
 * has leaf 0x8000001f with SEV (EAX bit 1) and the SEV status MSR has bit
 * 0; else 0. */
    .globl query_encryption_bit
    .type query_encryption_bit, @function
query_encryption_bit:
    pushl %ebx
    pushl %ecx
    pushl %edx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x8000001f, %eax
    jb 1f
    movl $0x8000001f, %eax
    cpuid
    btl $1, %eax
    jnc 1f
    pushl %ebx
    movl $MSR_SEV_STATUS, %ecx
    rdmsr
    popl %ebx
    btl $0, %eax
    jnc 1f
    movl %ebx, %eax
    andl $0x3f, %eax
    jmp 2f
1:  xorl %eax, %eax
2:  popl %edx
    popl %ecx
    popl %ebx
    ret
    .size query_encryption_bit, . - query_encryption_bit

/* make_idt_gate_32bit: EAX handler, ECX vector, EDX table. A present 32-bit
 * interrupt gate with the code selector 8. */
    .type make_idt_gate_32bit, @function
make_idt_gate_32bit:
    pushl %ebx
    leal (%edx, %ecx, 8), %edx
    movl %eax, %ebx
    andl $0xffff, %ebx
    orl $(8 << 16), %ebx
    movl %ebx, 0(%edx)
    movl %eax, %ebx
    andl $0xffff0000, %ebx
    orl $0x8e00, %ebx
    movl %ebx, 4(%edx)
    popl %ebx
    ret
    .size make_idt_gate_32bit, . - make_idt_gate_32bit

/* install_idt_32bit: the #VC gate, then LIDT. The IDT's base is written at
 * run time: the image has no relocations. */
    .globl install_idt_32bit
    .type install_idt_32bit, @function
install_idt_32bit:
    pushl %ebx
    pushl %ecx
    pushl %edx
    call 1f
1:  popl %ebx
    leal (vc_handler_32bit - 1b)(%ebx), %eax
    leal (idt_32bit - 1b)(%ebx), %edx
    movl $VECTOR_VC, %ecx
    call make_idt_gate_32bit
    leal (idt_32bit - 1b)(%ebx), %edx
    movl %edx, (idt_descriptor_32bit + 2 - 1b)(%ebx)
    lidt (idt_descriptor_32bit - 1b)(%ebx)
    popl %edx
    popl %ecx
    popl %ebx
    ret
    .size install_idt_32bit, . - install_idt_32bit

/* cpuid_via_msr_32bit: EAX register index (0 EAX .. 3 EDX), EDX leaf; returns
 * EAX 0 and the value in EDX, or EAX -1. The answer must carry code 0x005
 * and zeros in bits 29:12. */
    .globl cpuid_via_msr_32bit
    .type cpuid_via_msr_32bit, @function
cpuid_via_msr_32bit:
    pushl %ecx
    shll $30, %eax
    orl $0x004, %eax
    movl $MSR_GHCB, %ecx
    wrmsr
    VMGEXIT
    rdmsr
    andl $0x3fffffff, %eax
    cmpl $0x005, %eax
    jne 1f
    xorl %eax, %eax
    popl %ecx
    ret
1:  movl $-1, %eax
    popl %ecx
    ret
    .size cpuid_via_msr_32bit, . - cpuid_via_msr_32bit

/* vc_handler_32bit: serves CPUID only (error code 0x72) through the MSR
 * protocol; the interrupted code's EAX holds the leaf. Anything else asks
 * the hypervisor to end the guest with reason (0, 0), again after every
 * wake-up. */
    .type vc_handler_32bit, @function
vc_handler_32bit:
    cmpl $0x72, (%esp)
    jne .Lterminate
    pushl %esi
    pushl %edi
    movl %eax, %edi
    xorl %esi, %esi
1:  movl %esi, %eax
    movl %edi, %edx
    call cpuid_via_msr_32bit
    testl %eax, %eax
    jnz .Lterminate
    pushl %edx
    incl %esi
    cmpl $4, %esi
    jb 1b
    /* Stack: EDX, ECX, EBX, EAX answers, EDI, ESI, error code, EIP. */
    cmpl $0x80000000, %edi
    jne 2f
    cmpl $0x8000001f, 12(%esp)
    jb .Lterminate
2:  cmpl $0x8000001f, %edi
    jne 3f
    testl $2, 12(%esp)
    jz .Lterminate
3:  popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    popl %edi
    popl %esi
    addl $4, %esp
    addl $2, (%esp)
    iretl
.Lterminate:
    movl $MSR_GHCB, %ecx
    movl $0x100, %eax
    xorl %edx, %edx
    wrmsr
    VMGEXIT
    hlt
    jmp .Lterminate
    .size vc_handler_32bit, . - vc_handler_32bit

/* check_encryption_bit_32bit: with SEV, a random value written with paging
 * off must read back the same through the tables the head just loaded; a
 * wrong encryption bit in them shows as other bytes, and the head halts.
 * Without RDRAND (CPUID 1 ECX bit 30), or with one that fails
 * RDRAND_ATTEMPTS times, there is no value to compare and the guest asks to
 * be terminated (reason set 1, reason 10). */
    .globl check_encryption_bit_32bit
    .type check_encryption_bit_32bit, @function
check_encryption_bit_32bit:
    pushl %ebx
    pushl %ecx
    pushl %edx
    call 1f
1:  popl %ebx
    movl (sev_status - 1b)(%ebx), %eax
    orl (sev_status + 4 - 1b)(%ebx), %eax
    jz 4f
    pushl %ebx                  /* CPUID takes EBX; a #VC serves it under SEV-ES */
    movl $1, %eax
    xorl %ecx, %ecx
    cpuid
    popl %ebx
    btl $CPUID1_ECX_RDRAND, %ecx
    jnc .Lno_rdrand
    movl $RDRAND_ATTEMPTS, %ecx
2:  rdrand %eax
    jc 6f
    loop 2b
    jmp .Lno_rdrand
6:  movl $RDRAND_ATTEMPTS, %ecx
3:  rdrand %edx
    jc 7f
    loop 3b
    jmp .Lno_rdrand
7:  movl %eax, (canary - 1b)(%ebx)
    movl %edx, (canary + 4 - 1b)(%ebx)
    movl %cr0, %ecx
    pushl %ecx
    movl $0x80000001, %ecx
    movl %ecx, %cr0
    cmpl (canary - 1b)(%ebx), %eax
    jne 5f
    cmpl (canary + 4 - 1b)(%ebx), %edx
    jne 5f
    popl %ecx
    movl %ecx, %cr0
4:  popl %edx
    popl %ecx
    popl %ebx
    ret
5:  hlt
    jmp 5b
.Lno_rdrand:
    movl $MSR_GHCB, %ecx
    movl $TERM_REQUEST_NO_RDRAND, %eax
    xorl %edx, %edx
    wrmsr
    VMGEXIT
    hlt
    jmp .Lno_rdrand
    .size check_encryption_bit_32bit, . - check_encryption_bit_32bit

    .code64

/* The 32-bit IDT and its descriptor: initialised data, filled at run time. */
    .section .data.sev_state, "aw"
    .balign 8
idt_32bit:
    .fill 32, 8, 0
idt_descriptor_32bit:
    .word 0xff
    .long 0
    .section .note.GNU-stack, "", @progbits
