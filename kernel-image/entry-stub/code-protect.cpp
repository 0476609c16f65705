#include "code-protect.h"

#include "efi-globals.h"
#include "efi-log.h"
#include "efi/protocol/dxe-services.h"
#include "firmware-layout.h"

// Base, length and attributes go by value as 64-bit quantities, so on 32-bit firmware the call
// takes 1 + 3 * 2 = 7 of the 8 argument words.
static EFI_STATUS change_attributes(uint32_t offset64, uint32_t offset32, uint64_t base, uint64_t length,
                                    uint64_t attributes) {
    return firmware_call_member(memory_attribute_protocol, offset64, offset32, fw_ptr(memory_attribute_protocol),
                                fw_u64(base), fw_u64(length), fw_u64(attributes));
}

static EFI_STATUS with_memory_attribute_protocol(uint64_t base, uint64_t end) {
    // Read-only is set before execute-never is cleared, so these calls never make the range
    // executable while it is still writable. If the second call fails, the range stays read-only.
    EFI_STATUS status = change_attributes(MEMORY_ATTRIBUTE_SET, MEMORY_ATTRIBUTE32_SET, base, end - base,
                                          EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        stub_warning("Failed to set EFI_MEMORY_RO attribute\n");
        return status;
    }
    status = change_attributes(MEMORY_ATTRIBUTE_CLEAR, MEMORY_ATTRIBUTE32_CLEAR, base, end - base, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        stub_warning("Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

static EFI_STATUS with_dxe_services(uint64_t start, uint64_t length, uint64_t base, uint64_t end) {
    uint8_t descriptor[GCD_DESCRIPTOR_BUFFER_SIZE];
    for (uint64_t address = start; address < start + length;) {
        EFI_STATUS status = firmware_call_member(dxe_services, DXE_GET_MEMORY_SPACE_DESCRIPTOR,
                                                 DXE32_GET_MEMORY_SPACE_DESCRIPTOR, fw_u64(address),
                                                 fw_ptr(descriptor));
        if (status != EFI_SUCCESS) break;
        uint64_t region_base = *(const uint64_t *)(descriptor + GCD_DESCRIPTOR_BASE);
        uint64_t region_end = region_base + *(const uint64_t *)(descriptor + GCD_DESCRIPTOR_LENGTH);
        uint64_t attributes = *(const uint64_t *)(descriptor + GCD_DESCRIPTOR_ATTRIBUTES);
        uint32_t type = *(const uint32_t *)(descriptor + GCD_DESCRIPTOR_MEMORY_TYPE);

        if ((type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable) &&
            (attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            // Clamps the change to the requested pages: for pages [0x2000, 0x5000) and a region
            // [0x0, 0x3000), only [0x2000, 0x3000) is touched.
            uint64_t from = region_base > base ? region_base : base;
            uint64_t to = region_end < end ? region_end : end;
            status = firmware_call_member(dxe_services, DXE_SET_MEMORY_SPACE_ATTRIBUTES,
                                          DXE32_SET_MEMORY_SPACE_ATTRIBUTES, fw_u64(from), fw_u64(to - from),
                                          fw_u64(EFI_MEMORY_WB));
            if (status != EFI_SUCCESS) {
                stub_warning("Unable to unprotect memory range [%08lx,%08lx]: %lx\n", from, to, status);
                break;
            }
        }
        // A descriptor that does not reach past the current address (length
        // 0, or one that ends below it) would repeat forever.
        if (region_end <= address) break;
        address = region_end;
    }
    return EFI_SUCCESS;
}

EFI_STATUS unprotect_code_range(uint64_t start, uint64_t length) {
    uint64_t base = start & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    // Rounds up while base rounds down: start 0x1000200 with length 0x1000 gives [0x1000000,
    // 0x1002000), two pages for one page's worth of bytes.
    uint64_t end = (start + length + EFI_PAGE_SIZE - 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    if (memory_attribute_protocol) return with_memory_attribute_protocol(base, end);
    if (dxe_services) return with_dxe_services(start, length, base, end);
    return EFI_SUCCESS;
}
