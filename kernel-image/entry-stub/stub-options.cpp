#include "kernel-image/entry-stub/stub-options.h"

#include "kernel-image/entry-stub/boot-services.h"

bool opt_nokaslr;
bool opt_noinitrd;
bool opt_no5lvl;
int32_t opt_mem_encrypt;
bool opt_efi_nochunk;
bool opt_efi_nosoftreserve;
bool opt_efi_disable_early_pci_dma;

// PLACEHOLDER (does nothing yet): the load options are neither measured nor
// converted; the kernel gets an empty command line in loader-data pool.
uint64_t build_cmdline_from_load_options(void *loaded_image) {
    char *line = nullptr;
    if (fw_allocate_pool(EfiLoaderData, 1, (void **)&line) != EFI_SUCCESS) return 0;
    line[0] = 0;
    return (uint64_t)(uintptr_t)line;
}

// PLACEHOLDER (does nothing yet): no option is read; every flag keeps its
// initial value.
EFI_STATUS scan_stub_options(const char *command_line) { return EFI_SUCCESS; }
