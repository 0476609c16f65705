/* The kernel image, linked so that every address equals its file offset (the
 * handover path runs the file's bytes as loaded, and ImageBase is 0):
 *
 *   0x000  boot sector area: DOS and PE/COFF headers, setup header at 0x1F1
 *   0x26C  real-mode setup program (setup_sects sectors after the first)
 *          kernel version text, inside .setup (from 0x1000)
 *   pm-4K  .compat record page
 *   pm     protected-mode image, pm = (setup_sects + 1) x 512 on 4 KiB:
 *            +0 32-bit entry, +0x200 64-bit entry (startup head)
 *            compressed payload
 *            code and read-only data: everything read after in-place
 *            decoding lies after the payload's end
 *            initialised data (also what is written before the head's copy
 *            and read after it)
 *            zero-initialised data, from a 4 KiB boundary (the end of the
 *            bytes the head copies): the boot stack first
 *            page-table area (33 pages) last: the image extent
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(pe_image_entry)

PAGE_TABLE_PAGES = 33;
BOOT_STACK_BYTES = 0x4000;

SECTIONS {
    . = 0;
    .header : { KEEP(*(.header)) }
    ASSERT(SIZEOF(.header) == 0x26C, "the setup header must end at 0x26C, where its jump lands")

    .setup.program : { KEEP(*(.setup.entry)) *(.setup.text .setup.text.*) *(.setup.rodata .setup.rodata.*) *(.setup.data .setup.data.*) }
    ASSERT(real_mode_entry == 0x26C, "the real-mode entry must follow the setup header")
    . = MAX(., 0x1000);
    .setup.version : { KEEP(*(.setup.version)) }

    . = MAX(ALIGN(0x1000), 0x2000);
    __compat_start = .;
    .compat : {
        KEEP(*(.compat))
        . = __compat_start + 0x1000;
    }
    __pm_start = .;
    ASSERT(__pm_start % 0x1000 == 0 && __pm_start / 512 - 1 <= 63, "setup_sects must stay at most 63")
    /* The room behind the setup sectors that the real-mode program's data
     * and heap need; the header's heap_end_ptr derives from it. */
    setup_heap_bytes = setup_heap_end > __pm_start ? setup_heap_end - __pm_start : 0;

    .head.text : { KEEP(*(.head.text)) }
    .payload : { KEEP(*(.payload)) }
    __payload_end = .;

    .text : {
        KEEP(*(.text.relocated))          /* the first code run in the copy */
        *(.text .text.*)
        *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*)
    }

    . = ALIGN(0x1000);
    __data_start = .;
    .data : { *(.data .data.*) }
    __data_init_end = .;

    . = ALIGN(0x1000);
    .bss (NOLOAD) : {
        __bss_start = .;
        boot_stack = .;
        . += BOOT_STACK_BYTES;
        boot_stack_top = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(0x1000);
        __bss_end = .;
    }
    .page_tables (NOLOAD) : {
        __page_tables_start = .;
        early_page_tables = .;           /* the startup head's six */
        . += 6 * 0x1000;
        identity_map_buffer = .;          /* the identity map's 26 */
        . += 26 * 0x1000;
        final_top_level_table = .;        /* handed to the paging-depth switch */
        . += 0x1000;
    }
    __image_end = .;
    /* Both copiers of the paging trampoline give its code 0xa0 bytes. */
    ASSERT(paging_trampoline_end - paging_trampoline <= 0xa0, "the paging trampoline outgrew its code area")

    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
