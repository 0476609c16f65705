// The real-mode setup program of the BIOS boot path: shared state and the
// steps its main flow runs. Everything here runs in 16-bit real mode with
// 32-bit operands (and on the host, against a simulated BIOS).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "bootproto/boot-params.h"
#include "rm-platform.h"

// The page the program builds and hands to the startup head.
extern boot_params rm_boot_params;
// The setup header as the loader left it at 0x1f1 of the segment.
const setup_header &rm_loaded_header(void);

// ---- heap: a bump allocator from the end of the zero-initialised data up
// to the heap end (empty when the loader gives no heap).
struct rm_heap_state {
    uintptr_t start, next, end;  // addresses in the data segment
};
extern rm_heap_state rm_heap;
// Heap end from the loader's heap_end_ptr (+ 0x200), computed in 32 bits and
// kept 0x400 below the stack pointer.
uintptr_t rm_heap_end_from(uint16_t heap_end_ptr, uintptr_t stack_pointer);
inline uintptr_t rm_heap_free(void) { return rm_heap.end > rm_heap.next ? rm_heap.end - rm_heap.next : 0; }
inline void rm_heap_align(uintptr_t alignment) { rm_heap.next = (rm_heap.next + alignment - 1) & ~(alignment - 1); }
// Takes bytes from the heap, or returns NULL when they do not fit.
void *rm_heap_take(uint32_t bytes);

// ---- strings
void *rm_memcpy(void *dest, const void *src, size_t count);
void *rm_memset(void *dest, int value, size_t count);
int rm_strcmp(const char *a, const char *b);
int rm_strncmp(const char *a, const char *b, size_t count);
size_t rm_strnlen(const char *s, size_t max);
size_t rm_strlen(const char *s);
bool rm_is_hex_digit(char c);
uint64_t rm_parse_number(const char *s, const char **end, unsigned base);

// ---- console
extern uint16_t rm_console_port;  // serial console port, 0 = none
void rm_console_putc(char c);
void rm_console_puts(const char *s);
int rm_vformat(char *buffer, const char *format, va_list args);
int rm_sprintf(char *buffer, const char *format, ...);
int rm_format_print(const char *format, ...);
void rm_io_delay(void);
void rm_serial_program(uint16_t port, uint32_t baud);
void rm_serial_console_from_options(void);

// ---- command line (read through the 64 KiB window at its linear address)
// The command line's linear address (0 = none), taken from the page.
uint32_t rm_command_line(void);
int32_t rm_option_value(uint32_t command_line, const char *name, char *buffer, int32_t size);
int32_t rm_option_flag(uint32_t command_line, const char *name);
// A flag as every step reads it: a command line the real-mode reader cannot
// reach (none, or at or above 1 MiB) answers -1, which counts as present.
bool rm_flag_present(const char *name);
// Whether option values can be read at all (a command line below 1 MiB).
bool rm_command_line_readable(void);

// ---- the steps
constexpr int32_t RM_REQUIRED_LEVEL = 64;
int rm_cpu_validate(int32_t *level);
void rm_memory_probe(void);
void rm_keyboard_setup(void);
void rm_ist_probe(void);
void rm_disk_ext_probe(void);
void rm_video_setup(void);
int rm_kbc_drain(void);
int rm_a20_enable(void);
[[noreturn]] void rm_leave_real_mode(void);
[[noreturn]] void rm_halt_with(const char *message);

// A register block with EFLAGS = carry and the current segments.
void rm_regs_clear(rm_regs *regs);

extern "C" [[noreturn]] void rm_setup_main(void);
