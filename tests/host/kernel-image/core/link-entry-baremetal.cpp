// Entry of the link check image: calls every routine of the console, heap,
// command-line, copy, formatter and logger code so that none is collected
// away before the relocation check looks at the image. Never run.
#include <stdarg.h>
#include <stddef.h>

#include "fundamental/string-util.h"
#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/cc/insn-decode.h"
#include "kernel-image/core/cmdline.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/format.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/core/mem.h"
#include "kernel-image/core/port-io.h"
#include "kernel-image/core/serial.h"
#include "kernel-image/core/string-helpers.h"
#include "kernel-image/core/vga.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/firmware-call.h"

extern "C" {
// Declared by hand, with C linkage, so that the calls below refer to the image's own symbols.
void *memcpy(void *, const void *, size_t);
void *memmove(void *, const void *, size_t);
void *memset(void *, int, size_t);
}

// Turns a variable argument list into a va_list, which a plain call cannot supply, so that
// format_message_v() is referenced. The bound of 64 is fixed, so a caller's buffer must have at
// least that much room.
static int formatted(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_message_v(buffer, 64, format, args);
    va_end(args);
    return n;
}

// The buffer and the number come from outside, so the compiler cannot work out the calls ahead of
// time and drop them. The arguments only have to satisfy the types; the resulting values have no
// meaning.
extern "C" void kernel_basics_link_entry(char *scratch, int which) {
    memcpy(scratch, scratch + 64, (size_t)which);
    memmove(scratch, scratch + 1, (size_t)which);
    memset(scratch, 0, (size_t)which);
    kernel_memcpy(scratch, scratch + 2, 8);
    install_default_port_io();
    io_write_word(1, 0x80);
    console_select_video(3, 80, 25);
    console_write_hex(1);
    console_write_decimal(2);
    vga_scroll_up();
    uart_send_char('x');
    setup_serial_port(0x3F8, 9600);
    setup_early_console_from_options();
    report_warning("w");
    boot_heap_setup();
    boot_heap_release(boot_heap_alloc(which));
    char *param, *value, *end;
    split_next_parameter(scratch, &param, &value);
    // Results are stored into the caller's buffer here and below, so that they count as used and
    // calls without other effects are kept as well.
    scratch[0] = option_list_contains(scratch, "debug");
    scratch[1] = (char)parse_size_with_suffix(scratch, &end);
    int32_t ints[4];
    read_integer_list(scratch, 4, ints);
    scratch[2] = (char)parse_signed_number(scratch, nullptr, 0);
    uint64_t number;
    scratch[3] = (char)parse_ulong_checked(scratch, 0, &number);
    scratch[4] = (char)find_option_flag("quiet") + (char)find_option_value("efi", scratch, 8);
    scratch[5] = (char)str8_len(skip_blanks(scratch));
    scratch[6] = (char)formatted(scratch, "%d", which);
    scratch[7] = (char)format_message(scratch, 8, "%s", "x");
    conout_write_wide(u"x");
    init_opcode_table_pointers();
    decoded_instruction insn;
    scratch[8] = (char)decode_full_instruction(&insn, (const uint8_t *)scratch, 15, which);
    // The result goes to a global of the image, which keeps a reference to that variable too. The
    // level prefix joins the format at compile time.
    firmware_is_native = (uint8_t)stub_log(STUB_LOG_ERR "ERROR: %d\n", which);
    // This call halts, so it hangs on a runtime value. Made unconditionally, it could let the
    // compiler treat the fatal-error call after it as unreachable and remove it.
    if (which) halt_with_formatted_message("%d", which);
    report_fatal_error("f");
}
