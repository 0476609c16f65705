// Load options as a loader passes them, through both images' readers: the
// kernel image entry stub's (EFI_LOAD_OPTION unwrap, UTF-16 to a UTF-8
// command line cut at 2047 bytes, then the stub options scanned from that
// line) and the unified image stub's (profile selector, blank cleaning).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot/stub.h"
#include "boot/util.h"
#include "kernel-image/entry-stub/boot-services.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "tests/fuzz/firmware-shim.h"

static void reset_stub_options() {
    opt_nokaslr = opt_noinitrd = opt_no5lvl = false;
    opt_mem_encrypt = 0;
    opt_efi_nochunk = opt_efi_nosoftreserve = opt_efi_disable_early_pci_dma = false;
    descriptor_warned = optionaldata_warned = false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x100000) return -1;
    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    system_table = st;
    firmware_is_native = 1;
    ST = st;
    BS = st->BootServices;
    RT = st->RuntimeServices;

    // Pool memory, as firmware holds load options: exactly the given bytes.
    void *options = NULL;
    if (size) {
        BS->AllocatePool(EfiLoaderData, size, &options);
        memcpy(options, data, size);
    }
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    loaded_image.LoadOptions = options;
    loaded_image.LoadOptionsSize = (UINT32)size;

    reset_stub_options();
    uint64_t line = build_cmdline_from_load_options(&loaded_image);
    if (line) {
        scan_stub_options((const char *)(uintptr_t)line);
        fw_free_pool((void *)(uintptr_t)line);
    }

    CHAR16 *cmdline = NULL;
    uint32_t profile = 0;
    process_arguments((EFI_HANDLE)&loaded_image, &loaded_image, &cmdline, &profile);
    free_pool(cmdline);
    free_pool(options);
    return 0;
}
