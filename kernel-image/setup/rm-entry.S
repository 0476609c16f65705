/* The processor-entry parts of the real-mode setup program: the entry that
 * the setup header's jump at 0x200 lands on, the BIOS-call thunk and the
 * switch to protected mode. Linked at the segment offsets it runs at (the
 * program starts at 0x26c), with C++ called with regparm(3): arguments in
 * EAX, EDX, ECX. */

/* The setup header's offsets and LOADFLAGS_CAN_USE_HEAP, which
 * include/bootproto/boot-params.h owns; assembly cannot include it. */
#define HDR_LOADFLAGS 0x211
#define HDR_HEAP_END_PTR 0x224
#define CAN_USE_HEAP 0x80
#define SETUP_SIGNATURE 0x5a5aaa55

    .code16
    .section .rm.entry, "ax"
    .globl rm_entry
rm_entry:
    movw %ds, %ax
    movw %ax, %es
    cld

    /* The stack: the loader's own when it shares our segment; else above
     * the heap (or the zero-initialised data) by 0x400 bytes. */
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f
    movw $__rm_bss_end, %dx
    testb $CAN_USE_HEAP, HDR_LOADFLAGS
    jz 1f
    movw HDR_HEAP_END_PTR, %dx
1:  addw $0x400, %dx
    jnc 2f
    xorw %dx, %dx
2:  andw $~3, %dx
    jnz 3f
    movw $0xfffc, %dx
3:  movw %ax, %ss
    movzwl %dx, %esp
    sti

    /* CS = DS from here on. */
    pushw %ds
    pushw $4f
    lretw
4:
    cmpl $SETUP_SIGNATURE, rm_setup_signature
    jne no_signature

    movw $__rm_bss_start, %di
    movw $__rm_bss_end, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl
    calll rm_setup_main
    jmp rm_halt_forever

    /* Straight through the BIOS teletype: nothing of the program's state
     * (the serial console among it) exists before its data is cleared. */
no_signature:
    movw $no_signature_text, %si
5:  lodsb
    testb %al, %al
    jz rm_halt_forever
    movb $0x0e, %ah
    movw $0x0007, %bx
    movw $1, %cx
    int $0x10
    jmp 5b

    .globl rm_halt_forever
rm_halt_forever:
    hlt
    jmp rm_halt_forever

/* rm_bios_call(number: AL, in: EDX, out: ECX or 0). */
    .section .text.rm_bios_call, "ax"
    .globl rm_bios_call
rm_bios_call:
    cmpb %al, int_number
    je 1f
    movb %al, int_number
    jmp 1f                      /* no stale prefetch of the patched byte */
1:  pushal
    pushw %fs
    pushw %gs
    pushl %ecx                  /* the output block */
    subw $44, %sp
    movzwl %dx, %esi
    movzwl %sp, %edi
    movw $11, %cx
    rep movsl                   /* SS = DS = ES: the input block onto the stack */
    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl
    .byte 0xcd                  /* INT imm8 */
int_number:
    .byte 0
    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movzwl %sp, %esi
    movl 44(%esi), %edi
    testl %edi, %edi
    jz 2f
    movw $11, %cx
    rep movsl
2:  addw $44, %sp
    popl %ecx
    popw %gs
    popw %fs
    popal
    retl

/* rm_call_realmode_swtch(hook: EAX = segment:offset). */
    .globl rm_call_realmode_swtch
rm_call_realmode_swtch:
    pushal
    movl %eax, realmode_swtch_target
    lcallw *realmode_swtch_target
    popal
    retl

/* rm_pm_jump(code32_start: EAX, boot_params linear: EDX). */
    .globl rm_pm_jump
rm_pm_jump:
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    addl %ebx, pm_jump_offset   /* the far jump's target becomes linear */
    movw $0x18, %cx             /* flat data */
    movw $0x20, %di             /* TSS */
    movl %cr0, %edx
    orb $1, %dl
    movl %edx, %cr0
    .byte 0x66, 0xea            /* ljmpl $0x10, pm32_segment_load */
pm_jump_offset:
    .long pm32_segment_load
    .word 0x10

    .code32
pm32_segment_load:
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    addl %ebx, %esp             /* the stack becomes linear */
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax

    .section .rodata.rm_entry, "a"
no_signature_text:
    .asciz "\007No setup signature found...\r\n"

    .section .data.rm_entry, "aw"
realmode_swtch_target:
    .long 0

    .section .rm.signature, "a"
    .globl rm_setup_signature
rm_setup_signature:
    .long SETUP_SIGNATURE
