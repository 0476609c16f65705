// The random-seed refresh: one SHA-256 over everything the boot can gather,
// from which a new seed for the file on the ESP and a different one for the
// kernel's configuration table are derived.
#include "boot/random-seed.h"

#include "boot/efivars.h"
#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/part-discovery.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "boot/wipe.h"
#include "bootproto/random-seed.h"
#include "efi/guids.h"
#include "efi/protocol/rng.h"
#include "fundamental/sha256.h"

// The label fed first, without a length, so that these hashes can never be
// mistaken for any other use of the same inputs.
static const char HASH_LABEL[] = "vostrel-boot random seed label v1";
static_assert(sizeof(HASH_LABEL) - 1 == 33);

// LoaderFeatures bit by which a boot loader that started the stub says it
// refreshes the seed itself.
#define LOADER_FEATURE_RANDOM_SEED (UINT64_C(1) << 6)

// One hash input: its length as a little-endian u64, then its bytes; an
// absent item is the length 0 alone.
static void hash_record(sha256_ctx *hash, const void *data, uint64_t size) {
    uint8_t length[8];
    for (int i = 0; i < 8; i++) length[i] = (uint8_t)(size >> (8 * i));
    sha256_process_bytes(length, sizeof(length), hash);
    if (size > 0) sha256_process_bytes(data, (size_t)size, hash);
}

// The seed table an earlier stage installed, when its size can be trusted.
static random_seed_table *find_previous_table(void) {
    for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE *t = &ST->ConfigurationTable[i];
        if (__builtin_memcmp(&t->VendorGuid, &RANDOM_SEED_TABLE_GUID, sizeof(EFI_GUID)) != 0) continue;
        // A size field beyond what any stage installs would have the hash
        // read, and the wipe write, far past the table.
        random_seed_table *table = (random_seed_table *)t->VendorTable;
        if (!table || table->size > RANDOM_SEED_TABLE_MAX_SIZE) return NULL;
        return table;
    }
    return NULL;
}

// Up to RANDOM_SEED_SIZE bytes of the firmware's RNG; false without them.
static bool acquire_rng(uint8_t out[RANDOM_SEED_SIZE]) {
    EFI_RNG_PROTOCOL *rng = NULL;
    if (locate_protocol(&rng) != EFI_SUCCESS || !rng) return false;

    EFI_STATUS err = rng->GetRNG(rng, NULL, RANDOM_SEED_SIZE, out);
    if (err == EFI_SUCCESS) return true;
    if (err != EFI_UNSUPPORTED) log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
    return false;
}

// LoaderSystemToken in *ret (pool) and its size; NULL when absent, empty or
// unreadable.
static void acquire_system_token(char **ret, size_t *ret_size) {
    char *token = NULL;
    size_t size = 0;
    EFI_STATUS err = efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderSystemToken", &token, &size);
    if (err != EFI_SUCCESS) {
        if (err != EFI_NOT_FOUND) log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
        return;
    }
    if (size == 0) {
        free_pool(token);
        log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");
        return;
    }
    *ret = token;
    *ret_size = size;
}

// Writes all `size` bytes, or says why not.
static EFI_STATUS write_all(EFI_FILE *file, const void *data, UINTN size) {
    UINTN written = size;
    EFI_STATUS err = file->Write(file, &written, (void *)data);
    if (err != EFI_SUCCESS) return log_error_status(err, "Failed to write random seed file: %m");
    if (written != size) return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
    return EFI_SUCCESS;
}

static EFI_STATUS flush(EFI_FILE *file) {
    EFI_STATUS err = file->Flush(file);
    if (err != EFI_SUCCESS) return log_error_status(err, "Failed to flush random seed file: %m");
    return EFI_SUCCESS;
}

static EFI_STATUS seek_to_start(EFI_FILE *file) {
    EFI_STATUS err = file->SetPosition(file, 0);
    if (err != EFI_SUCCESS) return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
    return EFI_SUCCESS;
}

// SHA-256(base || one byte) into out.
static void derive_seed(const uint8_t base[SHA256_DIGEST_SIZE], uint8_t which, uint8_t out[SHA256_DIGEST_SIZE]) {
    sha256_ctx hash;
    sha256_init_ctx(&hash);
    sha256_process_bytes(base, SHA256_DIGEST_SIZE, &hash);
    sha256_process_bytes(&which, 1, &hash);
    sha256_final_digest(&hash, out);
    explicit_wipe(&hash, sizeof(hash));
}

void process_random_seed(EFI_FILE *root) {
    stub_assert(root);

    sha256_ctx hash;
    uint8_t base[SHA256_DIGEST_SIZE] = {};
    uint8_t seed[RANDOM_SEED_SIZE] = {};  // the RNG bytes, later the file seed
    bool seeded = false;
    char *token = NULL;
    size_t token_size = 0;
    EFI_FILE *file = NULL;
    EFI_FILE_INFO *info = NULL;
    uint8_t *contents = NULL;
    UINT64 file_size = 0;
    random_seed_table *table = NULL;
    EFI_STATUS err;
    UINT64 counter = 0;
    EFI_TIME now;

    sha256_init_ctx(&hash);
    sha256_process_bytes(HASH_LABEL, sizeof(HASH_LABEL) - 1, &hash);

    random_seed_table *previous = find_previous_table();
    if (previous) {
        hash_record(&hash, previous->seed, previous->size);
        seeded = previous->size >= RANDOM_SEED_SIZE;
    } else
        hash_record(&hash, NULL, 0);

    if (acquire_rng(seed)) {
        seeded = true;
        hash_record(&hash, seed, sizeof(seed));
    } else {
        // Without a real seed the rest could only be guessed: under Secure
        // Boot nothing is touched then.
        if (!seeded && secure_boot_variable_set()) goto finish;
        hash_record(&hash, NULL, 0);
    }

    // The token alone, however long, does not make the run seeded; a short
    // one is only good enough next to a real seed.
    acquire_system_token(&token, &token_size);
    if (token && (token_size >= RANDOM_SEED_SIZE || seeded)) {
        hash_record(&hash, token, token_size);
        explicit_wipe(token, token_size);
    } else {
        if (!seeded) goto finish;
        hash_record(&hash, NULL, 0);
    }

    err = root->Open(root, &file, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (err != EFI_SUCCESS) {
        file = NULL;
        if (err != EFI_NOT_FOUND && err != EFI_WRITE_PROTECTED)
            log_error_status(err, "Failed to open random seed file: %m");
        goto finish;
    }

    err = get_file_info(file, &info);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to get file info for random seed: %m");
        goto finish;
    }
    // A directory opens like a file; its size and contents say nothing about a seed.
    if (info->Attribute & EFI_FILE_DIRECTORY) {
        log_error_status(EFI_INVALID_PARAMETER, "Random seed file is a directory, not a file.");
        goto finish;
    }
    file_size = info->FileSize;
    if (file_size < RANDOM_SEED_FILE_MIN_SIZE) {
        log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too short.");
        goto finish;
    }
    if (file_size > RANDOM_SEED_FILE_MAX_SIZE) {
        log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");
        goto finish;
    }

    contents = (uint8_t *)xmalloc(file_size);
    {
        UINTN n_read = file_size;
        err = file->Read(file, &n_read, contents);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read random seed file: %m");
            goto finish;
        }
        if (n_read != file_size) {
            log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
            goto finish;
        }
    }
    hash_record(&hash, contents, file_size);
    // From here on the buffer is the zeros that overwrite the old tail.
    explicit_wipe(contents, file_size);

    if (seek_to_start(file) != EFI_SUCCESS) goto finish;

    err = BS->GetNextMonotonicCount(&counter);
    if (err != EFI_SUCCESS) {
        if (!seeded) {
            log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
            goto finish;
        }
        counter = 0;
    }
    {
        uint8_t counter_bytes[8];
        for (int i = 0; i < 8; i++) counter_bytes[i] = (uint8_t)(counter >> (8 * i));
        hash_record(&hash, counter_bytes, sizeof(counter_bytes));
    }

    if (RT->GetTime(&now, NULL) == EFI_SUCCESS)
        hash_record(&hash, &now, sizeof(now));
    else
        hash_record(&hash, NULL, 0);

    sha256_final_digest(&hash, base);
    derive_seed(base, 0, seed);

    // The tail first, then the seed: a file cut short by a failure in
    // between holds zeros, never the old seed next to a new one.
    if (file_size > RANDOM_SEED_SIZE) {
        err = file->SetPosition(file, RANDOM_SEED_SIZE);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to seek to offset of random seed file: %m");
            goto finish;
        }
        if (write_all(file, contents, file_size - RANDOM_SEED_SIZE) != EFI_SUCCESS) goto finish;
        if (flush(file) != EFI_SUCCESS) goto finish;
        if (seek_to_start(file) != EFI_SUCCESS) goto finish;
    }
    if (write_all(file, seed, sizeof(seed)) != EFI_SUCCESS) goto finish;
    if (flush(file) != EFI_SUCCESS) goto finish;

    err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + RANDOM_SEED_SIZE, (void **)&table);
    if (err != EFI_SUCCESS || !table) {
        table = NULL;
        log_error_status(err != EFI_SUCCESS ? err : EFI_OUT_OF_RESOURCES,
                         "Failed to allocate EFI table for random seed: %m");
        goto finish;
    }
    table->size = RANDOM_SEED_SIZE;
    derive_seed(base, 1, table->seed);

    err = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to install EFI table for random seed: %m");
        goto finish;
    }
    table = NULL;  // the firmware's and the kernel's now

    // The old seed went into the new one; it must not be used again.
    if (previous) {
        explicit_wipe(previous->seed, previous->size);
        previous->size = 0;
        BS->FreePool(previous);
    }

finish:
    explicit_wipe(&hash, sizeof(hash));
    explicit_wipe(base, sizeof(base));
    explicit_wipe(seed, sizeof(seed));
    free_pool(info);
    if (file) file->Close(file);
    wipe_and_free_pool(token, token_size);
    wipe_and_free_pool(contents, file_size);
    wipe_and_free_pool(table, sizeof(random_seed_table) + RANDOM_SEED_SIZE);
}

void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    stub_assert(loaded_image);

    if (!loaded_image->DeviceHandle) return;

    char *features = NULL;
    size_t features_size = 0;
    if (efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderFeatures", &features, &features_size) == EFI_SUCCESS) {
        UINT64 value = 0;
        if (features_size == sizeof(value)) __builtin_memcpy(&value, features, sizeof(value));
        free_pool(features);
        if (features_size == sizeof(value) && (value & LOADER_FEATURE_RANDOM_SEED)) return;
    }

    EFI_FILE *root = NULL;
    if (partition_open(&ESP_PARTITION_TYPE_GUID, loaded_image->DeviceHandle, &root) != EFI_SUCCESS) return;

    process_random_seed(root);
    root->Close(root);
}
