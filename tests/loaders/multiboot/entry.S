/* Multiboot (version 1) header and entry of the 32-bit boot-protocol test
 * loader. QEMU's -kernel recognises the header, loads this ELF at 1 MiB and
 * enters with EAX = the multiboot magic, EBX = the multiboot information,
 * flat protected mode, paging and interrupts off. */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003  /* modules page-aligned, memory map wanted */

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .section .text.entry, "ax"
    .code32
    .globl loader_entry
loader_entry:
    cli
    cld
    movl $loader_stack_top, %esp
    pushl %ebx
    pushl %eax
    call multiboot_main
1:  cli
    hlt
    jmp 1b

/* enter_kernel(entry, boot_params): the boot protocol's 32-bit entry state:
 * a GDT with flat code at 0x10 and flat data at 0x18, all data segments
 * 0x18, ESI = the boot parameter page, EBP = EDI = EBX = 0. */
    .globl enter_kernel
enter_kernel:
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    lgdt boot_protocol_gdt_pointer
    ljmp $0x10, $2f
2:  movl $0x18, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    xorl %ebp, %ebp
    xorl %edi, %edi
    xorl %ebx, %ebx
    jmp *%eax

    .section .rodata
    .balign 8
boot_protocol_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff
    .quad 0x00cf92000000ffff
boot_protocol_gdt_pointer:
    .short boot_protocol_gdt_pointer - boot_protocol_gdt - 1
    .long boot_protocol_gdt

    .section .bss
    .balign 16
    .skip 16384
loader_stack_top:
