// The initrd slot table of one run, the list of initrd pieces handed to the
// kernel and their combination into one buffer.
#pragma once

#include "boot/iovec.h"
#include "boot/util.h"
#include "efi/efi.h"

// Slots in the order the kernel receives them. Slots 0 and 1 point into the
// loaded image; slots 2 to 9 are pool buffers owned by the table.
enum InitrdSlot {
    INITRD_UCODE,              // .ucode section, in place
    INITRD_BASE,               // .initrd section, in place
    INITRD_CREDENTIAL,         // ".cred" files of the image's side directory
    INITRD_GLOBAL_CREDENTIAL,  // ".cred" files of "\loader\credentials"
    INITRD_SYSEXT,             // ".raw" files of the side directory
    INITRD_CONFEXT,            // ".confext.raw" files of the side directory
    INITRD_PCRSIG,             // .pcrsig as "tpm2-pcr-signature.json"
    INITRD_PCRPKEY,            // .pcrpkey as "tpm2-pcr-public-key.pem"
    INITRD_OSREL,              // .osrel as "os-release"
    INITRD_PROFILE,            // .profile as "profile"
    N_INITRD_SLOTS,
};

// Frees slots 2 to 9 and clears them; slots 0 and 1 are left alone. The
// credential archives are wiped before they are released.
void initrds_free(iovec *initrds);

// Whether a slot carries credentials, whose bytes must not outlive their use.
inline bool initrd_slot_holds_secrets(size_t slot) {
    return slot == INITRD_CREDENTIAL || slot == INITRD_GLOBAL_CREDENTIAL;
}

// Whether any slot of the table carries credentials right now.
bool initrds_hold_secrets(const iovec *initrds);

// Pieces in the order they are concatenated; the array is pool memory, the
// pieces are borrowed.
struct InitrdPieces {
    iovec *items;
    size_t n;
};

// Appends a piece when it has both a pointer and a size.
void initrd_pieces_append(InitrdPieces *pieces, const void *data, size_t size);
// Appends the non-empty slots in slot order.
void initrd_pieces_append_slots(InitrdPieces *pieces, const iovec *initrds);
void initrd_pieces_free(InitrdPieces *pieces);

// One piece is handed over as it is; two or more are copied, each padded with
// zeros to a multiple of 4 bytes, into pages below 4 GiB when there are any
// (then slots 2 to 9 are released at once, their contents copied). *ret_pages
// records pages that were allocated. EFI_OUT_OF_RESOURCES when the total size
// overflows.
EFI_STATUS combine_initrds(const InitrdPieces *pieces, iovec *initrds, iovec *ret_combined, Pages *ret_pages);
