/* The kernel image's firmware entry points. The two handover entries keep a
 * fixed distance: the setup header's handover_offset names the 32-bit one and
 * loaders find the 64-bit one 0x200 after it.
 *
 * The 32-bit entries run wherever the loader put the image, in the
 * firmware's flat 32-bit protected mode: every address of the image is found
 * relative to a call's return address. */

#define EFI_UNSUPPORTED_32      0x80000003
#define CPUID_EXT_MAX           0x80000000
#define CPUID_EXT_FEATURES      0x80000001
#define CPUID_EXT_LONG_MODE     (1 << 29)   /* EDX */
#define CR0_PG                  0x80000000

/* Present, writable, 2 MiB page; and present, writable table. */
#define PDE_LARGE_PAGE          0x83
#define TABLE_LINK              0x03
#define PAGE_SIZE               0x1000  /* owned by kernel-image/core/page-size.h */
#define TABLE_PAGES             6
/* Above this size of the GDT copy, the descriptor added after it would need
 * a selector above 0xfff8 and a limit beyond 16 bits. */
#define GDT_COPY_SIZE_LIMIT     0xfff8

    .section .text.firmware_entries, "ax"

/* IA32 PE entry named by the .compat record: the 32-bit UEFI convention,
 * image handle and system table on the stack. A processor without long mode,
 * or a firmware GDT with no room for one more descriptor, gets
 * EFI_UNSUPPORTED back, and nothing is touched. */
    .code32
    .globl compat_pe_entry
compat_pe_entry:
    pushl %ebx
    /* Leaf 0x80000001 exists only when the highest extended leaf says so;
     * read without that check its bits are whatever the processor returns
     * for an unknown leaf. */
    movl $CPUID_EXT_MAX, %eax
    cpuid
    cmpl $CPUID_EXT_FEATURES, %eax
    jb 1f
    movl $CPUID_EXT_FEATURES, %eax
    cpuid
    testl $CPUID_EXT_LONG_MODE, %edx
    jz 1f
    call firmware_gdt_copy_size
    cmpl $GDT_COPY_SIZE_LIMIT, %eax
    ja 1f
    popl %ebx
    addl $4, %esp                   /* the return address: no way back */
    xorl %edx, %edx                 /* no boot_params page */
    jmp enter_64bit_from_32
1:  popl %ebx
    movl $EFI_UNSUPPORTED_32, %eax
    ret

/* 32-bit handover entry: image handle, system table and boot_params on the
 * stack after the return address. */
    .balign 16
    .globl handover_entry_32
handover_entry_32:
    call firmware_gdt_copy_size
    cmpl $GDT_COPY_SIZE_LIMIT, %eax
    jbe 1f
    movl $EFI_UNSUPPORTED_32, %eax
    ret
    /* The loader copied the image's file bytes only: zero everything after
     * the initialised data before any global is read. */
1:  call 2f
2:  popl %ebx
    leal (__bss_start - 2b)(%ebx), %edi
    leal (__image_end - 2b)(%ebx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    cld
    rep stosl
    movl 12(%esp), %edx             /* boot_params */
    addl $4, %esp                   /* the return address: no way back */
    jmp enter_64bit_from_32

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

/* The size of the copy of the firmware's GDT that enter_64bit_from_32 makes:
 * (limit + 1) rounded down to whole descriptors, in EAX. Clobbers nothing
 * else. */
    .code32
firmware_gdt_copy_size:
    subl $8, %esp
    sgdt (%esp)
    movzwl (%esp), %eax
    incl %eax
    andl $-8, %eax
    addl $8, %esp
    ret

/* From the firmware's 32-bit protected mode into long mode, and on into
 * efi_stub_entry(handle, system table, boot_params). Entered by a jump with
 * the handle and the system table at (%esp) and 4(%esp) and boot_params (or
 * 0) in EDX, on the firmware's stack, which lies below 4 GiB. Does not
 * return. */
enter_64bit_from_32:
    cli
    cld
    call 1f
1:  popl %ebx                       /* run-time address of 1b */
    movl %edx, %ebp                 /* boot_params */
    movl %esp, %edx                 /* -> handle, system table */

    /* A copy of the firmware's descriptors with a 64-bit code descriptor
     * after them, below the stack, for the stub's long mode. The firmware
     * itself is called on its own GDT, kept in firmware32_gdtr. */
    call firmware_gdt_copy_size
    movl %eax, %ecx
    sgdt (firmware32_gdtr - 1b)(%ebx)
    movl (firmware32_gdtr + 2 - 1b)(%ebx), %esi  /* the firmware's GDT base */
    movl %edx, %edi
    subl %ecx, %edi
    subl $8, %edi
    andl $-16, %edi                 /* the copy's base */
    movl %edi, %eax
    rep movsb
    movl $0x0000ffff, (%edi)        /* 0x00af9b000000ffff: 64-bit code, DPL 0 */
    movl $0x00af9b00, 4(%edi)
    subl %eax, %edi                 /* the new descriptor's selector */
    movl %eax, %esp                 /* the stack continues below the copy */
    pushl %eax                      /* pseudo-descriptor: base, */
    leal 7(%edi), %ecx
    pushw %cx                       /* limit = size + 7 */
    lgdt (%esp)
    sgdt (firmware32_stub_gdtr - 1b)(%ebx)
    addl $6, %esp
    movl %edi, %esi                 /* the selector, kept through the switch */

    /* efi_stub_entry's arguments, read back in 64-bit mode. */
    pushl %ebp                      /* boot_params */
    pushl 4(%edx)                   /* system table */
    pushl 0(%edx)                   /* image handle */

    /* Every firmware call from now on goes through the 32-bit thunk. */
    movb $0, (firmware_is_native - 1b)(%ebx)
    leal (firmware32_far_pointer - 1b)(%ebx), %eax
    leal (firmware32_trampoline - 1b)(%ebx), %ecx
    movl %ecx, (%eax)
    movw %cs, 4(%eax)

    /* Identity map of 0 - 4 GiB in 2 MiB pages: top-level table, one
     * page-directory-pointer table, four page directories. The pages are
     * zeroed here: the .compat path leaves the zero-initialised data to the
     * loader. */
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    leal (early_page_tables - 1b)(%ebx), %edi
    movl %edi, (firmware32_page_table_root - 1b)(%ebx)
    pushl %edi
    movl $(TABLE_PAGES * PAGE_SIZE / 4), %ecx
    xorl %eax, %eax
    rep stosl
    popl %edi
    leal (PAGE_SIZE + TABLE_LINK)(%edi), %eax
    movl %eax, (%edi)               /* top level [0] -> PDPT */
    leal (2 * PAGE_SIZE + TABLE_LINK)(%edi), %eax
    xorl %ecx, %ecx
2:  movl %eax, PAGE_SIZE(%edi, %ecx, 8)  /* PDPT [0..3] -> the directories */
    addl $PAGE_SIZE, %eax
    incl %ecx
    cmpl $4, %ecx
    jb 2b
    movl $PDE_LARGE_PAGE, %eax
    xorl %ecx, %ecx
3:  movl %eax, 2 * PAGE_SIZE(%edi, %ecx, 8)
    addl $0x200000, %eax
    incl %ecx
    cmpl $2048, %ecx
    jb 3b
    movl %edi, %cr3
    call reenter_long_mode

    /* Into the 64-bit code segment. */
    pushl %esi
    leal (enter_64bit_stub_entry - 1b)(%ebx), %eax
    pushl %eax
    lret

    .code64
enter_64bit_stub_entry:
    /* The upper halves of all registers are undefined after the switch:
     * every value is taken zero-extended from 32 bits. */
    movl %esp, %esp
    movl 0(%rsp), %edi
    movl 4(%rsp), %esi
    movl 8(%rsp), %edx
    andq $-16, %rsp
    call efi_stub_entry
    ud2
