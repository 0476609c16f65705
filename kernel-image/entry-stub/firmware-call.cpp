/*
 * Carries calls to firmware of either width behind one interface. Callers read a function pointer
 * from a table in the firmware's width and pass it with tagged arguments; the width flag then
 * selects a direct call through a prototype of matching argument count, or packing into 32-bit
 * words for the mode-switching thunk. Both routes return a 64-bit status, so callers compare
 * against the same EFI constants. The flag and the system table pointer are shared state that must
 * be right before the first call.
 */
#include "firmware-call.h"

uint8_t firmware_is_native = 1;
EFI_SYSTEM_TABLE *system_table;

uint64_t firmware_read_word(const void *table, uint32_t offset64, uint32_t offset32) {
    const uint8_t *base = (const uint8_t *)table;
    if (firmware_is_native) return *(const uint64_t *)(base + offset64);
    return *(const uint32_t *)(base + offset32);
}

// Every UEFI argument is of integer class and at most 8 bytes, and the UEFI
// x86-64 convention passes such arguments alike whatever their C type (RCX,
// RDX, R8, R9, then 8-byte stack slots), so one prototype per argument count
// reaches any service.
typedef EFI_STATUS(EFIAPI *firmware_fn0)(void);
typedef EFI_STATUS(EFIAPI *firmware_fn1)(uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn2)(uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn3)(uint64_t, uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn4)(uint64_t, uint64_t, uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn5)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn6)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn7)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn8)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn9)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t);
typedef EFI_STATUS(EFIAPI *firmware_fn10)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t);

// The call through a prototype other than the service's own is the point of
// this layer, so the sanitizer's function-type check is off here alone.
__attribute__((no_sanitize("function"))) static EFI_STATUS call_native(uint64_t function, uint32_t count,
                                                                       const firmware_arg *args) {
    // The 64-bit tag is ignored here, since each argument fills one 8-byte slot anyway. The count
    // must already be at most 10: it bounds the copy, and the default case takes 10 for granted.
    uint64_t a[FIRMWARE_CALL_MAX_ARGS] = {};
    for (uint32_t i = 0; i < count; i++) a[i] = args[i].value;
    void *fn = (void *)(uintptr_t)function;
    switch (count) {
    case 0:
        return ((firmware_fn0)fn)();
    case 1:
        return ((firmware_fn1)fn)(a[0]);
    case 2:
        return ((firmware_fn2)fn)(a[0], a[1]);
    case 3:
        return ((firmware_fn3)fn)(a[0], a[1], a[2]);
    case 4:
        return ((firmware_fn4)fn)(a[0], a[1], a[2], a[3]);
    case 5:
        return ((firmware_fn5)fn)(a[0], a[1], a[2], a[3], a[4]);
    case 6:
        return ((firmware_fn6)fn)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7:
        return ((firmware_fn7)fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8:
        return ((firmware_fn8)fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case 9:
        return ((firmware_fn9)fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    default:
        return ((firmware_fn10)fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    }
}

// A pointer 0x1000 followed by the 64-bit value 0x123456789 becomes the words 0x1000, 0x23456789,
// 0x1 and returns 3. No padding word is inserted to align a 64-bit value. After a return of -1 the
// array may be partly filled and must not be used.
int32_t firmware32_marshal(uint32_t count, const firmware_arg *args, uint32_t words[FIRMWARE32_MAX_WORDS]) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < FIRMWARE32_MAX_WORDS; i++) words[i] = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t needed = args[i].is_u64 ? 2 : 1;
        // Checked before writing, so a 64-bit value is never split at the end of the array: with 7
        // words used, it is refused.
        if (n + needed > FIRMWARE32_MAX_WORDS) return -1;
        if (!args[i].is_u64 && args[i].value > 0xffffffffull) return -1;
        words[n++] = (uint32_t)args[i].value;
        if (args[i].is_u64) words[n++] = (uint32_t)(args[i].value >> 32);
    }
    return (int32_t)n;
}

EFI_STATUS firmware_call(uint64_t function, uint32_t count, const firmware_arg *args) {
    // Must come before either route, because the native one copies into a fixed array of this
    // size.
    if (count > FIRMWARE_CALL_MAX_ARGS) return EFI_INVALID_PARAMETER;
    if (firmware_is_native) return call_native(function, count, args);
    uint32_t words[FIRMWARE32_MAX_WORDS];
    // Arguments that cannot be packed never reach the firmware; the caller sees the same status
    // that a service may return itself.
    if (firmware32_marshal(count, args, words) < 0) return EFI_INVALID_PARAMETER;
    // Widening keeps error tests valid: 0x80000002 from the thunk becomes 0x8000000000000002,
    // which equals EFI_INVALID_PARAMETER.
    return widen_status32(call_firmware32(function, words));
}
