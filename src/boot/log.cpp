// Logging, the message delay, assertions and the halts.
#include "log.h"

#include <stdarg.h>

#include "efi-string.h"
#include "util.h"

#if VB_TARGET_HOST
#include <stdio.h>

#include "tests/fakefw/halt.h"

// Host tests learn why the machine would have stopped: the reason given to
// host_halt is "halt_forever", then ": " and the report or message, if any.
static char host_halt_reason[1024] = "";
#endif

UINT32 log_message_count = 0;
bool assert_in_progress = false;

static const CHAR16 CRLF[] = u"\r\n";

static void console_new_line_if_needed(void) {
    if (ST->ConOut->Mode->CursorColumn > 0) ST->ConOut->OutputString(ST->ConOut, CRLF);
}

EFI_STATUS log_with_status(EFI_STATUS status, UINTN attribute, const char *format, ...) {
    console_new_line_if_needed();

    INT32 saved_attribute = ST->ConOut->Mode->Attribute;
    ST->ConOut->SetAttribute(ST->ConOut, attribute);

    va_list args;
    va_start(args, format);
    printf_internal(status, format, args, false);
    va_end(args);

    ST->ConOut->OutputString(ST->ConOut, CRLF);
    ST->ConOut->SetAttribute(ST->ConOut, (UINTN)saved_attribute);

    log_message_count++;
    return status;
}

void pause_after_messages(void) {
    static const UINTN MESSAGE_DELAY_US = 2500000;
    static const UINT32 MAX_DELAYED_MESSAGES = 4;

    if (log_message_count == 0) return;
    UINT32 n = log_message_count < MAX_DELAYED_MESSAGES ? log_message_count : MAX_DELAYED_MESSAGES;
    BS->Stall(n * MESSAGE_DELAY_US);
    log_message_count = 0;
}

void efi_assert(const char *expression, const char *file, unsigned line, const char *function) {
    // A check that fails while the report below is printed would recurse.
    if (assert_in_progress) halt_with_message(u"vostrel-boot: Nested assertion failure, halting.");
    assert_in_progress = true;
#if VB_TARGET_HOST
    snprintf(host_halt_reason, sizeof(host_halt_reason), "Assertion '%s' failed at %s:%u@%s", expression, file, line,
             function);
#endif

    log_full(EFI_INVALID_PARAMETER, LOG_ATTR_ERROR, "vostrel-boot: Assertion '%s' failed at %s:%u@%s, halting.",
             expression, file, line, function);
    halt_forever();
}

void halt_forever(void) {
    static const UINTN HALT_STALL_US = 60u * 1000u * 1000u;
#if VB_TARGET_HOST
    // Host tests get one stall on their fake clock, then leave through the seam.
    if (BS) BS->Stall(HALT_STALL_US);
    // host_halt copies the reason before it unwinds, so the next halt starts
    // from the plain default again.
    char reason[sizeof(host_halt_reason) + 16];
    snprintf(reason, sizeof(reason), "halt_forever%s%s", host_halt_reason[0] ? ": " : "", host_halt_reason);
    host_halt_reason[0] = 0;
    host_halt(reason);
#else
    for (;;) BS->Stall(HALT_STALL_US);
#endif
}

void halt_with_message(const CHAR16 *message) {
    console_new_line_if_needed();
    ST->ConOut->SetAttribute(ST->ConOut, LOG_ATTR_ERROR);
    ST->ConOut->OutputString(ST->ConOut, message);
#if VB_TARGET_HOST
    size_t i = 0;
    for (; message[i] != 0 && i + 1 < sizeof(host_halt_reason); i++)
        host_halt_reason[i] = message[i] < 0x80 ? (char)message[i] : '?';
    host_halt_reason[i] = 0;
#endif
    halt_forever();
}
