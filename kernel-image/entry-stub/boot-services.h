// Typed helpers over the boot services that the entry stub calls. Each finds
// its service in the boot-services table in the firmware's width and calls it
// through the firmware-call layer. Outputs that the firmware fills with a
// pointer or UINTN are 64-bit variables; see firmware_prepare_output.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Member offsets: the 24-byte header, then one pointer per service.
enum boot_service_index : uint32_t {
    BS_ALLOCATE_PAGES = 2,
    BS_FREE_PAGES = 3,
    BS_GET_MEMORY_MAP = 4,
    BS_ALLOCATE_POOL = 5,
    BS_FREE_POOL = 6,
    BS_CREATE_EVENT = 7,
    BS_SET_TIMER = 8,
    BS_WAIT_FOR_EVENT = 9,
    BS_CLOSE_EVENT = 11,
    BS_HANDLE_PROTOCOL = 16,
    BS_INSTALL_CONFIGURATION_TABLE = 21,
    BS_EXIT = 24,
    BS_EXIT_BOOT_SERVICES = 26,
    BS_STALL = 28,
    BS_DISCONNECT_CONTROLLER = 31,
    BS_LOCATE_HANDLE_BUFFER = 36,
    BS_LOCATE_PROTOCOL = 37,
};
constexpr uint32_t boot_service_offset64(boot_service_index index) { return 0x18 + 8 * index; }
constexpr uint32_t boot_service_offset32(boot_service_index index) { return 0x18 + 4 * index; }

EFI_STATUS fw_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages, uint64_t *address);
EFI_STATUS fw_free_pages(uint64_t address, uint64_t pages);
EFI_STATUS fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *descriptor_size,
                             uint32_t *descriptor_version);
EFI_STATUS fw_allocate_pool(EFI_MEMORY_TYPE pool_type, uint64_t size, void **buffer);
EFI_STATUS fw_free_pool(void *buffer);
EFI_STATUS fw_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
EFI_STATUS fw_install_configuration_table(const EFI_GUID *guid, void *table);
EFI_STATUS fw_exit(EFI_HANDLE image, EFI_STATUS status);
EFI_STATUS fw_exit_boot_services(EFI_HANDLE image, uint64_t map_key);
EFI_STATUS fw_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
// The buffer holds *count handles in the firmware's width (firmware_array_word).
EFI_STATUS fw_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, uint64_t *count,
                                   void **buffer);
EFI_STATUS fw_locate_protocol(const EFI_GUID *protocol, void **interface);
// A timer event without notification; *event is the firmware's handle.
EFI_STATUS fw_create_timer_event(uint64_t *event);
EFI_STATUS fw_set_timer(uint64_t event, EFI_TIMER_DELAY type, uint64_t trigger_time);
// Waits for one of count events (handles as fw_create_timer_event gives
// them, at most 2); *index is the one that was signalled.
EFI_STATUS fw_wait_for_event(uint32_t count, const uint64_t *events, uint64_t *index);
EFI_STATUS fw_close_event(uint64_t event);
EFI_STATUS fw_stall(uint64_t microseconds);
