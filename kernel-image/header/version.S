/* Room for the NUL-terminated kernel version text that kernel_version names;
 * the build writes the text here. It lies in .setup, behind the real-mode
 * setup program. */
    .section .setup.version, "a"
    .globl kernel_version_text
kernel_version_text:
    .fill 256, 1, 0
    .globl kernel_version_text_end
kernel_version_text_end:
