/*
 * Puts the entry stub's globals back to their starting values for each test and supplies
 * replacements for the firmware's memory services. The fixture resets everything, then points
 * system_table at its own fake firmware. The replacement services are plain functions with no
 * context argument, so install() leaves the object in a file-level pointer that they read: the
 * object must outlive the calls, and the last one installed of each kind is in force. A tap
 * forwards to the service it found at install time, so a ScriptedMap has to be installed before
 * it, not after.
 */
#include "entry-stub-test.h"

#include <cstring>

#include "kernel-image/core/cc/accept-memory.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/entry-stub/efi-globals.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/framebuffer.h"
#include "kernel-image/entry-stub/initrd.h"
#include "kernel-image/entry-stub/kernel-jump.h"
#include "kernel-image/entry-stub/paging-depth.h"

// These values have to agree with the defaults of Flags in the option tests.
void reset_option_state() {
    firmware_is_native = 1;
    opt_nokaslr = opt_noinitrd = opt_no5lvl = false;
    opt_mem_encrypt = 0;
    opt_efi_nochunk = opt_efi_nosoftreserve = opt_efi_disable_early_pci_dma = false;
    log_threshold = LOG_THRESHOLD_DEFAULT;
    descriptor_warned = optionaldata_warned = false;
    device_path_from_text = nullptr;
}

void reset_entry_stub_state() {
    reset_option_state();
    system_table = nullptr;
    loaded_image = nullptr;
    dxe_services = nullptr;
    memory_attribute_protocol = nullptr;
    kaslr_off_word = nullptr;
    boot_params_ptr = nullptr;
    boot_heap = boot_heap_state{};
    last_kernel_jump = kernel_jump_record{};
    video_request = framebuffer_request{};
    active_unaccepted_table = nullptr;
    accept_platform = accept_platform_cache{};
    trampoline_page = 0;
}

EntryStubTest::EntryStubTest() {
    // Must come before the assignment below, since the reset nulls system_table. fw is a member
    // and is already built here.
    reset_entry_stub_state();
    system_table = fw.st;
}

// fw is destroyed after this body, so the global would otherwise point into a dead object.
EntryStubTest::~EntryStubTest() { system_table = nullptr; }

static ScriptedMap *scripted;

static EFI_STATUS EFIAPI scripted_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                                 UINTN *descriptor_size, UINT32 *descriptor_version) {
    // The stride is descriptor_size, not the struct's size: three descriptors at 48 bytes need
    // 144.
    UINTN needed = scripted->descriptors.size() * scripted->descriptor_size;
    *descriptor_size = scripted->descriptor_size;
    *descriptor_version = 1;
    if (*map_size < needed) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    UINT8 *out = reinterpret_cast<UINT8 *>(map);
    // Clears the gap after each descriptor when the stride is larger than the struct. The stride
    // must not be smaller, or the last copy would run past the buffer.
    memset(out, 0, needed);
    for (size_t i = 0; i < scripted->descriptors.size(); i++)
        memcpy(out + i * scripted->descriptor_size, &scripted->descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    *map_size = needed;
    *map_key = 1;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI scripted_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                                 EFI_PHYSICAL_ADDRESS *memory) {
    // Recorded before the status is returned, so refused requests are listed too. No memory is set
    // aside and *memory stays as the caller passed it.
    scripted->allocations.push_back({type, memory_type, pages, *memory});
    return scripted->allocate_status;
}

void ScriptedMap::install(fakefw::FakeFirmware &fw) {
    scripted = this;
    fw.bs->GetMemoryMap = scripted_get_memory_map;
    fw.bs->AllocatePages = scripted_allocate_pages;
}

void ScriptedMap::add(UINT32 type, UINT64 start, UINT64 bytes, UINT64 attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    // Rounds down: 0x2800 bytes become 2 pages.
    d.NumberOfPages = bytes / EFI_PAGE_SIZE;
    d.Attribute = attribute;
    descriptors.push_back(d);
}

static GetMemoryMapTap *tap;
static decltype(EFI_BOOT_SERVICES::GetMemoryMap) tapped_get_memory_map;

static EFI_STATUS EFIAPI tap_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                            UINTN *descriptor_size, UINT32 *descriptor_version) {
    int call = ++tap->calls;
    if (tap->before_call) {
        // Runs before forwarding, so a hook that changes the map affects what this very call
        // returns.
        EFI_STATUS status = tap->before_call(call);
        if (status != EFI_SUCCESS) return status;
    }
    return tapped_get_memory_map(map_size, map, map_key, descriptor_size, descriptor_version);
}

void GetMemoryMapTap::install(fakefw::FakeFirmware &fw) {
    tap = this;
    // Saved before it is overwritten. Install once per firmware: a second time would save the tap
    // itself and recurse without end.
    tapped_get_memory_map = fw.bs->GetMemoryMap;
    fw.bs->GetMemoryMap = tap_get_memory_map;
}

UINT64 fake_map_descriptors(fakefw::FakeFirmware &fw) {
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // A zero size makes the service report the bytes it needs. An installed tap counts this call
    // too.
    EXPECT_EQ(fw.bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    return size / descriptor_size;
}

void add_reserved_entries(fakefw::FakeFirmware &fw, UINT64 count) {
    // Keeps counting across calls, so a later batch continues after the earlier one instead of
    // overlapping it.
    static UINT64 next = 0;
    for (UINT64 i = 0; i < count; i++) fw.memory.add_map_entry(EfiReservedMemoryType, 8 * GiB + (next++) * 0x2000, 1);
}

void grow_fake_map_to(fakefw::FakeFirmware &fw, UINT64 count) {
    UINT64 have = fake_map_descriptors(fw);
    // Never shrinks the map: with 20 entries and a count of 97 it adds 77, and a larger map is
    // left alone.
    if (have < count) add_reserved_entries(fw, count - have);
}
