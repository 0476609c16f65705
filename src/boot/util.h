// The stub's firmware globals and memory conventions.
#pragma once

#include "efi/efi.h"
#include "efi/protocol-guid.h"

// Set once by the entry point, read everywhere.
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

// Typed protocol access: the GUID comes with the interface type
// (ProtocolGuid, efi/protocol-guid.h), so a lookup cannot pair the wrong two.
template <typename T>
EFI_STATUS handle_protocol(EFI_HANDLE handle, T **interface) {
    return BS->HandleProtocol(handle, &ProtocolGuid<T>::value, (void **)interface);
}

template <typename T>
EFI_STATUS locate_protocol(T **interface) {
    return BS->LocateProtocol(&ProtocolGuid<T>::value, NULL, (void **)interface);
}

// Pool memory of type EfiLoaderData; a failed allocation is an assertion, so
// the result is never NULL. Free with FreePool (or free_pool).
void *xmalloc(size_t size);

// FreePool when p is not NULL.
void free_pool(void *p);

// A run of pages.
struct Pages {
    EFI_PHYSICAL_ADDRESS addr;
    UINTN n_pages;
};

// AllocatePages(type, memory_type, n_pages, addr); failure is an assertion.
Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, EFI_PHYSICAL_ADDRESS addr);

// Pages starting at a multiple of `alignment` (0, 1 or a power of two), below
// `addr` for AllocateMaxAddress. Failures are assertions.
Pages xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, UINTN alignment,
                            EFI_PHYSICAL_ADDRESS addr);

// xmalloc_aligned_pages that hands a failure back instead of halting, for
// sizes that outside data decides. *ret is written only on success.
EFI_STATUS allocate_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, UINTN alignment,
                                  EFI_PHYSICAL_ADDRESS addr, Pages *ret);

// FreePages of a run from xmalloc_pages / xmalloc_aligned_pages; no-op for an
// empty run. Clears the record.
void free_pages(Pages *pages);

// Frees every string of a NULL-terminated array of pool strings, then the
// array; NULL does nothing.
void free_string_array(CHAR16 **array);

// Appends a copy of `s` to the NULL-terminated array *items of *n_items
// strings, growing it by STRING_ARRAY_STEP slots when full. False (nothing
// changed) when the array cannot grow any further.
bool string_array_append(CHAR16 ***items, size_t *n_items, size_t *n_allocated, const CHAR16 *s);
#define STRING_ARRAY_STEP 16u

#define PHYSICAL_ADDRESS_TO_POINTER(addr) ((void *)(uintptr_t)(addr))
#define POINTER_TO_PHYSICAL_ADDRESS(p) ((EFI_PHYSICAL_ADDRESS)(uintptr_t)(p))
#define ISPOWEROF2(x) ((x) != 0 && (((x) & ((x)-1)) == 0))
