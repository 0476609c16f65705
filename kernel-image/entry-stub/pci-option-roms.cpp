// PCI option ROMs for the kernel: every ROM image that the firmware keeps for
// a PCI function, copied into a setup_data node of type 3.
#include "pci-option-roms.h"

#include "boot-services.h"
#include "core/mem.h"
#include "e820.h"
#include "efi-log.h"
#include "efi/protocol/pci-io.h"
#include "firmware-layout.h"
#include "pool.h"

constexpr uint64_t ROM_SIZE_LIMIT = 0x1000000;  // 16 MiB
constexpr uint16_t PCI_VENDOR_ID_OFFSET = 0x00, PCI_DEVICE_ID_OFFSET = 0x02;

// The count of 1 is in units of the 16-bit width, so exactly the two bytes of value are written.
static EFI_STATUS read_config_word(void *pci_io, uint32_t offset, uint16_t *value) {
    return firmware_call_member(pci_io, PCI_IO_PCI_READ, PCI_IO32_PCI_READ, fw_ptr(pci_io),
                                fw_word(EfiPciIoWidthUint16), fw_word(offset), fw_word(1), fw_ptr(value));
}

// The filled node of one device, or nullptr (with the reason logged where
// there is one to log).
static pci_option_rom_node *copy_rom(void *pci_io) {
    // The ROM size is read as 64 bits on either firmware width and only its offset differs, while
    // the image pointer is as wide as a firmware word.
    const uint8_t *protocol = (const uint8_t *)pci_io;
    uint64_t rom_size = *(const uint64_t *)(protocol + firmware_layout(PCI_IO_ROM_SIZE, PCI_IO32_ROM_SIZE));
    const void *rom_image = (const void *)(uintptr_t)firmware_read_word(pci_io, PCI_IO_ROM_IMAGE, PCI_IO32_ROM_IMAGE);
    // The limit also keeps the later sums small: len is at most 0x1000000 + 48 = 0x1000030, well
    // within its 32 bits.
    if (rom_size == 0 || rom_size > ROM_SIZE_LIMIT || !rom_image) return nullptr;

    pci_option_rom_node *node = nullptr;
    if (fw_allocate_pool(EfiLoaderData, sizeof(pci_option_rom_node) + rom_size, (void **)&node) != EFI_SUCCESS) {
        stub_error("Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    // Only the 64 fixed bytes are cleared, because the ROM copy below overwrites the whole rest of
    // the allocation.
    kernel_memset(node, 0, sizeof(*node));
    node->type = SETUP_DATA_PCI;
    // len leaves out the 16-byte setup_data header: a ROM of 0x10000 bytes gives 64 - 16 + 0x10000
    // = 0x10030.
    node->len = (uint32_t)(sizeof(*node) - sizeof(setup_data) + rom_size);
    node->romsize = rom_size;
    if (read_config_word(pci_io, PCI_VENDOR_ID_OFFSET, &node->vendor) != EFI_SUCCESS) {
        stub_error("Failed to read rom->vendor\n");
        release_pool_ptr(&node);
        return nullptr;
    }
    if (read_config_word(pci_io, PCI_DEVICE_ID_OFFSET, &node->devid) != EFI_SUCCESS) {
        stub_error("Failed to read rom->devid\n");
        release_pool_ptr(&node);
        return nullptr;
    }
    // UINTN outputs into zeroed u64 fields: 32-bit firmware leaves the upper
    // halves zero.
    if (firmware_call_member(pci_io, PCI_IO_GET_LOCATION, PCI_IO32_GET_LOCATION, fw_ptr(pci_io), fw_ptr(&node->segment),
                             fw_ptr(&node->bus), fw_ptr(&node->device), fw_ptr(&node->function)) != EFI_SUCCESS) {
        release_pool_ptr(&node);
        return nullptr;
    }
    // The copy comes last, after each call that can fail, so a node that is given up never costs a
    // copy.
    kernel_memcpy(node->romdata, rom_image, rom_size);
    return node;
}

void collect_pci_option_roms(boot_params *params) {
    uint64_t count = 0;
    void *handles = nullptr;
    if (fw_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS) return;
    for (uint64_t i = 0; i < count; i++) {
        void *pci_io = nullptr;
        EFI_HANDLE handle = (EFI_HANDLE)(uintptr_t)firmware_array_word(handles, i);
        // A handle without a usable protocol is skipped, and the remaining devices are still
        // collected.
        if (fw_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS || !pci_io) continue;
        pci_option_rom_node *node = copy_rom(pci_io);
        // The node stays allocated on success, since the setup_data list now refers to it; only
        // the handle array is released below.
        if (node) append_setup_data(params, (setup_data *)node);
    }
    release_pool_ptr(&handles);
}
