/* The kernel image's firmware entry points. The two handover entries keep a
 * fixed distance: the setup header's handover_offset names the 32-bit one and
 * loaders find the 64-bit one 0x200 after it. */
    .section .text.firmware_entries, "ax"

/* IA32 PE entry named by the .compat record.
 * PLACEHOLDER (32-bit firmware is not supported yet): returns EFI_UNSUPPORTED
 * in its 32-bit form to the firmware. */
    .code32
    .globl compat_pe_entry
compat_pe_entry:
    movl $0x80000003, %eax
    ret

/* 32-bit handover entry.
 * PLACEHOLDER (32-bit firmware is not supported yet): stops the processor. */
    .balign 16
    .globl handover_entry_32
handover_entry_32:
    cli
1:  hlt
    jmp 1b

/* 64-bit handover entry, System V convention: image handle in RDI, system
 * table in RSI, boot_params in RDX. */
    .org handover_entry_32 + 0x200
    .code64
    .globl handover_entry_64_jump
handover_entry_64_jump:
    jmp handover_entry_64

/* The loader copied the image's file bytes only: zero everything after the
 * initialised data before any global is read. */
handover_entry_64:
    movq %rdi, %r8
    movq %rdx, %r9
    leaq __bss_start(%rip), %rdi
    leaq __image_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    cld
    rep stosb
    movq %r8, %rdi
    movq %r9, %rdx
    andq $-16, %rsp
    call efi_stub_entry
    ud2
