/* The multiboot test loader: one segment at 1 MiB, the multiboot header
 * first (QEMU looks for it in the first 8 KiB). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(loader_entry)
SECTIONS {
    . = 0x100000;
    .text : { KEEP(*(.multiboot)) *(.text.entry) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
