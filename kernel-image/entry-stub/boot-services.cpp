/*
 * Wraps the UEFI boot services so that the same callers work on 64-bit and 32-bit firmware. Each
 * wrapper marks its arguments as native words, pointers or fixed 64-bit values, and one shared
 * helper finds the service through its offsets in both table layouts. Firmware status codes are
 * handed back to the caller. Results narrower than the caller's variables are the main hazard, so
 * outputs are prepared before a call.
 */
#include "boot-services.h"

#include "firmware-layout.h"

#if UINTPTR_MAX == 0xffffffffffffffffu
// Ties the index-derived offsets to the real structure, so a service missing or out of order in
// the index list fails the build. The structure has 64-bit pointers only in a 64-bit build, hence
// the condition.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == boot_service_offset64(BS_ALLOCATE_PAGES));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == boot_service_offset64(BS_FREE_POOL));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == boot_service_offset64(BS_CREATE_EVENT));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetTimer) == boot_service_offset64(BS_SET_TIMER));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, WaitForEvent) == boot_service_offset64(BS_WAIT_FOR_EVENT));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == boot_service_offset64(BS_CLOSE_EVENT));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == boot_service_offset64(BS_STALL));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == boot_service_offset64(BS_HANDLE_PROTOCOL));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) ==
              boot_service_offset64(BS_INSTALL_CONFIGURATION_TABLE));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == boot_service_offset64(BS_EXIT));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ExitBootServices) == boot_service_offset64(BS_EXIT_BOOT_SERVICES));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, DisconnectController) ==
              boot_service_offset64(BS_DISCONNECT_CONTROLLER));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) ==
              boot_service_offset64(BS_LOCATE_HANDLE_BUFFER));
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == boot_service_offset64(BS_LOCATE_PROTOCOL));
#endif

// Looked up from the system table on every call, with an offset for each firmware width.
static const void *boot_services_table() {
    return (const void *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_BOOT_SERVICES,
                                                       SYSTEM_TABLE32_BOOT_SERVICES);
}

template <typename... Args>
static EFI_STATUS call_boot_service(boot_service_index index, Args... args) {
    return firmware_call_member(boot_services_table(), boot_service_offset64(index), boot_service_offset32(index),
                                args...);
}

// Pointers that the firmware writes are received in a zeroed 64-bit variable
// and handed on only on success.

EFI_STATUS fw_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages, uint64_t *address) {
    // The address is both input and output for some allocation types, so the caller's variable is
    // passed directly. It is 64 bits wide on either firmware and needs no temporary.
    return call_boot_service(BS_ALLOCATE_PAGES, fw_word(type), fw_word(memory_type), fw_word(pages), fw_ptr(address));
}

EFI_STATUS fw_free_pages(uint64_t address, uint64_t pages) {
    // Physical addresses have 64 bits even on 32-bit firmware, while the page count is a native
    // word.
    return call_boot_service(BS_FREE_PAGES, fw_u64(address), fw_word(pages));
}

EFI_STATUS fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *descriptor_size,
                             uint32_t *descriptor_version) {
    // These three are native words, of which 32-bit firmware writes only four bytes. The
    // descriptor version has 32 bits on both, so it needs no preparation.
    firmware_prepare_output(map_size);
    firmware_prepare_output(map_key);
    firmware_prepare_output(descriptor_size);
    return call_boot_service(BS_GET_MEMORY_MAP, fw_ptr(map_size), fw_ptr(map), fw_ptr(map_key), fw_ptr(descriptor_size),
                             fw_ptr(descriptor_version));
}

EFI_STATUS fw_allocate_pool(EFI_MEMORY_TYPE pool_type, uint64_t size, void **buffer) {
    // 32-bit firmware fills only the low four bytes; the zero start makes the whole variable a
    // usable pointer. On failure the caller's pointer keeps its old value.
    uint64_t address = 0;
    EFI_STATUS status = call_boot_service(BS_ALLOCATE_POOL, fw_word(pool_type), fw_word(size), fw_ptr(&address));
    if (status == EFI_SUCCESS) *buffer = (void *)(uintptr_t)address;
    return status;
}

EFI_STATUS fw_free_pool(void *buffer) { return call_boot_service(BS_FREE_POOL, fw_ptr(buffer)); }

EFI_STATUS fw_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    uint64_t address = 0;
    EFI_STATUS status = call_boot_service(BS_HANDLE_PROTOCOL, fw_ptr(handle), fw_ptr(protocol), fw_ptr(&address));
    if (status == EFI_SUCCESS) *interface = (void *)(uintptr_t)address;
    return status;
}

EFI_STATUS fw_install_configuration_table(const EFI_GUID *guid, void *table) {
    return call_boot_service(BS_INSTALL_CONFIGURATION_TABLE, fw_ptr(guid), fw_ptr(table));
}

// For example, the load error 0x8000000000000001 becomes 0x80000001 on 32-bit firmware: the low
// half gives 1 and the shifted high half gives the error bit.
EFI_STATUS fw_exit(EFI_HANDLE image, EFI_STATUS status) {
    // 32-bit firmware takes a 32-bit status: the error bit moves down to bit 31.
    uint64_t word = firmware_layout(status, (status & 0xffffffffull) | (status >> 32));
    // The last two arguments are the size and address of optional exit data, which is not
    // supplied.
    return call_boot_service(BS_EXIT, fw_ptr(image), fw_word(word), fw_word(0), fw_ptr(nullptr));
}

// The key must come from the latest memory map. An allocation in between can change the map, and
// the firmware then refuses the key, so the map has to be read again.
EFI_STATUS fw_exit_boot_services(EFI_HANDLE image, uint64_t map_key) {
    return call_boot_service(BS_EXIT_BOOT_SERVICES, fw_ptr(image), fw_word(map_key));
}

EFI_STATUS fw_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    return call_boot_service(BS_DISCONNECT_CONTROLLER, fw_ptr(controller), fw_ptr(driver), fw_ptr(child));
}

// On success the firmware has allocated the handle array from pool, and the caller must free it
// with fw_free_pool. The entries have the firmware's own handle width.
EFI_STATUS fw_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, uint64_t *count,
                                   void **buffer) {
    uint64_t address = 0;
    firmware_prepare_output(count);
    EFI_STATUS status = call_boot_service(BS_LOCATE_HANDLE_BUFFER, fw_word(search_type), fw_ptr(protocol),
                                          fw_ptr(nullptr), fw_ptr(count), fw_ptr(&address));
    if (status == EFI_SUCCESS) *buffer = (void *)(uintptr_t)address;
    return status;
}

// No registration key is given, so the firmware returns the first matching instance it finds.
EFI_STATUS fw_locate_protocol(const EFI_GUID *protocol, void **interface) {
    uint64_t address = 0;
    EFI_STATUS status = call_boot_service(BS_LOCATE_PROTOCOL, fw_ptr(protocol), fw_ptr(nullptr), fw_ptr(&address));
    if (status == EFI_SUCCESS) *interface = (void *)(uintptr_t)address;
    return status;
}

EFI_STATUS fw_create_timer_event(uint64_t *event) {
    *event = 0;
    // With no notification function the event can only be waited for or polled. The zeroed
    // variable keeps the upper half clear when 32-bit firmware stores a four-byte handle.
    return call_boot_service(BS_CREATE_EVENT, fw_word(EVT_TIMER), fw_word(0), fw_ptr(nullptr), fw_ptr(nullptr),
                             fw_ptr(event));
}

EFI_STATUS fw_set_timer(uint64_t event, EFI_TIMER_DELAY type, uint64_t trigger_time) {
    // The trigger time is a 64-bit count of 100 ns units on both firmware widths, unlike the
    // event, which is a native word.
    return call_boot_service(BS_SET_TIMER, fw_word(event), fw_word(type), fw_u64(trigger_time));
}

EFI_STATUS fw_wait_for_event(uint32_t count, const uint64_t *events, uint64_t *index) {
    // The firmware reads an array of its own handles: 4 bytes each on 32-bit
    // firmware.
    uint64_t native[2] = {};
    uint32_t narrow[2] = {};
    // Both local arrays hold two entries, so a count of 3 is refused before anything is copied,
    // and the index is left untouched.
    if (count > 2) return EFI_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; i++) {
        native[i] = events[i];
        narrow[i] = (uint32_t)events[i];
    }
    *index = 0;
    // The wrong array would misplace the second event: 32-bit firmware would read the upper half
    // of the first 64-bit entry as the next handle.
    const void *array = firmware_is_native ? (const void *)native : (const void *)narrow;
    return call_boot_service(BS_WAIT_FOR_EVENT, fw_word(count), fw_ptr(array), fw_ptr(index));
}

EFI_STATUS fw_close_event(uint64_t event) { return call_boot_service(BS_CLOSE_EVENT, fw_word(event)); }

EFI_STATUS fw_stall(uint64_t microseconds) { return call_boot_service(BS_STALL, fw_word(microseconds)); }
