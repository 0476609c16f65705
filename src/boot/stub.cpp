// The stub's entry point and main flow.
#include "boot/stub.h"

#include "boot/addons.h"
#include "boot/cmdline.h"
#include "boot/confidential-guest.h"
#include "boot/cpio.h"
#include "boot/devicetree.h"
#include "boot/efi-string.h"
#include "boot/export-vars.h"
#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/kernel-start.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/measurement-state.h"
#include "boot/random-seed.h"
#include "boot/splash.h"
#include "boot/stack-guard.h"
#include "boot/string-pool.h"
#include "boot/util.h"
#include "boot/wipe.h"
#include "efi/guids.h"
#include "efi/protocol/shell-parameters.h"

// '@' and decimal digits whose value fits in 32 bits, accumulated without
// overflow. *ret_end is the first unit after the digits.
static bool parse_profile_number(const CHAR16 *s, const CHAR16 **ret_end, uint32_t *ret_profile) {
    // The outputs are written only on success, so a caller may ignore a false result and keep its
    // default.
    if (!s || s[0] != u'@') return false;

    const CHAR16 *p = s + 1;
    uint64_t value = 0;
    for (; *p >= u'0' && *p <= u'9'; p++)
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, (uint64_t)(*p - u'0'), &value))
            return false;

    // The first test refuses a bare "@". 4294967295 is the largest number accepted; 4294967296
    // still fits the 64-bit accumulator and is refused here.
    if (p == s + 1 || value > UINT32_MAX) return false;
    *ret_end = p;
    *ret_profile = (uint32_t)value;
    return true;
}

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
    const CHAR16 *end;
    uint32_t profile;
    // The digits must end the argument: "@2" selects profile 2, while "@2x" stays an ordinary
    // argument.
    if (!parse_profile_number(arg, &end, &profile) || *end != 0) return false;
    *ret_profile = profile;
    return true;
}

bool parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile) {
    stub_assert(cmdline);

    const CHAR16 *end;
    uint32_t profile;
    // "@1 quiet" gives profile 1 and the rest "quiet"; "@1quiet" is not a selector and leaves the
    // string untouched.
    if (!parse_profile_number(*cmdline, &end, &profile) || (*end != 0 && *end != u' ')) return false;
    if (*end == u' ') end++;

    // Copied before the free because end points into the old string. A lone "@3" leaves an empty
    // string, not NULL.
    CHAR16 *rest = str16_dup_n(end, SIZE_MAX);
    BS->FreePool(*cmdline);
    *cmdline = rest;
    *ret_profile = profile;
    return true;
}

static CHAR16 *cmdline_from_shell_arguments(EFI_SHELL_PARAMETERS_PROTOCOL *shell, uint32_t *ret_profile) {
    // Argv[0] is the program itself, so a count of 1 means the user gave no arguments.
    if (shell->Argc <= 1) return NULL;

    UINTN first = 1;
    if (parse_profile_from_argument(shell->Argv[1], ret_profile)) first = 2;
    // With "@N" as the sole argument the profile is set but there is still no command line.
    if (first >= shell->Argc) return NULL;

    CHAR16 *cmdline = str16_dup_n(shell->Argv[first], SIZE_MAX);
    // Rejoins the arguments with single blanks. Each round builds a new string and frees the one
    // before, so one allocation is left for the caller.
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
    // The size test makes sure one whole unit can be read. An empty string is refused too, since
    // its first unit is 0.
    if (!options || loaded_image->LoadOptionsSize < sizeof(CHAR16) || options[0] < 0x20) return NULL;

    // LoadOptionsSize counts bytes, so the quotient is the number of whole units: 11 bytes give 5.
    // It bounds the copy when the options carry no NUL.
    CHAR16 *cmdline = str16_dup_n(options, loaded_image->LoadOptionsSize / sizeof(CHAR16));
    // Looks for the selector in the raw text, before blanks are cleaned, so '@' must be the very
    // first unit. Finding none is normal, hence the ignored result.
    parse_profile_from_cmdline(&cmdline, ret_profile);
    cmdline_clean_whitespace(cmdline);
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
    // A shell start settles the matter even without arguments: the load options are then not
    // consulted and the command line stays NULL.
    if (handle_protocol(image, &shell) == EFI_SUCCESS && shell) {
        *ret_cmdline = cmdline_from_shell_arguments(shell, ret_profile);
        return EFI_SUCCESS;
    }

    *ret_cmdline = cmdline_from_load_options(loaded_image, ret_profile);
    return EFI_SUCCESS;
}

// Both lookups write to the same array, base first, so the order decides which section wins. The
// profile pass must stay second.
EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[UNIFIED_SECTION_COUNT]) {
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

    // A request for profile 3 fails when the image has no such profile, but a missing profile 0
    // keeps the base sections found above.
    if (profile != PROFILE_BASE) {
        err = pe_locate_profile_sections(section_table, n_section_table, profile, base, image_size, sections);
        // Profile 0 of an image without profiles is its base.
        if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
            return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
    }

    // Tested after both lookups, so the kernel may come from the base or from the profile.
    if (sections[UNIFIED_SECTION_ORVIX].memory_size == 0)
        return log_error_status(EFI_NOT_FOUND, "Image lacks .orvix section.");

    return EFI_SUCCESS;
}

// The entries point into the loaded image and are not copies, so they hold only while it stays
// loaded. A slot whose section is absent keeps what the caller put there.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                             iovec initrds[N_INITRD_SLOTS]) {
    stub_assert(loaded_image);
    stub_assert(sections);
    stub_assert(initrds);

    const SectionSpan *ucode = &sections[UNIFIED_SECTION_UCODE];
    if (ucode->memory_size > 0)
        initrds[INITRD_UCODE] = iovec{(uint8_t *)loaded_image->ImageBase + ucode->memory_offset, ucode->memory_size};
    const SectionSpan *base = &sections[UNIFIED_SECTION_INITRD];
    if (base->memory_size > 0)
        initrds[INITRD_BASE] = iovec{(uint8_t *)loaded_image->ImageBase + base->memory_offset, base->memory_size};
}

void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons, AddonBlob **initrd_addons,
                     size_t *n_initrd_addons, AddonBlob **ucode_addons, size_t *n_ucode_addons) {
    stub_assert(loaded_image);

    // Both calls receive the same output pointers, so the second adds to the lists of the first. A
    // failure in one directory does not stop the other from being tried.
    EFI_STATUS err = load_addons(image, loaded_image, ADDONS_GLOBAL_DIR, uname, cmdline_addons, dt_addons, n_dt_addons,
                                 initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
    if (err != EFI_SUCCESS) log_error_status(err, "Error loading global addons, ignoring: %m");

    // The image's own add-ons come after the global ones in every output.
    CHAR16 *extra_dir = image_extra_dir_path(loaded_image->FilePath);
    if (!extra_dir) return;
    err = load_addons(image, loaded_image, extra_dir, uname, cmdline_addons, dt_addons, n_dt_addons, initrd_addons,
                      n_initrd_addons, ucode_addons, n_ucode_addons);
    if (err != EFI_SUCCESS) log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
    free_pool(extra_dir);
}

// Each blob is measured first and appended only when that call succeeds, so a blob whose
// measurement failed is not passed on. With add-ons a, b, c the pieces are appended as c, b, a.
void measure_and_append_ucode_addons(const AddonBlob *ucode_addons, size_t n_ucode_addons, InitrdPieces *pieces,
                                     MeasurementState *parameters_state) {
    stub_assert(ucode_addons || n_ucode_addons == 0);

    // Microcode goes first, and the last add-on found comes first.
    for (size_t i = n_ucode_addons; i > 0; i--) {
        const AddonBlob *addon = &ucode_addons[i - 1];
        bool measured = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, POINTER_TO_PHYSICAL_ADDRESS(addon->data),
                                              addon->size, TAG_UCODE_ADDON, addon->name, &measured);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m", TPM2_PCR_KERNEL_CONFIG,
                             addon->name);
            // Ends the whole step: the blobs appended so far stay, the remaining ones are left
            // out.
            return;
        }
        // The call can succeed with measured still false; the blob is then used all the same, and
        // the flag goes into the state.
        measurement_state_fold(parameters_state, measured);
        initrd_pieces_append(pieces, addon->data, addon->size);
    }
}

// Works like the microcode step but in list order, so the first add-on found is appended first.
void measure_and_append_initrd_addons(const AddonBlob *initrd_addons, size_t n_initrd_addons, InitrdPieces *pieces,
                                      MeasurementState *parameters_state) {
    stub_assert(initrd_addons || n_initrd_addons == 0);

    for (size_t i = 0; i < n_initrd_addons; i++) {
        const AddonBlob *addon = &initrd_addons[i];
        bool measured = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, POINTER_TO_PHYSICAL_ADDRESS(addon->data),
                                              addon->size, TAG_INITRD_ADDON, addon->name, &measured);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m", TPM2_PCR_KERNEL_CONFIG,
                             addon->name);
            return;
        }
        measurement_state_fold(parameters_state, measured);
        initrd_pieces_append(pieces, addon->data, addon->size);
    }
}

void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtInstallState *state) {
    stub_assert(loaded_image);

    // The section lookup recorded a .dtbauto only when it fits this machine.
    const char *name = unified_sections[UNIFIED_SECTION_DTBAUTO];
    const SectionSpan *dtb = &sections[UNIFIED_SECTION_DTBAUTO];
    if (dtb->memory_size == 0) {
        name = unified_sections[UNIFIED_SECTION_DTB];
        dtb = &sections[UNIFIED_SECTION_DTB];
    }
    if (dtb->memory_size == 0) return;

    // The firmware's fix-up and the kernel read the blob as its header says.
    const uint8_t *blob = (const uint8_t *)loaded_image->ImageBase + dtb->memory_offset;
    if (!devicetree_check(blob, dtb->memory_size)) {
        log_error_status(EFI_LOAD_ERROR, "Embedded devicetree in %s section is malformed, ignoring.", name);
        return;
    }

    // Already measured into PCR 11 with the other sections.
    EFI_STATUS err = devicetree_install_from_memory(state, blob, dtb->memory_size);
    if (err != EFI_SUCCESS) log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(const AddonBlob *addons, size_t n_addons, DtInstallState *state,
                               MeasurementState *parameters_state) {
    stub_assert(addons || n_addons == 0);

    for (size_t i = 0; i < n_addons; i++) {
        const AddonBlob *addon = &addons[i];
        // An add-on on the ESP reaches here unsigned when Secure Boot is off.
        if (!devicetree_check(addon->data, addon->size)) {
            log_error_status(EFI_LOAD_ERROR, "Devicetree of addon '%ls' is malformed, ignoring.", addon->name);
            continue;
        }

        DtInstallState replaced = {};
        EFI_STATUS err = devicetree_install_from_memory(state, addon->data, addon->size, &replaced);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Error loading addon devicetree, ignoring: %m");
            continue;
        }

        // The blob as the add-on carries it, before the firmware's fix-ups.
        bool measured = false;
        err = tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, POINTER_TO_PHYSICAL_ADDRESS(addon->data), addon->size,
                                   TAG_DTB_ADDON, addon->name, &measured);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m", TPM2_PCR_KERNEL_CONFIG,
                             addon->name);
            // What PCR 12 does not cover must not reach the kernel: the table
            // this install replaced goes back and its copy is released.
            devicetree_put_back(state, &replaced);
            measurement_state_fold(parameters_state, false);
            return;
        }
        devicetree_free_copy(&replaced);
        measurement_state_fold(parameters_state, measured);
    }
}

// A non-zero profile number is measured as its decimal text with the NUL.
static MeasurementState measure_profile(uint32_t profile) {
    // The default profile adds no event, so its state says that nothing was measured yet.
    if (profile == 0) return MeasurementState::NOTHING_YET;

    // Profile 12 becomes "12" and its NUL: 3 units, so 6 bytes are measured. The same text serves
    // as the event's description.
    CHAR16 *text = xprintf16("%u", profile);
    bool measured = false;
    (void)tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, POINTER_TO_PHYSICAL_ADDRESS(text),
                               (str16_len(text) + 1) * sizeof(CHAR16), TAG_PROFILE, text, &measured);
    free_pool(text);
    return measurement_state_of(measured);
}

// An 8-bit NUL-terminated copy of a section, stopping at a NUL inside it.
static char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section) {
    if (section->memory_size == 0) return NULL;
    // The section size bounds the copy, as a section need not end in a NUL.
    return str8_dup_n((const char *)loaded_image->ImageBase + section->memory_offset, section->memory_size);
}

// Runs the boot in one fixed sequence and leaves through one clean-up block. The locals are
// declared up here, even those filled in late, because a goto may not jump past an initialisation
// in C++. The parameters state is passed through the steps that measure into PCR 12 and collects
// their results until the export.
EFI_STATUS run(EFI_HANDLE image) {
    // Everything the clean-up releases starts out cleared.
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
    iovec initrds[N_INITRD_SLOTS] = {};
    AddonBlob *dt_addons = NULL, *initrd_addons = NULL, *ucode_addons = NULL;
    size_t n_dt_addons = 0, n_initrd_addons = 0, n_ucode_addons = 0;
    DtInstallState dt_state = {};
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = NULL;
    CHAR16 *cmdline = NULL, *cmdline_addons = NULL;
    char *uname = NULL;
    uint32_t profile = 0;
    MeasurementStates states = {MeasurementState::NOTHING_YET, MeasurementState::NOTHING_YET,
                                MeasurementState::NOTHING_YET, MeasurementState::NOTHING_YET};
    InitrdPieces pieces = {};
    iovec combined_initrd = {}, kernel = {};
    Pages combined_pages = {};
    bool combined_holds_secrets = false;

    EFI_STATUS err = handle_protocol(image, &loaded_image);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
        goto cleanup;
    }
    stub_assert(loaded_image);

    // Comes before the section lookup, which needs the profile number.
    err = process_arguments(image, loaded_image, &cmdline, &profile);
    if (err != EFI_SUCCESS) goto cleanup;

    err = find_sections(loaded_image, profile, sections);
    if (err != EFI_SUCCESS) goto cleanup;

    // A PCR's final value depends on the order of its extends, so moving a measuring step changes
    // the value that policies are bound to, even when the same data is measured.
    states.parameters = measure_profile(profile);
    states.sections = measure_sections(loaded_image, sections);

    display_splash(loaded_image, sections);
    refresh_random_seed(loaded_image);
    uname = pe_section_to_str8(loaded_image, &sections[UNIFIED_SECTION_UNAME]);

    // The base command line is settled before any extra text is appended to it: first that of the
    // add-ons, then that from SMBIOS.
    settle_command_line(loaded_image, sections, &cmdline, &states.parameters);

    load_all_addons(image, loaded_image, uname, &cmdline_addons, &dt_addons, &n_dt_addons, &initrd_addons,
                    &n_initrd_addons, &ucode_addons, &n_ucode_addons);
    cmdline_append_extra(&cmdline, cmdline_addons, &states.parameters);
    // The host controls the SMBIOS tables of a confidential guest.
    if (!confidential_guest_detect()) cmdline_append_smbios_extra(&cmdline, &states.parameters);

    export_common_variables(loaded_image);
    export_stub_variables(loaded_image, profile);

    // Must precede the add-ons, because each install replaces the current table and the last one
    // is what the kernel finds.
    install_embedded_devicetree(loaded_image, sections, &dt_state);
    install_addon_devicetrees(dt_addons, n_dt_addons, &dt_state, &states.parameters);

    generate_sidecar_initrds(loaded_image, initrds, &states);
    generate_embedded_initrds(loaded_image, sections, initrds);
    lookup_embedded_initrds(loaded_image, sections, initrds);

    // The append order is the order of the final initrd: microcode add-ons, then the slots, which
    // begin with the embedded microcode and the base initrd, then the initrd add-ons. The kernel
    // looks for early microcode at the front, and files unpacked later replace earlier ones.
    measure_and_append_ucode_addons(ucode_addons, n_ucode_addons, &pieces, &states.parameters);
    initrd_pieces_append_slots(&pieces, initrds);
    measure_and_append_initrd_addons(initrd_addons, n_initrd_addons, &pieces, &states.parameters);

    // Placed after the last step that updates the states, so the variables describe the finished
    // measurements.
    export_pcr_variables(&states);

    // Noted before the combine, so the wipe below is decided however that call ends. A jump from
    // an earlier step leaves it false, and there is no combined copy then.
    combined_holds_secrets = initrds_hold_secrets(initrds);
    err = combine_initrds(&pieces, initrds, &combined_initrd, &combined_pages);
    if (err != EFI_SUCCESS) goto cleanup;

    kernel = iovec{(uint8_t *)loaded_image->ImageBase + sections[UNIFIED_SECTION_ORVIX].memory_offset,
                   sections[UNIFIED_SECTION_ORVIX].memory_size};
    // Getting past this call means the kernel did not start or came back. Its status is what run
    // returns; the console switch after it does not touch err.
    err = orvix_exec(image, cmdline, &kernel, &combined_initrd);

    (void)console_switch_mode(EfiConsoleControlScreenText);

// Reached after failures and after a returned kernel alike. Because everything started out
// cleared, steps that never ran leave NULL pointers and zero counts to release.
cleanup:
    // The combined copy holds the credential archives' bytes as well.
    if (combined_holds_secrets && combined_pages.n_pages > 0)
        explicit_wipe(PHYSICAL_ADDRESS_TO_POINTER(combined_pages.addr), combined_pages.n_pages * EFI_PAGE_SIZE);
    // Has to follow the wipe: it clears the address and page count the wipe uses, and freed pages
    // belong to the firmware again.
    free_pages(&combined_pages);
    named_addon_free_many(ucode_addons, n_ucode_addons);
    named_addon_free_many(initrd_addons, n_initrd_addons);
    named_addon_free_many(dt_addons, n_dt_addons);
    initrd_pieces_free(&pieces);
    free_pool(uname);
    initrds_free(initrds);
    free_pool(cmdline_addons);
    free_pool(cmdline);
    devicetree_restore(&dt_state);
    return err;
}

// The guard is replaced here, so this frame must not be checked against it.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry_point(EFI_HANDLE image,
                                                                                  EFI_SYSTEM_TABLE *system_table) {
    // These globals come first, since the seeding below already looks up the RNG protocol through
    // boot services.
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;

    stack_guard_seed();

    // Entered after the seeding, so a guard check in run sees the same value on entry and on
    // return.
    EFI_STATUS err = run(image);
    // Gives logged messages their pause before control returns to the firmware, which may clear
    // the screen.
    pause_after_messages();
    return err;
}
