// The unified image stub's random-seed refresh: process_random_seed over a
// root directory whose "\loader\random-seed" holds the input's bytes, with an
// old seed table, RNG bytes, LoaderSystemToken and Secure Boot as the input
// says, and firmware file calls that fail or come up short on request.
//
// Input: a flags byte (bit 0: an RNG protocol; bit 1: GetRNG fails, bit 2:
// it answers EFI_UNSUPPORTED; bit 3: Secure Boot; bit 4: an old seed table;
// bit 5: LoaderSystemToken; bit 6: no monotonic counter; bit 7: no time), a
// file flags byte (bit 0: no file; bit 1: write protected; bit 2: short
// read; bit 3: short write; bit 4: Flush fails; bit 5: SetPosition fails;
// bit 6: GetInfo fails; bit 7: the table is refused), the old table's size
// field and the token's length (u16 each), then the old table's bytes, the
// token's and the file's.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/random-seed.h"
#include "boot/util.h"
#include "bootproto/random-seed.h"
#include "efi/guids.h"
#include "efi/protocol/file.h"
#include "efi/protocol/rng.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

constexpr size_t HEADER = 6;

struct Fake {
    uint8_t flags, file_flags;
    std::vector<uint8_t> token;
    std::vector<uint8_t> file;
    uint64_t position;
    int opens, closes;
    random_seed_table *old_table;
    bool old_table_freed;
    random_seed_table *installed;
} fake;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
bool same_guid(const EFI_GUID *a, const EFI_GUID &b) { return memcmp(a, &b, sizeof(b)) == 0; }

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *, const EFI_GUID *, UINTN length, UINT8 *value) {
    if (fake.flags & 2) return EFI_DEVICE_ERROR;
    if (fake.flags & 4) return EFI_UNSUPPORTED;
    for (UINTN i = 0; i < length; i++) value[i] = (UINT8)(0xA0 + i);
    return EFI_SUCCESS;
}
EFI_RNG_PROTOCOL rng = {nullptr, get_rng};

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
    *interface = nullptr;
    if (!(fake.flags & 1) || !same_guid(guid, EFI_RNG_PROTOCOL_GUID)) return EFI_NOT_FOUND;
    *interface = &rng;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *, UINTN *size, void *data) {
    static const uint8_t on = 1;
    const void *value = nullptr;
    size_t n = 0;
    const CHAR16 token_name[] = u"LoaderSystemToken", secure_boot[] = u"SecureBoot";
    if (same_guid(vendor, LOADER_VARIABLE_GUID) && !memcmp(name, token_name, sizeof(token_name)) && (fake.flags & 32)) {
        value = fake.token.data();
        n = fake.token.size();
    } else if (same_guid(vendor, EFI_GLOBAL_VARIABLE_GUID) && !memcmp(name, secure_boot, sizeof(secure_boot)) &&
               (fake.flags & 8)) {
        value = &on;
        n = 1;
    } else
        return EFI_NOT_FOUND;
    if (*size < n) {
        *size = n;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (n) memcpy(data, value, n);
    *size = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count) {
    if (fake.flags & 64) return EFI_DEVICE_ERROR;
    *count = 42;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *) {
    if (fake.flags & 128) return EFI_DEVICE_ERROR;
    memset(time, 0, sizeof(*time));
    time->Year = 2027;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    if (!same_guid(guid, RANDOM_SEED_TABLE_GUID)) abort();
    if (fake.file_flags & 128) return EFI_OUT_OF_RESOURCES;
    fake.installed = (random_seed_table *)table;
    return EFI_SUCCESS;
}

decltype(EFI_BOOT_SERVICES::FreePool) shim_free_pool;
EFI_STATUS EFIAPI free_pool(void *buffer) {
    if (buffer && buffer == fake.old_table) {
        // Replaced: its seed wiped and its size cleared before it goes.
        if (fake.old_table->size != 0) abort();
        fake.old_table_freed = true;
    }
    return shim_free_pool(buffer);
}

EFI_STATUS EFIAPI file_close(EFI_FILE *) {
    fake.closes++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE *, UINTN *size, void *buffer) {
    uint64_t left = fake.position < fake.file.size() ? fake.file.size() - fake.position : 0;
    UINTN n = *size < left ? *size : (UINTN)left;
    if ((fake.file_flags & 4) && n) n--;
    if (n) memcpy(buffer, fake.file.data() + fake.position, n);
    fake.position += n;
    *size = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_write(EFI_FILE *, UINTN *size, const void *buffer) {
    UINTN n = *size;
    if ((fake.file_flags & 8) && n) n--;
    if (fake.position + n > fake.file.size()) fake.file.resize(fake.position + n);
    if (n) memcpy(fake.file.data() + fake.position, buffer, n);
    fake.position += n;
    *size = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE *, UINT64 position) {
    if (fake.file_flags & 32) return EFI_DEVICE_ERROR;
    fake.position = position;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE *, const EFI_GUID *type, UINTN *size, void *buffer) {
    if (!same_guid(type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    if (fake.file_flags & 64) return EFI_DEVICE_ERROR;
    const CHAR16 name[] = u"random-seed";
    UINTN needed = sizeof(EFI_FILE_INFO) + sizeof(name);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)buffer;
    memset(info, 0, needed);
    info->Size = needed;
    info->FileSize = fake.file.size();
    info->PhysicalSize = info->FileSize;
    memcpy(info->FileName, name, sizeof(name));
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_flush(EFI_FILE *) { return (fake.file_flags & 16) ? EFI_DEVICE_ERROR : EFI_SUCCESS; }

EFI_FILE seed_file = {0x00010000,    nullptr, file_close, nullptr, file_read, file_write, nullptr, file_set_position,
                      file_get_info, nullptr, file_flush, nullptr, nullptr,   nullptr,    nullptr};

EFI_STATUS EFIAPI root_open(EFI_FILE *, EFI_FILE **file, const CHAR16 *name, UINT64 mode, UINT64) {
    const CHAR16 wanted[] = u"\\loader\\random-seed";
    if (memcmp(name, wanted, sizeof(wanted)) != 0 || mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) abort();
    if (fake.file_flags & 1) return EFI_NOT_FOUND;
    if (fake.file_flags & 2) return EFI_WRITE_PROTECTED;
    fake.opens++;
    fake.position = 0;
    *file = &seed_file;
    return EFI_SUCCESS;
}

EFI_FILE root = {0x00010000, root_open};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER || size > HEADER + 0x30000) return -1;
    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    ST = st;
    BS = st->BootServices;
    RT = st->RuntimeServices;
    if (!shim_free_pool) shim_free_pool = BS->FreePool;
    BS->FreePool = free_pool;
    BS->LocateProtocol = locate_protocol;
    BS->GetNextMonotonicCount = get_next_monotonic_count;
    BS->InstallConfigurationTable = install_configuration_table;
    RT->GetVariable = get_variable;
    RT->GetTime = get_time;

    fake = {};
    fake.flags = data[0];
    fake.file_flags = data[1];
    uint16_t table_size = le16(data + 2), token_size = le16(data + 4);
    const uint8_t *p = data + HEADER, *end = data + size;

    // The old table as an earlier stage left it: its size field, then that
    // many bytes (those the input lacks are zeros).
    EFI_CONFIGURATION_TABLE tables[1];
    size_t n_tables = 0;
    std::vector<uint8_t> old_seed;
    if (fake.flags & 16) {
        size_t have = (size_t)(end - p) < table_size ? (size_t)(end - p) : table_size;
        BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + table_size, (void **)&fake.old_table);
        fake.old_table->size = table_size;
        memset(fake.old_table->seed, 0, table_size);
        if (have) memcpy(fake.old_table->seed, p, have);
        p += have;
        tables[n_tables++] = {RANDOM_SEED_TABLE_GUID, fake.old_table};
    }
    fuzz::set_configuration_tables(tables, n_tables);
    size_t have = (size_t)(end - p) < token_size ? (size_t)(end - p) : token_size;
    fake.token.assign(p, p + have);
    p += have;
    fake.file.assign(p, end);
    std::vector<uint8_t> original = fake.file;

    bool real_seed = (fake.old_table && table_size >= RANDOM_SEED_SIZE && table_size <= RANDOM_SEED_TABLE_MAX_SIZE) ||
                     ((fake.flags & 1) && !(fake.flags & 6));
    process_random_seed(&root);

    if (fake.closes != fake.opens) abort();
    // Without a real seed under Secure Boot nothing is touched.
    if (!real_seed && (fake.flags & 8) && (fake.opens || fake.installed)) abort();
    if (fake.installed) {
        // A complete run: the file keeps its length, holds the new seed and
        // zeros after it; the table's seed is another one.
        if (fake.file.size() != original.size() || fake.file.size() < RANDOM_SEED_FILE_MIN_SIZE) abort();
        for (size_t i = RANDOM_SEED_SIZE; i < fake.file.size(); i++)
            if (fake.file[i]) abort();
        if (fake.installed->size != RANDOM_SEED_SIZE) abort();
        if (!memcmp(fake.installed->seed, fake.file.data(), RANDOM_SEED_SIZE)) abort();
        if (fake.old_table && table_size <= RANDOM_SEED_TABLE_MAX_SIZE && !fake.old_table_freed) abort();
        shim_free_pool(fake.installed);
    } else if (fake.old_table_freed)
        abort();
    if (fake.old_table && !fake.old_table_freed) shim_free_pool(fake.old_table);
    fuzz::set_configuration_tables(nullptr, 0);
    return 0;
}
