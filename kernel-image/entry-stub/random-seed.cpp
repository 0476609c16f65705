#include "kernel-image/entry-stub/random-seed.h"

#include "efi/protocol/rng.h"
#include "kernel-image/entry-stub/boot-services.h"
#include "kernel-image/entry-stub/firmware-layout.h"

EFI_STATUS rng_fill(uint64_t size, void *buffer) {
    void *rng = nullptr;
    EFI_STATUS status = fw_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    if (status != EFI_SUCCESS) return status;
    return firmware_call_member(rng, RNG_GET_RNG, RNG32_GET_RNG, fw_ptr(rng), fw_ptr(nullptr), fw_word(size),
                                fw_ptr(buffer));
}

// PLACEHOLDER (does nothing yet): the loader's random-seed table stays as it is.
EFI_STATUS merge_random_seed(void) { return EFI_UNSUPPORTED; }
