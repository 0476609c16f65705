/*
 * Collects initrd buffers and joins them into one block of memory. A piece list borrows its
 * buffers, storing only pointers and sizes, while the slot array is what initrds_free releases.
 * With two or more pieces, combine_initrds copies them into fresh pages, each padded to 4 bytes,
 * and then frees the slots. Buffers must stay valid until that copy, and pieces taken from freed
 * slots must not be read after it.
 */
#include "boot/initrd.h"

#include "boot/log.h"
#include "boot/wipe.h"

void initrds_free(iovec *initrds) {
    stub_assert(initrds);
    // Slots below INITRD_CREDENTIAL are not released here. The others are cleared once freed, so
    // no stale pointer stays in the array.
    for (size_t i = INITRD_CREDENTIAL; i < N_INITRD_SLOTS; i++) {
        if (initrd_slot_holds_secrets(i))
            wipe_and_free_pool(initrds[i].iov_base, initrds[i].iov_len);
        else
            free_pool(initrds[i].iov_base);
        initrds[i] = {};
    }
}

bool initrds_hold_secrets(const iovec *initrds) {
    for (size_t i = 0; i < N_INITRD_SLOTS; i++)
        if (initrd_slot_holds_secrets(i) && initrds[i].iov_base && initrds[i].iov_len > 0) return true;
    return false;
}

void initrd_pieces_append(InitrdPieces *pieces, const void *data, size_t size) {
    if (!data || size == 0) return;

    // The lists are short: grow by one element each time.
    iovec *items = (iovec *)xmalloc((pieces->n + 1) * sizeof(iovec));
    if (pieces->n > 0) __builtin_memcpy(items, pieces->items, pieces->n * sizeof(iovec));
    items[pieces->n] = iovec{(void *)data, size};
    free_pool(pieces->items);
    pieces->items = items;
    pieces->n++;
}

void initrd_pieces_append_slots(InitrdPieces *pieces, const iovec *initrds) {
    for (size_t i = 0; i < N_INITRD_SLOTS; i++) initrd_pieces_append(pieces, initrds[i].iov_base, initrds[i].iov_len);
}

void initrd_pieces_free(InitrdPieces *pieces) {
    free_pool(pieces->items);
    *pieces = {};
}

static size_t align4(size_t size) { return (size + 3) & ~(size_t)3; }

EFI_STATUS combine_initrds(const InitrdPieces *pieces, iovec *initrds, iovec *ret_combined, Pages *ret_pages) {
    *ret_combined = {};
    *ret_pages = {};

    if (pieces->n == 0) return EFI_SUCCESS;
    // A single piece is handed out as it is, with no pages and the slots left alone. The result
    // points to the piece's own buffer, which must outlive it.
    if (pieces->n == 1) {
        *ret_combined = pieces->items[0];
        return EFI_SUCCESS;
    }

    size_t total = 0;
    for (size_t i = 0; i < pieces->n; i++) {
        size_t size = pieces->items[i].iov_len;
        // Sizes within 3 of wrapping are refused before align4 adds its 3. A size of 5 rounds up
        // to 8, and 8 stays 8.
        if (size > SIZE_MAX - 3 || __builtin_add_overflow(total, align4(size), &total)) return EFI_OUT_OF_RESOURCES;
    }

    UINTN n_pages = total / EFI_PAGE_SIZE + (total % EFI_PAGE_SIZE != 0);
    // Pages below 4 GiB are tried first; if that fails, any address will do.
    EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFFull;
    Pages pages;
    if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
        pages = Pages{addr, n_pages};
    else
        pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

    uint8_t *p = (uint8_t *)PHYSICAL_ADDRESS_TO_POINTER(pages.addr);
    for (size_t i = 0; i < pieces->n; i++) {
        size_t size = pieces->items[i].iov_len;
        __builtin_memcpy(p, pieces->items[i].iov_base, size);
        p += size;
        size_t pad = align4(size) - size;
        __builtin_memset(p, 0, pad);
        p += pad;
    }
    size_t n = total;
    // The padded copies must end exactly where the total of the first loop said.
    stub_assert(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

    *ret_combined = iovec{PHYSICAL_ADDRESS_TO_POINTER(pages.addr), total};
    *ret_pages = pages;

    // Their contents were copied.
    initrds_free(initrds);
    return EFI_SUCCESS;
}
