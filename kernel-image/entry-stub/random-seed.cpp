#include "random-seed.h"

#include "boot-services.h"
#include "config-table.h"
#include "core/mem.h"
#include "efi-log.h"
#include "efi/guids.h"
#include "efi/protocol/rng.h"
#include "firmware-layout.h"
#include "firmware-variables.h"

// The table: u32 size, then the seed bytes.
constexpr uint64_t RANDOM_SEED_HEADER = 4;
constexpr uint32_t FRESH_SEED_BYTES = 32;
// A loader's seed up to this size is carried over into the new table.
constexpr uint32_t OLD_SEED_LIMIT = 512;

static EFI_STATUS get_rng(void *rng, const EFI_GUID *algorithm, uint64_t size, void *buffer) {
    return firmware_call_member(rng, RNG_GET_RNG, RNG32_GET_RNG, fw_ptr(rng), fw_ptr(algorithm), fw_word(size),
                                fw_ptr(buffer));
}

EFI_STATUS rng_fill(uint64_t size, void *buffer) {
    void *rng = nullptr;
    EFI_STATUS status = fw_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    if (status != EFI_SUCCESS) return status;
    return get_rng(rng, nullptr, size, buffer);
}

static void warn_seed_unchanged(bool old_table_exists) {
    if (old_table_exists) stub_warning("Retaining bootloader-supplied seed only");
}

// Wipes and frees a new table that is not going to be installed.
static void discard_new_table(uint8_t *table, uint64_t size) {
    secure_zero(table, size);
    fw_free_pool(table);
}

EFI_STATUS merge_random_seed(void) {
    void *rng = nullptr;
    bool have_rng = fw_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng) == EFI_SUCCESS;
    uint64_t variable_size = 0;
    EFI_STATUS status = read_firmware_variable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &variable_size,
                                               nullptr);
    if (status == EFI_NOT_FOUND) variable_size = 0;
    if (!have_rng && variable_size == 0) return EFI_NOT_FOUND;

    uint8_t *old_table = (uint8_t *)lookup_config_table(&RANDOM_SEED_TABLE_GUID);
    uint32_t old_size = 0;
    bool old_counted = false;
    if (old_table) {
        kernel_memcpy(&old_size, old_table, sizeof(old_size));
        old_counted = old_size <= OLD_SEED_LIMIT;
        if (!old_counted) old_size = 0;
    }

    // The size field is 32 bits and so is 32-bit firmware's pool size: a
    // variable whose size could not be carried in the table is left unread.
    uint64_t fresh_room = have_rng ? FRESH_SEED_BYTES : 0;
    if (variable_size > 0xffffffffull - RANDOM_SEED_HEADER - fresh_room - old_size) variable_size = 0;
    if (!have_rng && variable_size == 0) return EFI_NOT_FOUND;
    uint64_t table_size = RANDOM_SEED_HEADER + fresh_room + variable_size + old_size;

    uint8_t *table = nullptr;
    if (fw_allocate_pool(EfiACPIReclaimMemory, table_size, (void **)&table) != EFI_SUCCESS) {
        stub_warning("Failed to allocate memory for RNG seed.\n");
        warn_seed_unchanged(old_table);
        return EFI_OUT_OF_RESOURCES;
    }

    uint8_t *seed = table + RANDOM_SEED_HEADER;
    uint64_t fill = 0;
    if (have_rng) {
        status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW_GUID, FRESH_SEED_BYTES, seed);
        if (status == EFI_UNSUPPORTED) status = get_rng(rng, nullptr, FRESH_SEED_BYTES, seed);
        if (status == EFI_SUCCESS) fill = FRESH_SEED_BYTES;
    }
    if (variable_size) {
        // Exactly the room that was allocated for it, whatever the firmware
        // reports now.
        uint64_t size = variable_size;
        status = read_firmware_variable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &size, seed + fill);
        // A seed that stays in the variable store would be handed out again
        // on the next boot: it counts only once it is deleted.
        if (status == EFI_SUCCESS)
            status = write_firmware_variable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS && size <= variable_size)
            fill += size;
        else
            secure_zero(seed + fill, variable_size);
    }
    if (fill == 0) {
        discard_new_table(table, table_size);
        stub_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_seed_unchanged(old_table);
        return EFI_NOT_FOUND;
    }

    if (old_size) kernel_memcpy(seed + fill, old_table + RANDOM_SEED_HEADER, old_size);
    uint32_t seed_size = (uint32_t)(fill + old_size);
    kernel_memcpy(table, &seed_size, sizeof(seed_size));

    status = fw_install_configuration_table(&RANDOM_SEED_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        discard_new_table(table, table_size);
        stub_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_seed_unchanged(old_table);
        return status;
    }
    // The old table is no longer installed; a seed too large to carry over is
    // left where it is.
    if (old_counted) {
        secure_zero(old_table + RANDOM_SEED_HEADER, old_size);
        fw_free_pool(old_table);
    }
    return EFI_SUCCESS;
}
