/* Placeholder firmware entry points until the entry stub provides them: the
 * symbols the PE header, the setup header and the .compat record name, each
 * halting. Weak, so that a real definition wins; the 64-bit handover entry
 * keeps its fixed place 0x200 after the 32-bit one. Delete this file when the
 * entry stub defines them. */
    .section .text.placeholder_entries, "ax"
    .code64
.Lsection_start:
    .weak pe_image_entry
pe_image_entry:
    cli
1:  hlt
    jmp 1b

    .code32
    .weak compat_pe_entry
compat_pe_entry:
    cli
2:  hlt
    jmp 2b

    .balign 16
    .weak handover_entry_32
handover_entry_32:
.Lhandover_32:
    cli
3:  hlt
    jmp 3b
    .org .Lhandover_32 - .Lsection_start + 0x200
    .code64
    .weak handover_entry_64_jump
handover_entry_64_jump:
    cli
4:  hlt
    jmp 4b
