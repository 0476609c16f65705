/* PLACEHOLDER (does nothing yet): the 32-bit SEV routines of the startup
 * head, as an ordinary guest without SEV sees them. */
    .section .text.sev_head, "ax"
    .code32

/* Would install the 32-bit #VC gate; without SEV-ES no #VC can arrive. */
    .globl install_idt_32bit
install_idt_32bit:
    ret

/* The memory-encryption bit position, 0: none. */
    .globl query_encryption_bit
query_encryption_bit:
    xorl %eax, %eax
    ret

/* Returns at once when sev_status is 0. */
    .globl check_encryption_bit_32bit
check_encryption_bit_32bit:
    ret
    .code64
