// Quiescing PCI bus masters before the exit from boot services.
#include <vector>

#include "efi/protocol/pci-io.h"
#include "entry-stub-test.h"
#include "fakefw/pci-io.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/exit-boot.h"

namespace {

using fakefw::FakePciFunction;

std::vector<EFI_HANDLE> disconnected;
// A null driver and a null child ask the firmware to detach all drivers from the controller, which
// is what the quiesce step needs. The handles are kept in call order.
EFI_STATUS EFIAPI record_disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(child, nullptr);
    disconnected.push_back(controller);
    return EFI_SUCCESS;
}

struct PciQuiesceTest : EntryStubTest {
    std::vector<std::unique_ptr<FakePciFunction>> devices;
    PciQuiesceTest() {
        disconnected.clear();
        fw.bs->DisconnectController = record_disconnect;
    }
    // The default command 0x0007 has I/O, memory and bus mastering (bit 2) enabled, so a quiesced
    // bridge reads 0x0003. Holding the devices through unique_ptr keeps the returned references
    // valid when the vector grows.
    FakePciFunction &add(UINTN bus, UINT16 class_word, UINT16 command = 0x0007) {
        devices.push_back(std::make_unique<FakePciFunction>());
        FakePciFunction &d = *devices.back();
        d.bus = bus;
        d.device = 3;
        d.config_words = {{PCI_CLASS_WORD_OFFSET, class_word}, {PCI_COMMAND_OFFSET, command}};
        d.install(fw);
        return d;
    }
};

TEST_F(PciQuiesceTest, DisconnectsDevicesOffBusZeroAndClearsBridgeBusMastering) {
    FakePciFunction &root_bridge = add(0, PCI_CLASS_BRIDGE_P2P);
    FakePciFunction &nic = add(2, 0x0200);
    FakePciFunction &display = add(2, PCI_CLASS_DISPLAY_VGA);
    FakePciFunction &bridge = add(1, PCI_CLASS_BRIDGE_P2P);
    // Bus mastering is already off in 0x0003, so the bridge is disconnected like the others but
    // its command register is not written.
    FakePciFunction &idle_bridge = add(1, PCI_CLASS_BRIDGE_P2P, 0x0003);
    FakePciFunction &lost = add(3, 0x0100);
    // Without a location the bus number is unknown, so the function is passed over, and nothing is
    // logged for it.
    lost.location_status = EFI_DEVICE_ERROR;

    quiesce_pci_bridges();
    // Left out are the bridge on bus 0, the display controller and the function without a
    // location. The order is that of installation.
    EXPECT_EQ(disconnected, (std::vector<EFI_HANDLE>{nic.handle, bridge.handle, idle_bridge.handle}));
    EXPECT_EQ(root_bridge.word(PCI_COMMAND_OFFSET), 0x0003);  // bus 0 bridges lose bus mastering too
    EXPECT_EQ(bridge.word(PCI_COMMAND_OFFSET), 0x0003);
    EXPECT_TRUE(idle_bridge.writes.empty());
    EXPECT_TRUE(nic.writes.empty());
    EXPECT_TRUE(display.writes.empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw.memory.live_pool_count(), 0u) << "handle buffer not freed";
}

TEST_F(PciQuiesceTest, FailuresAreLoggedAndNeverStopTheWalk) {
    FakePciFunction &stuck = add(1, PCI_CLASS_BRIDGE_P2P);
    // The failing bridge comes first, so the cleared bit on the next one proves that the walk went
    // on. The exact console text also shows a single message.
    stuck.write_status = EFI_DEVICE_ERROR;
    FakePciFunction &next = add(1, PCI_CLASS_BRIDGE_P2P);
    quiesce_pci_bridges();
    EXPECT_EQ(next.word(PCI_COMMAND_OFFSET), 0x0003);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(PciQuiesceTest, NoPciHandlesIsLogged) {
    quiesce_pci_bridges();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

TEST_F(PciQuiesceTest, ExitRunsItOnlyWithDisableEarlyPciDma) {
    FakePciFunction &bridge = add(1, PCI_CLASS_BRIDGE_P2P);
    boot_params params{};
    exit_boot_context context{&params, &params.efi_info};
    // The test does not call quiesce_pci_bridges itself: with the option set, the exit path has to
    // reach it before boot services end.
    opt_efi_disable_early_pci_dma = true;
    ASSERT_EQ(exit_boot_services_retry(fw.image_handle, &context, record_boot_memmap), EFI_SUCCESS);
    EXPECT_EQ(bridge.word(PCI_COMMAND_OFFSET), 0x0003);
}

}  // namespace
