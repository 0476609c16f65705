/* The .compat section: one entry-point record in the format the unified
 * image stub walks, naming the IA32 entry for 32-bit firmware; the build
 * fills in the entry's address. The rest of the 4 KiB page is zero, which
 * ends the list. */
    .section .compat, "a"
    .globl compat_record
compat_record:
    .byte 1                         /* type: entry point */
    .byte 8                         /* size of this record */
    .short 0x014C                   /* machine: IA32 */
    .long 0                         /* entry: build (compat_pe_entry) */
