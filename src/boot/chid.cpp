#include "boot/chid.h"

#include "boot/devicetree.h"
#include "boot/log.h"
#include "boot/smbios.h"
#include "boot/string-pool.h"
#include "boot/util.h"
#include "fundamental/memory.h"
#include "fundamental/sha1.h"

namespace {

// Fields hashed by each CHID type, one bit per ChidSmbiosField.
constexpr uint8_t CHID_FIELD_MASKS[CHID_TYPES] = {
    0, 0, 0, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0,
};

// From the most to the least specific; type 13 and the zero types are never
// matched.
constexpr uint8_t CHID_MATCH_ORDER[] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

// 70ffd812-4c7f-4c7d-0000-000000000000 in network byte order.
constexpr uint8_t CHID_NAMESPACE[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};

// A structure that was not found leaves its fields NULL. `filled` is kept apart from them because
// all-NULL fields are a valid result that must not start another search.
struct SmbiosFieldCache {
    const char *fields[CHID_SMBIOS_FIELDS];
    bool filled;
};
SmbiosFieldCache smbios_cache;

const char *structure_string(const SmbiosHeader *header, size_t left, size_t offset) {
    return smbios_get_string(header, ((const uint8_t *)header)[offset], left);
}

void fill_smbios_cache(void) {
    if (smbios_cache.filled) return;

    size_t left;
    // 0x1B is one more than 0x1A, the last offset read from this structure. `left` is reused by
    // the baseboard lookup, so the system strings have to be resolved first.
    const SmbiosHeader *system = smbios_table_find_type(1, 0x1B, &left);
    if (system) {
        smbios_cache.fields[CHID_SMBIOS_MANUFACTURER] = structure_string(system, left, 0x04);
        smbios_cache.fields[CHID_SMBIOS_PRODUCT_NAME] = structure_string(system, left, 0x05);
        smbios_cache.fields[CHID_SMBIOS_SKU_NUMBER] = structure_string(system, left, 0x19);
        smbios_cache.fields[CHID_SMBIOS_FAMILY] = structure_string(system, left, 0x1A);
    }
    const SmbiosHeader *baseboard = smbios_table_find_type(2, 8, &left);
    if (baseboard) {
        smbios_cache.fields[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = structure_string(baseboard, left, 0x04);
        smbios_cache.fields[CHID_SMBIOS_BASEBOARD_PRODUCT] = structure_string(baseboard, left, 0x05);
    }
    smbios_cache.filled = true;
}

// Version-5 name-based UUID from the first 16 digest bytes, in the UEFI
// byte order (the first three fields little-endian).
EFI_GUID guid_from_digest(const uint8_t d[SHA1_DIGEST_SIZE]) {
    // Bytes 70 ff d8 12 of the digest are stored as 12 d8 ff 70. Two bytes also carry fixed bits:
    // a d[6] of 0xAB becomes 0x5B (version 5), and a d[8] of 0xFF becomes 0xBF (variant).
    uint8_t b[16] = {
        d[3],
        d[2],
        d[1],
        d[0],
        d[5],
        d[4],
        d[7],
        (uint8_t)((d[6] & 0x0F) | 0x50),
        (uint8_t)((d[8] & 0x3F) | 0x80),
        d[9],
        d[10],
        d[11],
        d[12],
        d[13],
        d[14],
        d[15],
    };
    EFI_GUID guid;
    memcpy(&guid, b, sizeof(guid));
    return guid;
}

// Feeds each unit low byte first, so "&" is hashed as 26 00. The terminator is not hashed.
void hash_units(const CHAR16 *s, sha1_ctx *ctx) {
    for (; *s; s++) {
        uint8_t unit[2] = {(uint8_t)*s, (uint8_t)(*s >> 8)};
        sha1_process_bytes(unit, sizeof(unit), ctx);
    }
}

// An entry's compatible string must end inside the table.
bool compatible_fits(const HwidDevice *device, const uint8_t *table, size_t length) {
    uint32_t offset = device->compatible_offset;
    if (offset == 0) return true;
    if (offset >= length) return false;
    for (size_t i = offset; i < length; i++)
        if (table[i] == 0) return true;
    return false;
}

}  // namespace

void chid_forget_smbios(void) { smbios_cache = {}; }

CHAR16 *chid_smbios_string_to16(const char *s) {
    if (s) {
        while (*s == ' ') s++;
        while (*s == '0') s++;
        size_t len = str8_len(s);
        while (len > 0 && s[len - 1] == ' ') len--;
        if (len > 0) return utf8_to_utf16_dup_n(s, len);
    }
    // The result is a real empty string rather than NULL because hash_units dereferences every
    // field that a mask selects.
    CHAR16 *empty = (CHAR16 *)xmalloc(sizeof(CHAR16));
    empty[0] = 0;
    return empty;
}

void chid_compute(const CHAR16 *const fields[CHID_SMBIOS_FIELDS], EFI_GUID ret_chids[CHID_TYPES]) {
    stub_assert(fields);
    stub_assert(ret_chids);

    for (size_t type = 0; type < CHID_TYPES; type++) {
        ret_chids[type] = {};
        if (CHID_FIELD_MASKS[type] == 0) continue;

        sha1_ctx ctx;
        sha1_init_ctx(&ctx);
        sha1_process_bytes(CHID_NAMESPACE, sizeof(CHID_NAMESPACE), &ctx);
        for (size_t field = 0; field < CHID_SMBIOS_FIELDS; field++) {
            if (!(CHID_FIELD_MASKS[type] & (1u << field))) continue;
            // Each nonzero mask includes field 0, so a separator before every later field falls
            // only between fields. Type 9 (mask 0x05) hashes manufacturer, "&", product. An empty
            // field still leaves its separator.
            if (field != 0) hash_units(u"&", &ctx);
            hash_units(fields[field], &ctx);
        }
        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_finish_ctx(&ctx, digest);
        memset(&ctx, 0, sizeof(ctx));
        ret_chids[type] = guid_from_digest(digest);
    }
}

EFI_STATUS chid_select(const void *hwids, size_t hwids_length, const EFI_GUID chids[CHID_TYPES],
                       const HwidDevice **ret_device) {
    stub_assert(hwids);
    stub_assert(chids);
    stub_assert(ret_device);

    // An entry counts only when the table goes on after it.
    const uint8_t *table = (const uint8_t *)hwids;
    size_t n_entries = 0;
    while ((n_entries + 1) * sizeof(HwidDevice) < hwids_length) {
        const HwidDevice *device = (const HwidDevice *)(table + n_entries * sizeof(HwidDevice));
        if (device->descriptor == 0) break;
        if (device->descriptor != HWID_DEVICE_DESCRIPTOR_DEVICETREE) return EFI_UNSUPPORTED;
        n_entries++;
    }
    if (n_entries == 0) return EFI_NOT_FOUND;

    for (uint8_t type : CHID_MATCH_ORDER)
        for (size_t i = 0; i < n_entries; i++) {
            const HwidDevice *device = (const HwidDevice *)(table + i * sizeof(HwidDevice));
            if (memcmp(&device->chid, &chids[type], sizeof(EFI_GUID)) != 0) continue;
            // The most specific match decides; one whose string would be read
            // outside the table must not hand the choice to a less specific
            // entry, so it ends the choice.
            if (!compatible_fits(device, table, hwids_length)) return EFI_INVALID_PARAMETER;
            *ret_device = device;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

EFI_STATUS chid_match(const void *hwids, size_t hwids_length, const HwidDevice **ret_device) {
    stub_assert(hwids);
    stub_assert(ret_device);

    fill_smbios_cache();
    CHAR16 *fields[CHID_SMBIOS_FIELDS];
    for (size_t i = 0; i < CHID_SMBIOS_FIELDS; i++) fields[i] = chid_smbios_string_to16(smbios_cache.fields[i]);

    EFI_GUID chids[CHID_TYPES];
    chid_compute(fields, chids);
    for (CHAR16 *field : fields) free_pool(field);

    return chid_select(hwids, hwids_length, chids, ret_device);
}

bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, const HwidDevice *device, size_t section_nr) {
    stub_assert(dtb);

    // A devicetree from the firmware names the machine itself.
    const void *firmware_dtb = devicetree_table_in_force();
    const char *firmware_compatible = firmware_dtb ? devicetree_get_compatible(firmware_dtb) : NULL;
    // The firmware's string decides alone: a mismatch returns false without trying the hardware-ID
    // entry.
    if (firmware_compatible) return devicetree_match_by_compatible(dtb, dtb_size, firmware_compatible) == EFI_SUCCESS;

    if (!hwids || !device) return false;
    if (device->descriptor != HWID_DEVICE_DESCRIPTOR_DEVICETREE || device->compatible_offset == 0) return false;

    // The offset counts from the start of .hwids, not from the entry. The string is read up to its
    // NUL, which relies on chid_select having checked that it ends inside the table.
    EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, (const char *)hwids + device->compatible_offset);
    if (err == EFI_INVALID_PARAMETER) log_error_status(err, "Found bad DT blob in PE section %zu", section_nr);
    return err == EFI_SUCCESS;
}
