#include "boot/smbios.h"

#include "boot/log.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "fundamental/string-util.h"

// Entry-point fields read here: anchor, length byte, table size and address.
#define SMBIOS3_ANCHOR_LENGTH 5
#define SMBIOS3_LENGTH_OFFSET 0x06
#define SMBIOS3_TABLE_MAX_SIZE_OFFSET 0x0C
#define SMBIOS3_TABLE_ADDRESS_OFFSET 0x10
#define SMBIOS3_ENTRY_POINT_SIZE 0x18

#define SMBIOS_ANCHOR_LENGTH 4
#define SMBIOS_LENGTH_OFFSET 0x05
#define SMBIOS_TABLE_LENGTH_OFFSET 0x16
#define SMBIOS_TABLE_ADDRESS_OFFSET 0x18
#define SMBIOS_ENTRY_POINT_MAX_SIZE 0x1F
// An entry point must at least hold the table address it is read for.
#define SMBIOS_ENTRY_POINT_MIN_SIZE (SMBIOS_TABLE_ADDRESS_OFFSET + 4)

static const void *find_configuration_table(const EFI_GUID &guid) {
    for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
        if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, guid)) return ST->ConfigurationTable[i].VendorTable;
    return NULL;
}

static uint64_t read_le(const uint8_t *p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

static bool anchor_is(const uint8_t *p, const char *anchor, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != (uint8_t)anchor[i]) return false;
    return true;
}

// The structure table: its start and size, or false.
static bool find_structure_table(const uint8_t **ret_table, size_t *ret_size) {
    uint64_t address = 0, size = 0;
    bool found = false;

    // Entry points whose length byte is too small for the fields read here
    // are ignored like malformed ones; for SMBIOS 3, whose entry point may be
    // no longer than its published size either, that leaves exactly that size.
    const uint8_t *ep3 = (const uint8_t *)find_configuration_table(EFI_SMBIOS3_TABLE_GUID);
    if (ep3 && anchor_is(ep3, "_SM3_", SMBIOS3_ANCHOR_LENGTH) &&
        ep3[SMBIOS3_LENGTH_OFFSET] == SMBIOS3_ENTRY_POINT_SIZE) {
        address = read_le(ep3 + SMBIOS3_TABLE_ADDRESS_OFFSET, 8);
        size = read_le(ep3 + SMBIOS3_TABLE_MAX_SIZE_OFFSET, 4);
        found = true;
    }

    if (!found) {
        const uint8_t *ep = (const uint8_t *)find_configuration_table(EFI_SMBIOS_TABLE_GUID);
        if (ep && anchor_is(ep, "_SM_", SMBIOS_ANCHOR_LENGTH) &&
            ep[SMBIOS_LENGTH_OFFSET] <= SMBIOS_ENTRY_POINT_MAX_SIZE &&
            ep[SMBIOS_LENGTH_OFFSET] >= SMBIOS_ENTRY_POINT_MIN_SIZE) {
            address = read_le(ep + SMBIOS_TABLE_ADDRESS_OFFSET, 4);
            size = read_le(ep + SMBIOS_TABLE_LENGTH_OFFSET, 2);
            found = true;
        }
    }

    if (!found || address == 0) return false;
    *ret_table = (const uint8_t *)(uintptr_t)address;
    *ret_size = (size_t)size;
    return true;
}

// Skips one string set starting at p with `left` bytes to the table's end;
// returns the bytes it covers, or 0 when it runs past the end.
static size_t string_set_length(const uint8_t *p, size_t left) {
    if (left >= 2 && p[0] == 0 && p[1] == 0) return 2;

    size_t i = 0;
    bool first = true;
    for (;;) {
        // One string, up to and including its NUL.
        size_t start = i;
        while (i < left && p[i] != 0) i++;
        if (i >= left) return 0;
        i++;
        if (i - start == 1 && !first) return i;  // the empty string that ends the set
        first = false;
    }
}

const SmbiosHeader *smbios_table_find_type(uint8_t type, size_t min_length, size_t *ret_left) {
    const uint8_t *p = NULL;
    size_t left = 0;

    if (find_structure_table(&p, &left)) {
        while (left >= sizeof(SmbiosHeader)) {
            const SmbiosHeader *header = (const SmbiosHeader *)p;
            if (header->type == SMBIOS_TYPE_END) break;
            if (header->length > left) break;

            if (header->type == type) {
                if (header->length < min_length) break;
                if (ret_left) *ret_left = left;
                return header;
            }

            p += header->length;
            left -= header->length;
            size_t strings = string_set_length(p, left);
            if (strings == 0) break;
            p += strings;
            left -= strings;
        }
    }

    if (ret_left) *ret_left = 0;
    return NULL;
}

const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left) {
    stub_assert(left >= header->length);

    const char *s = (const char *)header + header->length;
    left -= header->length;
    if (nr == 0 || left == 0) return NULL;

    for (size_t count = 1;; count++) {
        size_t len = 0;
        while (len < left && s[len] != 0) len++;
        if (len >= left) return NULL;
        if (len == 0) return NULL;
        if (count == nr) return s;
        s += len + 1;
        left -= len + 1;
    }
}

const char *smbios_find_oem_string(const char *key) {
    size_t left = 0;
    const SmbiosTableType11 *type11 = (const SmbiosTableType11 *)smbios_table_find_type(
        SMBIOS_TYPE_OEM_STRINGS, sizeof(SmbiosTableType11), &left);
    if (!type11) return NULL;

    stub_assert(left >= type11->header.length);

    const char *s = (const char *)type11 + sizeof(SmbiosTableType11);
    size_t scan = left - type11->header.length;
    size_t key_length = 0;
    while (key[key_length]) key_length++;

    while (scan > 0) {
        size_t len = 0;
        while (len < scan && s[len] != 0) len++;
        if (len >= scan) return NULL;
        if (len == 0) return NULL;

        if (len > key_length && str8_compare_n(s, key, key_length) == 0 && s[key_length] == '=')
            return s + key_length + 1;

        s += len + 1;
        scan -= len + 1;
    }
    return NULL;
}
