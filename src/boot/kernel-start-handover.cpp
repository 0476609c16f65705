#include "boot/kernel-start-handover.h"

#include "boot/log.h"
#include "boot/util.h"
#include "fundamental/string-util.h"

#define BELOW_4G 0xFFFFFFFFull

static void call_handover_entry(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table,
                                boot_params *params) {
    ((handover_entry_t)entry)(parent, system_table, params);
}

handover_call_t handover_call = call_handover_entry;

// Bytes of the setup header from 0x1F1 on, as the jump at 0x200 declares it.
static size_t setup_header_length(const uint8_t *kernel) { return (size_t)kernel[0x201] + 0x11; }

static bool ends_above_4g(const void *p, size_t len) {
    uint64_t end = (uint64_t)(uintptr_t)p + len;
    return end > BELOW_4G;
}

EFI_STATUS orvix_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd,
                                   size_t kernel_size_in_memory) {
    stub_assert(iovec_is_set(kernel));
    stub_assert(iovec_is_valid(initrd));

    if (kernel->iov_len < 4096) return EFI_LOAD_ERROR;

    const uint8_t *kernel_bytes = (const uint8_t *)kernel->iov_base;
    const setup_header *hdr = (const setup_header *)(kernel_bytes + SETUP_HEADER_OFFSET);

    if (hdr->header != SETUP_MAGIC || hdr->boot_flag != BOOT_FLAG_MAGIC)
        return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");
    if (hdr->version < 0x020B) return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
    if (!hdr->relocatable_kernel) return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");

    bool can_4g = false;
    if (hdr->version > 0x020B) {
        if (!(hdr->xloadflags & XLF_EFI_HANDOVER_64))
            return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
        can_4g = (hdr->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G) != 0;
    }
    // A header too short to hold handover_offset would leave it 0 in the page
    // and send us to the 64-bit startup entry instead of the handover entry.
    // Tested after the version, so that an old kernel, whose header is
    // shorter, is still told apart as too old.
    if (setup_header_length(kernel_bytes) <
        __builtin_offsetof(setup_header, handover_offset) + sizeof(hdr->handover_offset))
        return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");

    // The kernel always runs below 4 GiB, with room for its whole image.
    Pages kernel_pages = {};
    void *kernel_addr = kernel->iov_base;
    if (ends_above_4g(kernel->iov_base, kernel->iov_len) || kernel->iov_len < kernel_size_in_memory) {
        size_t span = kernel->iov_len > kernel_size_in_memory ? kernel->iov_len : kernel_size_in_memory;
        kernel_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES(span), BELOW_4G);
        kernel_addr = PHYSICAL_ADDRESS_TO_POINTER(kernel_pages.addr);
        __builtin_memcpy(kernel_addr, kernel->iov_base, kernel->iov_len);
        if (kernel_size_in_memory > kernel->iov_len)
            __builtin_memset((uint8_t *)kernel_addr + kernel->iov_len, 0, kernel_size_in_memory - kernel->iov_len);
    }

    Pages initrd_pages = {};
    void *initrd_addr = initrd->iov_base;
    if (!can_4g && ends_above_4g(initrd->iov_base, initrd->iov_len)) {
        initrd_pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(initrd->iov_len), BELOW_4G);
        initrd_addr = PHYSICAL_ADDRESS_TO_POINTER(initrd_pages.addr);
        __builtin_memcpy(initrd_addr, initrd->iov_base, initrd->iov_len);
    }

    Pages params_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData, 1, BELOW_4G);
    boot_params *params = (boot_params *)PHYSICAL_ADDRESS_TO_POINTER(params_pages.addr);
    __builtin_memset(params, 0, sizeof(*params));
    __builtin_memcpy((uint8_t *)params + SETUP_HEADER_OFFSET, kernel_bytes + SETUP_HEADER_OFFSET,
                     setup_header_length(kernel_bytes));
    params->hdr.type_of_loader = TYPE_OF_LOADER_UNDEFINED;
    if (params->hdr.setup_sects == 0) params->hdr.setup_sects = 4;

    Pages cmdline_pages = {};
    if (cmdline) {
        size_t n = str16_len(cmdline);
        if (n > params->hdr.cmdline_size) n = params->hdr.cmdline_size;

        cmdline_pages = xmalloc_pages(can_4g ? AllocateAnyPages : AllocateMaxAddress, EfiLoaderData,
                                      n / EFI_PAGE_SIZE + 1, CMDLINE_PTR_MAX);
        // The kernel takes 8-bit text; anything beyond ASCII becomes a blank.
        char *line = (char *)PHYSICAL_ADDRESS_TO_POINTER(cmdline_pages.addr);
        for (size_t i = 0; i < n; i++) line[i] = cmdline[i] >= 0x7F ? ' ' : (char)cmdline[i];
        line[n] = 0;

        params->hdr.cmd_line_ptr = (uint32_t)cmdline_pages.addr;
        params->ext_cmd_line_ptr = (uint32_t)(cmdline_pages.addr >> 32);
        stub_assert(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
    }

    uint64_t initrd_address = (uint64_t)(uintptr_t)initrd_addr;
    uint64_t initrd_length = initrd->iov_len;
    params->hdr.ramdisk_image = (uint32_t)initrd_address;
    params->ext_ramdisk_image = (uint32_t)(initrd_address >> 32);
    params->hdr.ramdisk_size = (uint32_t)initrd_length;
    params->ext_ramdisk_size = (uint32_t)(initrd_length >> 32);

    pause_after_messages();

    uintptr_t start = (uintptr_t)kernel_addr + ((uintptr_t)params->hdr.setup_sects + 1) * 512;
    params->hdr.code32_start = (uint32_t)start;
    handover_call(start + params->hdr.handover_offset + 512, parent, ST, params);

    free_pages(&cmdline_pages);
    free_pages(&params_pages);
    free_pages(&initrd_pages);
    free_pages(&kernel_pages);
    return EFI_LOAD_ERROR;
}
