/* Placeholder startup head until the real one exists: it only holds the two
 * entry points at their fixed places, the 32-bit entry at the start of the
 * protected-mode image and the 64-bit entry 0x200 after it, and halts.
 * Delete this file when the startup head provides .head.text. */
    .section .head.text, "ax"
    .code32
    .globl protected_mode_start
protected_mode_start:
    cli
1:  hlt
    jmp 1b

    .org 0x200
    .code64
    .globl long_mode_start
long_mode_start:
    cli
2:  hlt
    jmp 2b
