// The stub's entry point and main flow.
#include "boot/stub.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/stack-guard.h"
#include "boot/util.h"
#include "efi/protocol/shell-parameters.h"
#include "fundamental/string-util.h"

// '@' and decimal digits whose value fits in 32 bits, accumulated without
// overflow. *ret_end is the first unit after the digits.
static bool parse_profile_number(const CHAR16 *s, const CHAR16 **ret_end, uint32_t *ret_profile) {
    if (!s || s[0] != u'@') return false;

    const CHAR16 *p = s + 1;
    uint64_t value = 0;
    for (; *p >= u'0' && *p <= u'9'; p++)
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, (uint64_t)(*p - u'0'), &value))
            return false;

    if (p == s + 1 || value > UINT32_MAX) return false;
    *ret_end = p;
    *ret_profile = (uint32_t)value;
    return true;
}

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
    const CHAR16 *end;
    uint32_t profile;
    if (!parse_profile_number(arg, &end, &profile) || *end != 0) return false;
    *ret_profile = profile;
    return true;
}

bool parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile) {
    stub_assert(cmdline);

    const CHAR16 *end;
    uint32_t profile;
    if (!parse_profile_number(*cmdline, &end, &profile) || (*end != 0 && *end != u' ')) return false;
    if (*end == u' ') end++;

    CHAR16 *rest = str16_dup_n(end, SIZE_MAX);
    BS->FreePool(*cmdline);
    *cmdline = rest;
    *ret_profile = profile;
    return true;
}

static CHAR16 *cmdline_from_shell_arguments(EFI_SHELL_PARAMETERS_PROTOCOL *shell, uint32_t *ret_profile) {
    if (shell->Argc <= 1) return NULL;

    UINTN first = 1;
    if (parse_profile_from_argument(shell->Argv[1], ret_profile)) first = 2;
    if (first >= shell->Argc) return NULL;

    CHAR16 *cmdline = str16_dup_n(shell->Argv[first], SIZE_MAX);
    for (UINTN i = first + 1; i < shell->Argc; i++) {
        CHAR16 *joined = xprintf16("%ls %ls", cmdline, shell->Argv[i]);
        BS->FreePool(cmdline);
        cmdline = joined;
    }
    return cmdline;
}

static CHAR16 *cmdline_from_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile) {
    // Load options that do not start with printable text are not a command line.
    const CHAR16 *options = (const CHAR16 *)loaded_image->LoadOptions;
    if (!options || loaded_image->LoadOptionsSize < sizeof(CHAR16) || options[0] < 0x20) return NULL;

    CHAR16 *cmdline = str16_dup_n(options, loaded_image->LoadOptionsSize / sizeof(CHAR16));
    parse_profile_from_cmdline(&cmdline, ret_profile);
    return cmdline;
}

EFI_STATUS process_arguments(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                             uint32_t *ret_profile) {
    stub_assert(loaded_image);
    stub_assert(ret_cmdline);
    stub_assert(ret_profile);

    *ret_cmdline = NULL;
    *ret_profile = 0;

    // Started from the shell, the shell's arguments are what the user typed;
    // the load options then hold the same text unsplit.
    EFI_SHELL_PARAMETERS_PROTOCOL *shell = NULL;
    if (BS->HandleProtocol(image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (void **)&shell) == EFI_SUCCESS && shell) {
        *ret_cmdline = cmdline_from_shell_arguments(shell, ret_profile);
        return EFI_SUCCESS;
    }

    *ret_cmdline = cmdline_from_load_options(loaded_image, ret_profile);
    return EFI_SUCCESS;
}

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[_UNIFIED_SECTION_MAX]) {
    stub_assert(loaded_image);
    stub_assert(sections);

    const PeSectionHeader *section_table;
    size_t n_section_table;
    uint64_t image_size;
    EFI_STATUS err = pe_section_table_from_base(loaded_image->ImageBase, &section_table, &n_section_table, &image_size);
    if (err != EFI_SUCCESS) return log_error_status(err, "Unable to locate PE section table: %m");

    uint64_t base = POINTER_TO_PHYSICAL_ADDRESS(loaded_image->ImageBase);
    err = pe_locate_profile_sections(section_table, n_section_table, PROFILE_BASE, base, image_size, sections);
    if (err != EFI_SUCCESS) return log_error_status(err, "Unable to locate embedded base PE sections: %m");

    if (profile != PROFILE_BASE) {
        err = pe_locate_profile_sections(section_table, n_section_table, profile, base, image_size, sections);
        // Profile 0 of an image without profiles is its base.
        if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
            return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
    }

    if (sections[UNIFIED_SECTION_ORVIX].memory_size == 0)
        return log_error_status(EFI_NOT_FOUND, "Image lacks .orvix section.");

    return EFI_SUCCESS;
}

EFI_STATUS run(EFI_HANDLE image) {
    SectionSpan sections[_UNIFIED_SECTION_MAX] = {};
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = NULL;
    CHAR16 *cmdline = NULL;
    uint32_t profile = 0;

    EFI_STATUS err = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&loaded_image);
    if (err != EFI_SUCCESS) return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
    stub_assert(loaded_image);

    err = process_arguments(image, loaded_image, &cmdline, &profile);
    if (err != EFI_SUCCESS) goto finish;

    err = find_sections(loaded_image, profile, sections);
    if (err != EFI_SUCCESS) goto finish;

    // The steps from the profile measurement to the kernel start follow here;
    // until they exist a found image cannot be booted.
    err = EFI_UNSUPPORTED;

finish:
    free_pool(cmdline);
    return err;
}

extern "C" EFI_STATUS EFIAPI stub_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;

    stack_guard_seed();

    EFI_STATUS err = run(image);
    pause_after_messages();
    return err;
}
