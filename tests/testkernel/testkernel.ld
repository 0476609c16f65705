/* The test kernel: linked at physical 0x1000000 and at the virtual address
 * 0xffffffff80000000 above that (2 GiB - 16 MiB below the top), entered at
 * its physical entry point. Four loadable segments aligned to 2 MiB: code
 * (starting with the ELF headers, so that every segment's file offset equals
 * its distance from the first byte and placing the segments moves nothing),
 * read-only data, data with the zero-initialised data, and a second code
 * range after them, so that both code ranges a loader protects are
 * exercised. Code and writable data never share a 4 KiB page. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(testkernel_entry_physical)

KERNEL_VIRTUAL_OFFSET = 0xffffffff80000000;
KERNEL_LINK_VIRTUAL = 0xffffffff81000000;

PHDRS {
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
    text2 PT_LOAD FLAGS(5);
}

SECTIONS {
    . = KERNEL_LINK_VIRTUAL + SIZEOF_HEADERS;
    .text : AT(ADDR(.text) - KERNEL_VIRTUAL_OFFSET) {
        kernel_start = . - SIZEOF_HEADERS;
        KEEP(*(.text.entry))
        *(EXCLUDE_FILE(*sha256.cpp.o) .text EXCLUDE_FILE(*sha256.cpp.o) .text.*)
        . = ALIGN(4096);
    } :text

    .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_OFFSET) {
        *(.rodata .rodata.*)
        . = ALIGN(4096);
    } :rodata

    .data : AT(ADDR(.data) - KERNEL_VIRTUAL_OFFSET) {
        *(.data .data.*)
    } :data
    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRTUAL_OFFSET) {
        . = ALIGN(16);
        kernel_bss_start = .;
        *(.bss .bss.*) *(COMMON)
        kernel_bss_end = .;
        . = ALIGN(4096);
    } :data

    .text.secondary : AT(ADDR(.text.secondary) - KERNEL_VIRTUAL_OFFSET) {
        *sha256.cpp.o(.text .text.*)
        . = ALIGN(4096);
        kernel_end = .;
    } :text2

    testkernel_entry_physical = testkernel_entry - KERNEL_VIRTUAL_OFFSET;

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) }
}
