// The command-line options that the entry stub itself acts on.
#include "efi-options.h"

#include "boot-services.h"
#include "core/cmdline.h"
#include "core/mem.h"
#include "core/string-helpers.h"
#include "efi-log.h"
#include "framebuffer.h"
#include "fundamental/string-util.h"
#include "pool.h"

bool opt_nokaslr;
bool opt_noinitrd;
bool opt_no5lvl;
int32_t opt_mem_encrypt;
bool opt_efi_nochunk;
bool opt_efi_disable_early_pci_dma;

bool text_starts_with(const char *text, const char *prefix) {
    return str8_compare_n(text, prefix, str8_len(prefix)) == 0;
}

static bool key_is(const char *key, const char *name) {
    size_t length = str8_len(name);
    return str8_compare_n(key, name, length) == 0 && key[length] == '\0';
}

static void apply_efi_list(const char *list) {
    opt_efi_nochunk = option_list_contains(list, "nochunk");
    opt_efi_nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma")) opt_efi_disable_early_pci_dma = true;
    if (option_list_contains(list, "no_disable_early_pci_dma")) opt_efi_disable_early_pci_dma = false;
    if (option_list_contains(list, "debug")) log_threshold = LOG_THRESHOLD_DEBUG;
}

static void apply_option(const char *key, const char *value) {
    if (key_is(key, "nokaslr")) {
        opt_nokaslr = true;
    } else if (key_is(key, "quiet")) {
        log_threshold = LOG_THRESHOLD_QUIET;
    } else if (key_is(key, "noinitrd")) {
        opt_noinitrd = true;
    } else if (key_is(key, "no5lvl")) {
        opt_no5lvl = true;
    } else if (key_is(key, "mem_encrypt") && value) {
        if (option_list_contains(value, "on"))
            opt_mem_encrypt = 1;
        else if (option_list_contains(value, "off"))
            opt_mem_encrypt = -1;
    } else if (key_is(key, "efi") && value) {
        apply_efi_list(value);
    } else if (key_is(key, "video") && value && text_starts_with(value, "efifb:")) {
        read_framebuffer_option(value + 6);
    }
}

EFI_STATUS scan_stub_options(const char *command_line) {
    if (!command_line) return EFI_SUCCESS;

    // The scan cuts words in place: work on a copy of what the kernel sees.
    size_t length = 0;
    while (length < COMMAND_LINE_MAX && command_line[length]) length++;
    char *copy = nullptr;
    EFI_STATUS status = fw_allocate_pool(EfiLoaderData, length + 1, (void **)&copy);
    if (status != EFI_SUCCESS) return status;
    kernel_memcpy(copy, command_line, length);
    copy[length] = '\0';

    for (char *next = skip_blanks(copy); *next;) {
        char *key, *value;
        next = split_next_parameter(next, &key, &value);
        if (!value && key_is(key, "--")) break;
        apply_option(key, value);
    }
    release_pool_ptr(&copy);
    return EFI_SUCCESS;
}
