// Quiescing PCI bus masters before the exit from boot services.
#include <vector>

#include "efi/protocol/pci-io.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/exit-boot.h"
#include "kernel-image/entry-stub/stub-options.h"

namespace {

struct FakePciDevice {
    EFI_PCI_IO_PROTOCOL protocol;  // first: the interface pointer is the device
    UINTN bus = 1;
    UINT16 class_word = 0x0200;  // network controller
    UINT16 command = 0x0007;
    EFI_STATUS location_status = EFI_SUCCESS, read_status = EFI_SUCCESS, write_status = EFI_SUCCESS;
    std::vector<UINT16> writes;
    EFI_HANDLE handle = nullptr;
};

FakePciDevice *device_of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<FakePciDevice *>(self); }

EFI_STATUS EFIAPI fake_pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                                void *buffer) {
    FakePciDevice *d = device_of(self);
    EXPECT_EQ(width, EfiPciIoWidthUint16);
    EXPECT_EQ(count, 1u);
    if (d->read_status != EFI_SUCCESS) return d->read_status;
    *static_cast<UINT16 *>(buffer) = offset == PCI_CLASS_WORD_OFFSET ? d->class_word : d->command;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32 offset, UINTN,
                                 void *buffer) {
    FakePciDevice *d = device_of(self);
    EXPECT_EQ(offset, (UINT32)PCI_COMMAND_OFFSET);
    d->writes.push_back(*static_cast<UINT16 *>(buffer));
    if (d->write_status == EFI_SUCCESS) d->command = *static_cast<UINT16 *>(buffer);
    return d->write_status;
}

EFI_STATUS EFIAPI fake_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                    UINTN *function) {
    FakePciDevice *d = device_of(self);
    *segment = 0;
    *bus = d->bus;
    *device = 3;
    *function = 0;
    return d->location_status;
}

std::vector<EFI_HANDLE> disconnected;
EFI_STATUS EFIAPI record_disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(child, nullptr);
    disconnected.push_back(controller);
    return EFI_SUCCESS;
}

struct PciQuiesceTest : EntryStubTest {
    std::vector<std::unique_ptr<FakePciDevice>> devices;
    PciQuiesceTest() {
        disconnected.clear();
        fw.bs->DisconnectController = record_disconnect;
    }
    FakePciDevice &add(UINTN bus, UINT16 class_word, UINT16 command = 0x0007) {
        devices.push_back(std::make_unique<FakePciDevice>());
        FakePciDevice &d = *devices.back();
        d.protocol.Pci.Read = fake_pci_read;
        d.protocol.Pci.Write = fake_pci_write;
        d.protocol.GetLocation = fake_get_location;
        d.bus = bus;
        d.class_word = class_word;
        d.command = command;
        d.handle = fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &d.protocol);
        return d;
    }
};

TEST_F(PciQuiesceTest, DisconnectsDevicesOffBusZeroAndClearsBridgeBusMastering) {
    FakePciDevice &root_bridge = add(0, PCI_CLASS_BRIDGE_P2P);
    FakePciDevice &nic = add(2, 0x0200);
    FakePciDevice &display = add(2, PCI_CLASS_DISPLAY_VGA);
    FakePciDevice &bridge = add(1, PCI_CLASS_BRIDGE_P2P);
    FakePciDevice &idle_bridge = add(1, PCI_CLASS_BRIDGE_P2P, 0x0003);
    FakePciDevice &lost = add(3, 0x0100);
    lost.location_status = EFI_DEVICE_ERROR;

    quiesce_pci_bridges();
    EXPECT_EQ(disconnected, (std::vector<EFI_HANDLE>{nic.handle, bridge.handle, idle_bridge.handle}));
    EXPECT_EQ(root_bridge.command, 0x0003);  // bus 0 bridges lose bus mastering too
    EXPECT_EQ(bridge.command, 0x0003);
    EXPECT_TRUE(idle_bridge.writes.empty());
    EXPECT_TRUE(nic.writes.empty());
    EXPECT_TRUE(display.writes.empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw.memory.live_pool_count(), 0u) << "handle buffer not freed";
}

TEST_F(PciQuiesceTest, FailuresAreLoggedAndNeverStopTheWalk) {
    FakePciDevice &stuck = add(1, PCI_CLASS_BRIDGE_P2P);
    stuck.write_status = EFI_DEVICE_ERROR;
    FakePciDevice &next = add(1, PCI_CLASS_BRIDGE_P2P);
    quiesce_pci_bridges();
    EXPECT_EQ(next.command, 0x0003);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(PciQuiesceTest, NoPciHandlesIsLogged) {
    quiesce_pci_bridges();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

TEST_F(PciQuiesceTest, ExitRunsItOnlyWithDisableEarlyPciDma) {
    FakePciDevice &bridge = add(1, PCI_CLASS_BRIDGE_P2P);
    boot_params params{};
    exit_boot_context context{&params, &params.efi_info};
    opt_efi_disable_early_pci_dma = true;
    ASSERT_EQ(exit_boot_services_retry(fw.image_handle, &context, record_boot_memmap), EFI_SUCCESS);
    EXPECT_EQ(bridge.command, 0x0003);
}

}  // namespace
