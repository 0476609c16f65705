/*
 * Quiets PCI devices through the firmware's PCI I/O protocol in two passes over one array of
 * handles. The first pass disconnects the drivers of devices on buses other than 0, and the second
 * clears the bus-master bit in the command register of PCI-to-PCI bridges. The order matters: a
 * driver that is still running could have transfers under way through a bridge that stops
 * forwarding them. A device that cannot be queried is skipped, so one failure does not end a pass.
 */
#include "boot-services.h"
#include "efi-log.h"
#include "efi/protocol/pci-io.h"
#include "exit-boot.h"
#include "firmware-layout.h"

static EFI_STATUS read_config_word(void *pci_io, uint32_t offset, uint16_t *value) {
    return firmware_call_member(pci_io, PCI_IO_PCI_READ, PCI_IO32_PCI_READ, fw_ptr(pci_io),
                                fw_word(EfiPciIoWidthUint16), fw_word(offset), fw_word(1), fw_ptr(value));
}

static EFI_STATUS write_config_word(void *pci_io, uint32_t offset, uint16_t *value) {
    return firmware_call_member(pci_io, PCI_IO_PCI_WRITE, PCI_IO32_PCI_WRITE, fw_ptr(pci_io),
                                fw_word(EfiPciIoWidthUint16), fw_word(offset), fw_word(1), fw_ptr(value));
}

static void *pci_io_of(EFI_HANDLE handle) {
    void *pci_io = nullptr;
    if (fw_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS) return nullptr;
    return pci_io;
}

// Drivers of devices behind bridges stop before their bridges lose bus
// mastering; display controllers keep theirs so the console stays.
static void disconnect_devices_off_bus0(void *handles, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        EFI_HANDLE handle = (EFI_HANDLE)(uintptr_t)firmware_array_word(handles, i);
        void *pci_io = pci_io_of(handle);
        if (!pci_io) continue;
        uint64_t segment = 0, bus = 0, device = 0, function = 0;
        if (firmware_call_member(pci_io, PCI_IO_GET_LOCATION, PCI_IO32_GET_LOCATION, fw_ptr(pci_io), fw_ptr(&segment),
                                 fw_ptr(&bus), fw_ptr(&device), fw_ptr(&function)) != EFI_SUCCESS)
            continue;
        // Only the bus number is tested, so devices on bus 0 of every segment keep their drivers.
        if (bus == 0) continue;
        uint16_t class_word = 0;
        if (read_config_word(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS) continue;
        if (class_word == PCI_CLASS_DISPLAY_VGA) continue;
        fw_disconnect_controller(handle, nullptr, nullptr);
    }
}

static void clear_bridge_bus_masters(void *handles, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        // The protocol is looked up afresh instead of being kept from the first pass, because
        // disconnecting controllers in between may have changed what a handle carries.
        void *pci_io = pci_io_of((EFI_HANDLE)(uintptr_t)firmware_array_word(handles, i));
        if (!pci_io) continue;
        uint16_t class_word = 0;
        if (read_config_word(pci_io, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS) continue;
        if (class_word != PCI_CLASS_BRIDGE_P2P) continue;
        uint16_t command = 0;
        if (read_config_word(pci_io, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS) continue;
        if (!(command & PCI_COMMAND_BUS_MASTER)) continue;
        // Only this bit changes and the others are written back as read: a command word of 0x0007
        // becomes 0x0003, which leaves I/O and memory decoding on.
        command &= (uint16_t)~PCI_COMMAND_BUS_MASTER;
        if (write_config_word(pci_io, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS)
            stub_error("Failed to disable PCI busmastering\n");
    }
}

void quiesce_pci_bridges(void) {
    void *handles = nullptr;
    uint64_t count = 0;
    if (fw_locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS) {
        stub_error("Failed to locate PCI I/O handles\n");
        return;
    }
    disconnect_devices_off_bus0(handles, count);
    clear_bridge_bus_masters(handles, count);
    fw_free_pool(handles);
}
