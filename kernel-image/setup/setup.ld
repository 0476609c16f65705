/* The real-mode setup program, linked on its own at the segment offsets it
 * runs at: the setup header's jump lands at 0x26c. Its flat bytes go into the
 * kernel image's setup sectors; the zero-initialised data, the heap and the
 * stack lie behind them in the same segment (the kernel image's bytes there,
 * the version text and the .compat page, have been read by the loader before
 * it jumps here and are not needed again). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(rm_entry)

/* Heap the program needs beyond its data: the text-screen copy (up to 132 x
 * 60 cells plus slack), the video mode lists and a disk sector. */
RM_HEAP_BYTES = 0x5000;
RM_STACK_BYTES = 0x400;

SECTIONS {
    . = 0x26c;
    .text : { KEEP(*(.rm.entry)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .signature : { KEEP(*(.rm.signature)) }
    __rm_image_end = .;
    . = ALIGN(16);
    __rm_bss_start = .;
    .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
    . = ALIGN(16);
    __rm_bss_end = .;
    rm_room_end = __rm_bss_end + RM_HEAP_BYTES + RM_STACK_BYTES;
    ASSERT(rm_room_end <= 0x10000, "the setup program's data, heap and stack must fit its segment")
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.rel.*) }
}
