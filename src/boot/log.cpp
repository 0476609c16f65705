// Logging, the message delay, assertions and the halts.
#include "log.h"

#include <stdarg.h>

#include "efi-string.h"
#include "halt.h"
#include "util.h"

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
    note_assertion_halt(expression, file, line, function);

    log_full(EFI_INVALID_PARAMETER, LOG_ATTR_ERROR, "vostrel-boot: Assertion '%s' failed at %s:%u@%s, halting.",
             expression, file, line, function);
    halt_forever();
}

void halt_with_message(const CHAR16 *message) {
    console_new_line_if_needed();
    ST->ConOut->SetAttribute(ST->ConOut, LOG_ATTR_ERROR);
    ST->ConOut->OutputString(ST->ConOut, message);
    note_message_halt(message);
    halt_forever();
}
