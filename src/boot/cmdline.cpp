/*
 * Chooses the base command line and extends it with extra pieces, each cleaned first.
 * settle_command_line either replaces the loader's line with the embedded one, which is not
 * measured here, or keeps it and measures it. The append functions then add to that result, so
 * they belong after it. *cmdline is an owned pool string throughout, replaced and freed as it
 * changes, and may be NULL.
 */
#include "boot/cmdline.h"

#include "boot/confidential-guest.h"
#include "boot/efi-string.h"
#include "boot/measure.h"
#include "boot/measurement-state.h"
#include "boot/secure-boot.h"
#include "boot/smbios.h"
#include "boot/string-pool.h"
#include "boot/util.h"

static bool is_blank(CHAR16 c) { return c <= 0x20 || c == 0x7F; }

void cmdline_clean_whitespace(CHAR16 *cmdline) {
    if (!cmdline) return;

    // `out` never passes `in`, so the rewrite works in place. `end` marks the position after the
    // last non-blank unit: two blanks, "a", a tab, "b" and a newline become "a b" with `end` at 3.
    size_t in = 0, out = 0, end = 0;
    while (cmdline[in] && is_blank(cmdline[in])) in++;
    for (; cmdline[in]; in++) {
        bool blank = is_blank(cmdline[in]);
        cmdline[out++] = blank ? u' ' : cmdline[in];
        if (!blank) end = out;
    }
    cmdline[end] = 0;
}

static bool is_empty(const CHAR16 *s) { return !s || s[0] == 0; }

static CHAR16 *embedded_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan *section) {
    CHAR16 *line = utf8_to_utf16_dup_n((const char *)loaded_image->ImageBase + section->memory_offset,
                                       section->memory_size);
    cmdline_clean_whitespace(line);
    return line;
}

static void measure_line(const CHAR16 *line, MeasurementState *parameters_state) {
    bool measured = false;
    (void)tpm_log_load_options(line, &measured);
    measurement_state_fold(parameters_state, measured);
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[], CHAR16 **cmdline,
                         MeasurementState *parameters_state) {
    const SectionSpan *embedded = &sections[UNIFIED_SECTION_CMDLINE];
    bool have_embedded = embedded->memory_size > 0;

    // An empty line from the loader falls back to the embedded one whatever the Secure Boot state.
    if (is_empty(*cmdline)) {
        free_pool(*cmdline);
        *cmdline = have_embedded ? embedded_cmdline(loaded_image, embedded) : NULL;
        return;
    }

    if (secure_boot_variable_set()) {
        // Under Secure Boot only the signed image speaks for the command
        // line; a confidential guest without one takes none from its host.
        if (have_embedded || confidential_guest_detect()) {
            free_pool(*cmdline);
            *cmdline = have_embedded ? embedded_cmdline(loaded_image, embedded) : NULL;
            return;
        }
    }

    measure_line(*cmdline, parameters_state);
}

// Takes ownership of `copy`.
static void append_extra_owned(CHAR16 **cmdline, CHAR16 *copy, MeasurementState *parameters_state) {
    // Cleaning comes before measuring, so the measured text is exactly the text that gets
    // appended.
    cmdline_clean_whitespace(copy);
    if (is_empty(copy)) {
        free_pool(copy);
        return;
    }

    // Only the new piece is measured, not the joined line.
    measure_line(copy, parameters_state);

    if (is_empty(*cmdline)) {
        free_pool(*cmdline);
        *cmdline = copy;
        return;
    }

    CHAR16 *joined = xprintf16("%ls %ls", *cmdline, copy);
    free_pool(*cmdline);
    free_pool(copy);
    *cmdline = joined;
}

void cmdline_append_extra(CHAR16 **cmdline, const CHAR16 *extra, MeasurementState *parameters_state) {
    if (is_empty(extra)) return;
    append_extra_owned(cmdline, str16_dup_n(extra, SIZE_MAX), parameters_state);
}

void cmdline_append_smbios_extra(CHAR16 **cmdline, MeasurementState *parameters_state) {
    const char *value = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
    if (!value) return;

    CHAR16 *copy = utf8_to_utf16_dup_n(value, str8_len(value));
    if (!copy) return;
    append_extra_owned(cmdline, copy, parameters_state);
}
