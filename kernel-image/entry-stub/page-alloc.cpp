#include "page-alloc.h"

#include "boot-services.h"
#include "firmware-layout.h"

static uint64_t pages_for(uint64_t size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

EFI_STATUS alloc_pages_under(uint64_t size, uint64_t *address, uint64_t maximum) {
    uint64_t limit = firmware_layout(~0ull, 0xffffffffull);
    if (maximum < limit) limit = maximum;
    // The last byte of the last whole page below limit + 1 (all ones stays all ones).
    limit = ((limit + 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1)) - 1;
    uint64_t result = limit;
    EFI_STATUS status = fw_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &result);
    if (status == EFI_SUCCESS) *address = result;
    return status;
}

void release_pages(uint64_t size, uint64_t address) {
    if (size == 0) return;
    fw_free_pages(address, pages_for(size));
}
