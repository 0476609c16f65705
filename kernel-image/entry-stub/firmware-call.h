// The firmware-call layer of the kernel firmware entry stub. Every boot
// service, runtime service and protocol call goes through it, so that one flag
// can switch the whole stub between 64-bit firmware (direct calls) and 32-bit
// firmware (a mode-switching thunk taking 32-bit argument words).
//
// A call is described by where its function pointer lives (table address and
// the member's offset in the 64-bit and in the 32-bit layout) and by its
// arguments, each marked as a native word (pointer, UINTN) or as a by-value
// 64-bit quantity (UINT64, EFI_PHYSICAL_ADDRESS), which 32-bit firmware takes
// as two words, low first.
//
// On 32-bit firmware a call's arguments become at most eight 32-bit words
// (firmware32_marshal) and call_firmware32 (firmware32-thunk.S) leaves long
// mode for the call; its 32-bit status is widened with widen_status32.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// 1: 64-bit firmware, direct calls. 0: 32-bit firmware (set by the 32-bit
// entry path before efi_stub_entry runs).
extern uint8_t firmware_is_native;
// The firmware system table, stored by efi_stub_entry before anything else.
extern EFI_SYSTEM_TABLE *system_table;

// Member offsets of the system table in the two layouts.
constexpr uint32_t SYSTEM_TABLE_FIRMWARE_VENDOR = 0x18;  // same in both
constexpr uint32_t SYSTEM_TABLE_CON_OUT = 0x40, SYSTEM_TABLE32_CON_OUT = 0x2c;
constexpr uint32_t SYSTEM_TABLE_RUNTIME_SERVICES = 0x58, SYSTEM_TABLE32_RUNTIME_SERVICES = 0x38;
constexpr uint32_t SYSTEM_TABLE_BOOT_SERVICES = 0x60, SYSTEM_TABLE32_BOOT_SERVICES = 0x3c;
constexpr uint32_t SYSTEM_TABLE_TABLE_COUNT = 0x68, SYSTEM_TABLE32_TABLE_COUNT = 0x40;
constexpr uint32_t SYSTEM_TABLE_CONFIGURATION_TABLE = 0x70, SYSTEM_TABLE32_CONFIGURATION_TABLE = 0x44;
// Text output protocol: OutputString is the second member.
constexpr uint32_t TEXT_OUTPUT_OUTPUT_STRING = 0x08, TEXT_OUTPUT32_OUTPUT_STRING = 0x04;

// One argument of a firmware call.
struct firmware_arg {
    uint64_t value;
    uint8_t is_u64;  // 1: by-value 64-bit quantity (two words on 32-bit firmware)
};

inline firmware_arg fw_word(uint64_t value) { return firmware_arg{value, 0}; }
inline firmware_arg fw_ptr(const volatile void *pointer) { return firmware_arg{(uint64_t)(uintptr_t)pointer, 0}; }
inline firmware_arg fw_u64(uint64_t value) { return firmware_arg{value, 1}; }

constexpr uint32_t FIRMWARE_CALL_MAX_ARGS = 10;
// Argument words of one call to 32-bit firmware.
constexpr uint32_t FIRMWARE32_MAX_WORDS = 8;

// The 32-bit argument words of a call: a native word as one, a by-value
// 64-bit quantity as two, low first; the words after the last are zero.
// Returns the number of words, or -1 when they are more than
// FIRMWARE32_MAX_WORDS or a native word does not fit in 32 bits (32-bit
// firmware would see another value).
int32_t firmware32_marshal(uint32_t count, const firmware_arg *args, uint32_t words[FIRMWARE32_MAX_WORDS]);

// The mode-switching thunk: calls a 32-bit firmware function with eight
// argument words and returns its 32-bit result.
extern "C" uint32_t call_firmware32(uint64_t function, const uint32_t words[FIRMWARE32_MAX_WORDS]);

// Reads a pointer or UINTN member of a firmware table in the firmware's width
// (zero-extended from 32 bits on 32-bit firmware).
uint64_t firmware_read_word(const void *table, uint32_t offset64, uint32_t offset32);

// Calls `function` (as read by firmware_read_word) with count arguments and
// returns its status in 64-bit form. At most FIRMWARE_CALL_MAX_ARGS.
EFI_STATUS firmware_call(uint64_t function, uint32_t count, const firmware_arg *args);

// The member at (offset64, offset32) of `table` called with the arguments.
template <typename... Args>
inline EFI_STATUS firmware_call_member(const void *table, uint32_t offset64, uint32_t offset32, Args... args) {
    const firmware_arg list[] = {args..., firmware_arg{0, 0}};
    return firmware_call(firmware_read_word(table, offset64, offset32), sizeof...(Args), list);
}

// A 32-bit firmware status in 64-bit form: bit 31 moves to bit 63.
inline EFI_STATUS widen_status32(uint32_t status) {
    return (EFI_STATUS)((uint64_t)(status & 0x7fffffffu) | ((uint64_t)(status & 0x80000000u) << 32));
}
