/* Placeholder real-mode setup program until the real one exists: the jump at
 * 0x200 of the setup header lands here (file offset 0x26C) and it halts.
 * setup_heap_bytes is the room the program uses behind its last sector
 * (zero-initialised data, heap and stack); heap_end_ptr derives from it. */
    .section .setup.entry, "ax"
    .code16
    .globl real_mode_entry
real_mode_entry:
    cli
1:  hlt
    jmp 1b

    .globl setup_heap_bytes
    .set setup_heap_bytes, 0xe00
