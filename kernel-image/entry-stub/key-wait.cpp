// Waiting for a key on the firmware's console input, with a timeout.
#include "boot-services.h"
#include "firmware-layout.h"
#include "framebuffer.h"

EFI_STATUS await_key_press(uint64_t timeout_us, EFI_INPUT_KEY *key) {
    const void *con_in = (const void *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_CON_IN,
                                                                     SYSTEM_TABLE32_CON_IN);
    if (!con_in) return EFI_UNSUPPORTED;

    uint64_t timer = 0;
    EFI_STATUS status = fw_create_timer_event(&timer);
    if (status != EFI_SUCCESS) return status;
    // The timer is closed on every way out once it exists.
    status = fw_set_timer(timer, TimerRelative, timeout_us * 10);  // 100 ns units
    if (status == EFI_SUCCESS) {
        uint64_t events[2] = {timer, firmware_read_word(con_in, TEXT_INPUT_WAIT_FOR_KEY, TEXT_INPUT32_WAIT_FOR_KEY)};
        uint64_t index = 0;
        status = fw_wait_for_event(2, events, &index);
        if (status == EFI_SUCCESS && index == 0) {
            status = EFI_TIMEOUT;
        } else if (status == EFI_SUCCESS) {
            status = firmware_call_member(con_in, TEXT_INPUT_READ_KEY_STROKE, TEXT_INPUT32_READ_KEY_STROKE,
                                          fw_ptr(con_in), fw_ptr(key));
        }
    }
    fw_close_event(timer);
    return status;
}
