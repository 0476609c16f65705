/*
 * Searches the command line for certain words and the system table for a revision and vendor
 * match, keeping no state between calls.
 */
#include "kaslr-policy.h"

#include <stdint.h>

#include "core/string-helpers.h"
#include "firmware-layout.h"
#include "fundamental/string-util.h"

static const char kaslr_off_words[3][14] = {"mem=", "memmap=", "hugepages="};
static const char16_t american_megatrends_vendor[] = u"American Megatrends";
static_assert(sizeof(american_megatrends_vendor) == 40);

constexpr uint32_t AMI_LAST_AFFECTED_REVISION = 0x20000;

static const char *first_occurrence(const char *text, const char *word) {
    size_t length = str8_len(word);
    for (; *text; text++)
        if (str8_compare_n(text, word, length) == 0) return text;
    return nullptr;
}

const char *find_kaslr_off_word(const char *line) {
    if (!line) return nullptr;
    for (const char *word : kaslr_off_words) {
        const char *found = first_occurrence(line, word);
        // Testing for the line start first keeps found[-1] inside the string. Only the first hit
        // counts: in "xmem=1 mem=2" the x rules out "mem=".
        if (found && (found == line || char_is_latin1_space((uint8_t)found[-1]))) return word;
    }
    return nullptr;
}

bool firmware_is_old_ami(void) {
    const EFI_TABLE_HEADER *header = (const EFI_TABLE_HEADER *)system_table;
    // The major version sits in the upper 16 bits, so 2.0 is 0x20000 and goes on to the vendor
    // check, while 2.10, 0x2000a, does not.
    if (header->Revision > AMI_LAST_AFFECTED_REVISION) return false;
    // The pointer directly follows the 24-byte table header, so both firmware widths share one
    // offset.
    const char16_t *vendor = (const char16_t *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_FIRMWARE_VENDOR,
                                                                             SYSTEM_TABLE_FIRMWARE_VENDOR);
    if (!vendor) return false;
    // Unit by unit up to the first difference, the NUL included: the same
    // answer as comparing all 40 bytes, without reading past a shorter text.
    for (size_t i = 0;; i++) {
        if (vendor[i] != american_megatrends_vendor[i]) return false;
        if (vendor[i] == 0) return true;
    }
}
