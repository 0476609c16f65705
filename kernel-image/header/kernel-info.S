/* kernel_info: the boot protocol's extensible information block, found
 * through kernel_info_offset. It lies after the payload, with the data that
 * in-place decoding leaves intact. */
    .section .rodata.kernel_info, "a"
    .balign 4
    .globl kernel_info
kernel_info:
    .ascii "OToP"
    .long kernel_info_end - kernel_info  /* size */
    .long kernel_info_end - kernel_info  /* size_total */
    .long 0x8000000A                     /* setup_type_max */
kernel_info_end:
