#include "efi-main.h"

#include "apple-quirks.h"
#include "boot-services.h"
#include "code-protect.h"
#include "config-table.h"
#include "core/cc/sev.h"
#include "core/kaslr.h"
#include "core/mem.h"
#include "core/setup-data.h"
#include "core/unpack.h"
#include "e820.h"
#include "efi-globals.h"
#include "efi-log.h"
#include "efi-options.h"
#include "efi/protocol/dxe-services.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/memory-acceptance.h"
#include "efi/protocol/memory-attribute.h"
#include "exit-boot.h"
#include "firmware-layout.h"
#include "framebuffer.h"
#include "initrd.h"
#include "kaslr-policy.h"
#include "kernel-jump.h"
#include "measurement-log.h"
#include "memory-map.h"
#include "page-alloc.h"
#include "paging-depth.h"
#include "pci-option-roms.h"
#include "pool.h"
#include "random-seed.h"
#include "random-slot.h"
#include "secure-boot.h"

constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t BOOT_PARAMS_SIZE = 4096;
// The kernel's link address: its lowest physical placement and its virtual
// offset when it runs unrelocated.
constexpr uint64_t KERNEL_LINK_ADDRESS = 0x1000000;
// Room above the link address inside the 1 GiB kernel mapping: the random
// virtual offset keeps the whole kernel span within it.
constexpr uint64_t KERNEL_VIRTUAL_WINDOW = 0x3f000000;

constexpr uint16_t ROOT_FLAGS_READ_ONLY = 1;
constexpr uint16_t VID_MODE_NORMAL = 0xffff;
constexpr uint8_t LOADER_TYPE_UEFI_STUB = 0x21;
constexpr uint32_t INITRD_ADDR_MAX_DEFAULT = 0x7fffffff;

void warn_decompress_failure(const char *text) { stub_warning("Decompression failed: %s\n", text); }

// Every failure from the paging set-up on ends here.
[[noreturn]] static void fail(EFI_HANDLE image, EFI_STATUS status) {
    stub_error("efi_stub_entry() failed!\n");
    return_to_firmware(image, status);
}

static uint64_t round_up_2m(uint64_t value) { return (value + SIZE_2M - 1) & ~(SIZE_2M - 1); }

// A zeroed page that the stub owns, with the fields a loader would have set.
static boot_params *build_boot_params(EFI_HANDLE image) {
    EFI_STATUS status = fw_handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return_to_firmware(image, status);
    }
    uint64_t page = 0;
    status = alloc_pages_under(BOOT_PARAMS_SIZE, &page, ~0ull);
    if (status != EFI_SUCCESS) return_to_firmware(image, status);

    boot_params *params = (boot_params *)(uintptr_t)page;
    kernel_memset(params, 0, BOOT_PARAMS_SIZE);
    params->hdr.root_flags = ROOT_FLAGS_READ_ONLY;
    params->hdr.vid_mode = VID_MODE_NORMAL;
    params->hdr.type_of_loader = LOADER_TYPE_UEFI_STUB;
    params->hdr.initrd_addr_max = INITRD_ADDR_MAX_DEFAULT;

    uint64_t line = build_cmdline_from_load_options(loaded_image);
    if (!line) {
        release_pages(BOOT_PARAMS_SIZE, page);
        return_to_firmware(image, EFI_OUT_OF_RESOURCES);
    }
    params->hdr.cmd_line_ptr = (uint32_t)line;
    params->ext_cmd_line_ptr = (uint32_t)(line >> 32);
    return params;
}

static void find_firmware_services(void) {
    dxe_services = lookup_config_table(&EFI_DXE_SERVICES_TABLE_GUID);
    if (dxe_services && ((const EFI_TABLE_HEADER *)dxe_services)->Signature != EFI_DXE_SERVICES_SIGNATURE) {
        stub_warning("Ignoring DXE services table: invalid signature\n");
        dxe_services = nullptr;
    }
    fw_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_protocol);
}

// The seed of the physical slot (low half) and of the virtual offset (high
// half); sets *virt.
static uint64_t choose_placement_seed(boot_params *params, uint64_t *virt) {
    uint64_t placement_seed = 0;
    rng_fill(sizeof(placement_seed), &placement_seed);
    placement_seed ^= derive_random_value();

    uint64_t window = KERNEL_VIRTUAL_WINDOW - kernel_image_span;
    *virt = (KERNEL_LINK_ADDRESS + ((window * (placement_seed >> 32)) >> 32)) & ~(SIZE_2M - 1);

    if (firmware_is_old_ami()) {
        stub_debug("AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        placement_seed &= ~0xffffffffull;
    } else if (kaslr_off_word) {
        stub_info("%s detected on the kernel command line - disabling physical KASLR\n", kaslr_off_word);
        placement_seed &= ~0xffffffffull;
    }
    params->hdr.loadflags |= LOADFLAGS_KASLR;
    return placement_seed;
}

static void set_initrd(boot_params *params, uint64_t base, uint64_t size) {
    params->hdr.ramdisk_image = (uint32_t)base;
    params->ext_ramdisk_image = (uint32_t)(base >> 32);
    params->hdr.ramdisk_size = (uint32_t)size;
    params->ext_ramdisk_size = (uint32_t)(size >> 32);
}

// Whether [base, base + size) is covered by memory map descriptors of RAM
// (the descriptors may be in any order and join end to end).
static bool range_in_memory_map(boot_memmap_table *map, uint64_t base, uint64_t size) {
    uint64_t end = base + size;
    if (end < base) return false;
    uint64_t count = memmap_descriptor_count(map);
    // Each pass moves the covered point past one descriptor, or fails.
    for (uint64_t pass = 0; base < end && pass <= count; pass++) {
        uint64_t next = base;
        for (uint64_t i = 0; i < count; i++) {
            const EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor(map, i);
            uint32_t type = e820_type_of(d);
            uint64_t start = d->PhysicalStart, length = d->NumberOfPages * EFI_PAGE_SIZE;
            if ((type == E820_RAM || type == E820_SOFT_RESERVED) && base >= start && base - start < length)
                next = start + length < start ? ~0ull : start + length;
        }
        if (next == base) return false;
        base = next;
    }
    return base >= end;
}

// The initrd a handover loader put in the page, when the stub loaded none:
// one that lies outside the memory map (a size made of other bytes, say)
// is not passed on. A map that cannot be read gives no grounds to refuse.
static void check_loader_initrd(boot_params *params) {
    uint64_t base = params->hdr.ramdisk_image | (uint64_t)params->ext_ramdisk_image << 32;
    uint64_t size = params->hdr.ramdisk_size | (uint64_t)params->ext_ramdisk_size << 32;
    if (!size) return;
    boot_memmap_table *map = nullptr;
    if (fetch_memory_map(&map, false) != EFI_SUCCESS) return;
    if (!range_in_memory_map(map, base, size)) {
        stub_warning("Ignoring the initrd at 0x%llx of 0x%llx bytes: it lies outside the memory map\n",
                     (unsigned long long)base, (unsigned long long)size);
        set_initrd(params, 0, 0);
    }
    release_pool_ptr(&map);
}

static void publish_initrd(boot_params *params, const initrd_location_table *table) {
    if (!table || table->size == 0) {
        check_loader_initrd(params);
        return;
    }
    set_initrd(params, table->base, table->size);
}

static void allow_unaccepted_memory(void) {
    void *protocol = nullptr;
    if (fw_locate_protocol(&EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &protocol) != EFI_SUCCESS) return;
    if (firmware_call_member(protocol, MEMORY_ACCEPTANCE_ALLOW, MEMORY_ACCEPTANCE32_ALLOW, fw_ptr(protocol)) !=
        EFI_SUCCESS)
        stub_error("Memory acceptance protocol failed\n");
}

void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *firmware_table, boot_params *params) {
    system_table = firmware_table;
    if (((const EFI_TABLE_HEADER *)firmware_table)->Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return_to_firmware(image, EFI_INVALID_PARAMETER);

    if (!params)
        params = build_boot_params(image);
    else
        // A handover loader that filled the page from the image's own first
        // sector carried the image's sentinel (0xff at 0x1ef) along, and PE
        // header bytes into the ext_* halves: keep only what a loader sets.
        sanitise_boot_params(params);
    // A loader's chain that would loop or run off is cut while the console
    // still works; the nodes appended later go after its sound part.
    if (const char *cut = cut_faulty_setup_data(params)) stub_warning("%s\n", cut);

    uint64_t snp_mask = unsupported_snp_features(read_sev_status());
    if (snp_mask) {
        stub_error("Unsupported SEV-SNP features detected: 0x%llx\n", (unsigned long long)snp_mask);
        return_to_firmware(image, EFI_UNSUPPORTED);
    }

    find_firmware_services();

    EFI_STATUS status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        stub_error("efi_setup_5level_paging() failed!\n");
        fail(image, status);
    }

    const char *line = (const char *)(uintptr_t)(params->hdr.cmd_line_ptr | (uint64_t)params->ext_cmd_line_ptr << 32);
    kaslr_off_word = find_kaslr_off_word(line);

    status = scan_stub_options(line);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to parse options\n");
        fail(image, status);
    }
    if (opt_mem_encrypt == 1) params->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    uint64_t size = round_up_2m(unpacked_length > kernel_image_span ? unpacked_length : kernel_image_span);
    boot_params_ptr = params;
    uint64_t placement_seed = 0;
    uint64_t virt = KERNEL_LINK_ADDRESS;
    if (!opt_nokaslr) placement_seed = choose_placement_seed(params, &virt);

    uint64_t physical = 0;
    status = place_at_random_slot(size, SIZE_2M, &physical, (uint32_t)placement_seed, EfiLoaderCode,
                                  KERNEL_LINK_ADDRESS, firmware_layout(~0ull, 0xffffffffull));
    if (status != EFI_SUCCESS) {
        stub_error("Failed to decompress kernel\n");
        fail(image, status);
    }

    int64_t entry_offset = unpack_kernel_image(physical, virt, warn_decompress_failure);
    if (entry_offset == -1) {
        release_pages(size, physical);
        stub_error("Failed to decompress kernel\n");
        fail(image, EFI_LOAD_ERROR);
    }

    status = unprotect_code_range(physical, primary_code_span);
    if (status == EFI_SUCCESS) status = unprotect_code_range(physical + secondary_code_offset, secondary_code_span);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to decompress kernel\n");
        fail(image, status);
    }

    initrd_location_table *initrd = nullptr;
    status = obtain_initrd(loaded_image, params->hdr.initrd_addr_max, ~0ull, &initrd);
    if (status != EFI_SUCCESS) fail(image, status);
    publish_initrd(params, initrd);

    if (params->secure_boot == 0) params->secure_boot = query_secure_boot_state();
    request_memory_wipe_on_reset();
    merge_random_seed();
    publish_measurement_log();

    kernel_memset(&params->screen_info, 0, sizeof(params->screen_info));
    configure_framebuffer(&params->screen_info);
    collect_pci_option_roms(params);
    apply_apple_firmware_quirks(params);
    allow_unaccepted_memory();

    status = exit_boot(params, image);
    if (status != EFI_SUCCESS) {
        stub_error("exit_boot() failed!\n");
        fail(image, status);
    }

    detect_and_enable_sev(params);
    toggle_paging_depth();
    enter_kernel(physical + (uint64_t)entry_offset, params);
}
