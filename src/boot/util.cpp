// Firmware globals and the stub's pool and page allocation.
#include "util.h"

#include "log.h"
#include "string-pool.h"

// NULL until the entry point fills them in; the allocation helpers below go through BS and cannot
// be used earlier.
EFI_SYSTEM_TABLE *ST = NULL;
EFI_BOOT_SERVICES *BS = NULL;
EFI_RUNTIME_SERVICES *RT = NULL;

// Failure ends in the assertion, so callers use the result without a NULL check. The allocation is
// the macro's argument, which must therefore be evaluated in every build.
void *xmalloc(size_t size) {
    void *p = NULL;
    stub_assert(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
    return p;
}

void free_pool(void *p) {
    if (p) BS->FreePool(p);
}

// addr is both request and result: the firmware reads it as an address or upper limit, depending
// on type, and overwrites it with the start of the pages.
Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, EFI_PHYSICAL_ADDRESS addr) {
    stub_assert(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
    return Pages{addr, n_pages};
}

Pages xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, UINTN alignment,
                            EFI_PHYSICAL_ADDRESS addr) {
    if (alignment > 1) stub_assert(ISPOWEROF2(alignment));

    // Firmware pages are already aligned to EFI_PAGE_SIZE, so a smaller alignment needs no extra
    // pages.
    if (alignment <= EFI_PAGE_SIZE) {
        EFI_PHYSICAL_ADDRESS aligned = addr;
        stub_assert(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
        return Pages{aligned, n_pages};
    }

    // Over-allocate by the alignment and give back the pages on either side.
    UINTN extra = EFI_SIZE_TO_PAGES(alignment);
    UINTN total_pages;
    stub_assert(!__builtin_add_overflow(n_pages, extra, &total_pages));
    stub_assert(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

    // With 16 pages, 2 MiB alignment and addr 0x7FF03000, extra is 512 and aligned becomes
    // 0x80000000. The 253 pages before it are freed, then 512 - 253 = 259 from 0x80010000 on.
    EFI_PHYSICAL_ADDRESS aligned = (addr + alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)alignment - 1);
    UINTN unaligned_pages = (UINTN)((aligned - addr) / EFI_PAGE_SIZE);
    if (unaligned_pages > 0) stub_assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

    unaligned_pages = extra - unaligned_pages;
    if (unaligned_pages > 0) {
        addr = aligned + (EFI_PHYSICAL_ADDRESS)n_pages * EFI_PAGE_SIZE;
        stub_assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
    }
    return Pages{aligned, n_pages};
}

// The variant for callers that can go on without the memory: problems come back as a status, and
// *ret is written only on success.
EFI_STATUS allocate_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, UINTN alignment,
                                  EFI_PHYSICAL_ADDRESS addr, Pages *ret) {
    stub_assert(ret);
    // The rounding mask below works only for powers of two; 0 and 1 mean no demand.
    if (alignment > 1 && !ISPOWEROF2(alignment)) return EFI_INVALID_PARAMETER;

    UINTN extra = alignment <= EFI_PAGE_SIZE ? 0 : EFI_SIZE_TO_PAGES(alignment);
    UINTN total_pages;
    if (__builtin_add_overflow(n_pages, extra, &total_pages)) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS err = BS->AllocatePages(type, memory_type, total_pages, &addr);
    if (err != EFI_SUCCESS) return err;
    if (extra == 0) {
        *ret = Pages{addr, n_pages};
        return EFI_SUCCESS;
    }

    // Give back the pages on either side of the aligned run.
    EFI_PHYSICAL_ADDRESS aligned = (addr + alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)alignment - 1);
    UINTN before = (UINTN)((aligned - addr) / EFI_PAGE_SIZE);
    if (before > 0) BS->FreePages(addr, before);
    if (extra > before) BS->FreePages(aligned + (EFI_PHYSICAL_ADDRESS)n_pages * EFI_PAGE_SIZE, extra - before);
    *ret = Pages{aligned, n_pages};
    return EFI_SUCCESS;
}

// Clearing the record turns a second call on it into a no-op.
void free_pages(Pages *pages) {
    if (!pages || pages->n_pages == 0) return;
    BS->FreePages(pages->addr, pages->n_pages);
    *pages = Pages{};
}

// Relies on the NULL after the last string, which string_array_append maintains.
void free_string_array(CHAR16 **array) {
    if (!array) return;
    for (CHAR16 **s = array; *s; s++) BS->FreePool(*s);
    BS->FreePool(array);
}

bool string_array_append(CHAR16 ***items, size_t *n_items, size_t *n_allocated, const CHAR16 *s) {
    stub_assert(items);
    stub_assert(n_items);
    stub_assert(n_allocated);

    // Keeps one slot for the terminating NULL: three items in four slots already grow, as a fourth
    // would fill the array.
    if (*n_items + 1 >= *n_allocated) {
        size_t grown, bytes;
        if (__builtin_add_overflow(*n_allocated, (size_t)STRING_ARRAY_STEP, &grown) ||
            __builtin_mul_overflow(grown, sizeof(CHAR16 *), &bytes))
            return false;
        CHAR16 **array = (CHAR16 **)xmalloc(bytes);
        for (size_t i = 0; i < *n_items; i++) array[i] = (*items)[i];
        // Frees only the old pointer array; the strings now belong to the new one.
        free_pool(*items);
        *items = array;
        *n_allocated = grown;
    }
    (*items)[(*n_items)++] = str16_dup_n(s, SIZE_MAX);
    (*items)[*n_items] = NULL;
    return true;
}
