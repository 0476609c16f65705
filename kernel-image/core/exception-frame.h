// The register frame that every early exception vector entry builds on the
// interrupted code's stack (exception-entry.S), lowest address first: the
// fifteen general registers, the error code (0 pushed by the entry for an
// NMI), then what the processor pushed. Handlers receive its address and may
// change any saved value; the entry restores the registers from it.
#pragma once

#include <stdint.h>

struct exception_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);
static_assert(__builtin_offsetof(exception_frame, error_code) == 15 * 8);
static_assert(__builtin_offsetof(exception_frame, rip) == 16 * 8);

// What the vector entries call, with the frame and the saved error code.
typedef void (*exception_handler)(exception_frame *frame, uint64_t error_code);
