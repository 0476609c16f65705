// Flattened devicetrees: the root node's "compatible" and the installation of
// a copy as the devicetree configuration table for the kernel.
#pragma once

#include "efi/efi.h"

// The stub's current copy and the table to put back when control returns.
struct DtInstallState {
    EFI_PHYSICAL_ADDRESS addr;
    UINTN n_pages;         // 0: the stub holds no copy
    void *previous_table;  // in force before the stub's first install; NULL: none
};

#define FDT_MAGIC 0xd00dfeedu
#define FDT_HEADER_SIZE 40u

// Value of the root node's first "compatible" property before its first
// child, NUL-terminated inside the structure block; NULL for a malformed
// blob. The blob must hold the header and totalsize bytes.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS when the blob's root "compatible" (its first string) equals
// `compatible`, EFI_NOT_FOUND when it differs, EFI_INVALID_PARAMETER for a
// malformed blob, one larger than dtb_size or without a root "compatible".
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compatible);

// Whether `dtb_size` bytes hold a whole devicetree that the firmware's
// fix-up and the kernel can read without leaving it: the magic, the 40-byte
// header, a totalsize from the header up to dtb_size, the structure and
// strings blocks after the header and inside totalsize, and the reservation
// map's closing entry inside totalsize.
bool devicetree_check(const void *dtb, size_t dtb_size);

// ACPI-reclaim pages for a copy of `size` bytes. On success the state's
// address and page count describe the new pages; on failure the state is
// left as it was.
EFI_STATUS devicetree_allocate(DtInstallState *state, size_t size);

// Installs a copy of the blob, fixed up by the firmware's devicetree fixup
// protocol when there is one, as the devicetree table. Only an installed copy
// enters the state; the state keeps the table that was in force before its
// first install. A failed install frees its copy and leaves the state alone.
// The copy an install replaces is freed, or, with `ret_replaced`, handed
// there (the state as it was) for devicetree_put_back or
// devicetree_free_copy; a failed install sets *ret_replaced to nothing.
EFI_STATUS devicetree_install_from_memory(DtInstallState *state, const void *dtb_buffer, size_t dtb_length,
                                          DtInstallState *ret_replaced = NULL);

// Frees a copy that no table points at, and clears the record.
void devicetree_free_copy(DtInstallState *copy);

// Undoes the install that handed back `replaced`: its table is in force
// again, and the newer copy is freed. When the firmware refuses, the newer
// copy stays in force and the replaced one is freed.
void devicetree_put_back(DtInstallState *state, DtInstallState *replaced);

// When control returns: puts back the table that was in force before the
// stub's first install (NULL removes the stub's entry) and, only once that
// worked, frees the copy.
void devicetree_restore(DtInstallState *state);

// The devicetree configuration table in force, or NULL.
void *devicetree_table_in_force(void);
