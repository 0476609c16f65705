// PCI option ROMs copied into setup_data nodes of type 3.
#include <cstring>
#include <vector>

#include "entry-stub-test.h"
#include "fakefw/pci-io.h"
#include "kernel-image/entry-stub/e820.h"
#include "kernel-image/entry-stub/pci-option-roms.h"

namespace {

using fakefw::Bytes;
using fakefw::FakePciFunction;

// Installs fake PCI functions with chosen ROM images, runs collect_pci_option_roms on a zeroed
// boot_params and checks the setup_data chain hanging from it. The fakes are reached through their
// protocol handles, so the order of installation shows in the order of nodes, and nodes() walks
// the chain back for the checks. rom_of fills byte i with seed + 7 * i modulo 256, which makes a
// shifted copy or a mix-up of two images visible.
Bytes rom_of(size_t size, uint8_t seed) {
    Bytes rom(size);
    for (size_t i = 0; i < size; i++) rom[i] = (uint8_t)(seed + i * 7);
    return rom;
}

struct PciOptionRomTest : EntryStubTest {
    boot_params params;
    // A setup_data of 0 marks an empty chain; without the zeroing, collector and nodes() would
    // follow a random address.
    PciOptionRomTest() { memset(&params, 0, sizeof(params)); }

    // The cast to the larger node type fits only nodes made by the collector. A test with a
    // foreign node in the chain reads plain setup_data instead.
    std::vector<const pci_option_rom_node *> nodes() const {
        std::vector<const pci_option_rom_node *> out;
        for (uint64_t at = params.hdr.setup_data; at; at = ((const setup_data *)(uintptr_t)at)->next)
            out.push_back((const pci_option_rom_node *)(uintptr_t)at);
        return out;
    }
};

TEST_F(PciOptionRomTest, EveryRomBecomesANodeInHandleOrder) {
    FakePciFunction vga, nic, plain;
    // Keyed by config-space offset: vendor at 0, device ID at 2.
    vga.config_words = {{0, 0x1234}, {2, 0x1111}};
    vga.bus = 0, vga.device = 1;
    vga.rom = rom_of(0x9c00, 1);
    nic.config_words = {{0, 0x8086}, {2, 0x100e}};
    // Four different non-zero values, so that swapped location fields cannot go unnoticed.
    nic.segment = 1, nic.bus = 2, nic.device = 3, nic.function = 4;
    nic.rom = rom_of(0x800, 9);
    vga.install(fw);
    plain.install(fw);  // no ROM: no node, no message
    nic.install(fw);
    collect_pci_option_roms(&params);

    auto list = nodes();
    ASSERT_EQ(list.size(), 2u);
    struct Expected {
        const FakePciFunction *f;
        uint16_t vendor, devid;
    } expected[] = {{&vga, 0x1234, 0x1111}, {&nic, 0x8086, 0x100e}};
    for (size_t i = 0; i < 2; i++) {
        const pci_option_rom_node *n = list[i];
        const FakePciFunction *f = expected[i].f;
        EXPECT_EQ(n->type, SETUP_DATA_PCI);
        // len leaves out the 16-byte setup_data header and counts 48 fixed bytes plus the image:
        // 48 + 0x9c00 = 39984 for the first device.
        EXPECT_EQ(n->len, 48 + f->rom.size());
        EXPECT_EQ(n->vendor, expected[i].vendor);
        EXPECT_EQ(n->devid, expected[i].devid);
        EXPECT_EQ(n->reserved, 0u);
        EXPECT_EQ(n->romsize, f->rom.size());
        EXPECT_EQ(n->segment, f->segment);
        EXPECT_EQ(n->bus, f->bus);
        EXPECT_EQ(n->device, f->device);
        EXPECT_EQ(n->function, f->function);
        EXPECT_EQ(memcmp(n->romdata, f->rom.data(), f->rom.size()), 0);
    }
    // The last node has to end the chain, or the reader would run on past it.
    EXPECT_EQ(list[1]->next, 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(PciOptionRomTest, NodesGoAfterThoseAlreadyInTheChain) {
    setup_data earlier = {0, 7, 0};
    // The chain already has a head, so the new node must be linked from its next field and not
    // replace it.
    params.hdr.setup_data = (uint64_t)(uintptr_t)&earlier;
    FakePciFunction vga;
    vga.rom = rom_of(16, 3);
    vga.install(fw);
    collect_pci_option_roms(&params);
    ASSERT_NE(earlier.next, 0u);
    EXPECT_EQ(((const setup_data *)(uintptr_t)earlier.next)->type, SETUP_DATA_PCI);
}

TEST_F(PciOptionRomTest, RomSizeLimits) {
    struct Case {
        uint64_t rom_size;
        bool node;
    } cases[] = {{0x1000000, true}, {0x1000001, false}, {1, true}};
    // 16 MiB is the largest image accepted; one byte more and the device is passed over without a
    // message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rom_size);
        memset(&params, 0, sizeof(params));
        FakePciFunction f;
        f.rom = rom_of(c.rom_size, 5);
        f.install(fw);
        collect_pci_option_roms(&params);
        EXPECT_EQ(nodes().size(), c.node ? 1u : 0u);
        EXPECT_EQ(console(), "");
        // The fake dies at the end of this pass, and the next collection would otherwise call into
        // it.
        fw.bs->UninstallProtocolInterface(f.handle, &EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
        // nodes() gathers the pointers before the first one is freed, so the loop does not walk
        // released memory.
        for (auto *n : nodes()) fw.bs->FreePool((void *)n);
    }
}

TEST_F(PciOptionRomTest, AFailedReadDropsTheNode) {
    struct Case {
        std::set<UINT32> failing_reads;
        EFI_STATUS location;
        const char *message;
    } cases[] = {
        {{0}, EFI_SUCCESS, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {{2}, EFI_SUCCESS, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {{}, EFI_DEVICE_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        memset(&params, 0, sizeof(params));
        // The capture would otherwise still hold the message of the row before.
        fw.con_out.clear_capture();
        FakePciFunction f;
        f.rom = rom_of(64, 1);
        f.failing_reads = c.failing_reads;
        f.location_status = c.location;
        f.install(fw);
        // Taken after the install, so only what the collection itself leaves behind is counted.
        size_t live = fw.memory.live_pool_count();
        collect_pci_option_roms(&params);
        // A node that could not be filled in completely is never linked.
        EXPECT_EQ(params.hdr.setup_data, 0u);
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(fw.memory.live_pool_count(), live);  // the node and the handle buffer went back
        fw.bs->UninstallProtocolInterface(f.handle, &EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
    }
}

TEST_F(PciOptionRomTest, AnAllocationFailureIsLoggedAndTheNextDeviceStillCounts) {
    FakePciFunction first, second;
    first.rom = rom_of(32, 1);
    second.rom = rom_of(48, 2);
    first.install(fw);
    second.install(fw);
    // Only the first device's node cannot be had.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        // The first node needs 16 + 48 + 32 = 96 bytes and the second 112, so the size alone
        // singles out the request to fail.
        return r.pool && r.size == 64 + 32 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    collect_pci_option_roms(&params);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
    ASSERT_EQ(nodes().size(), 1u);
    // The image size shows that the surviving node belongs to the second device.
    EXPECT_EQ(nodes()[0]->romsize, 48u);
}

TEST_F(PciOptionRomTest, NoPciIoAtAll) {
    collect_pci_option_roms(&params);
    EXPECT_EQ(params.hdr.setup_data, 0u);
    // A machine without PCI I/O handles is a normal case here and stays silent.
    EXPECT_EQ(console(), "");
}

}  // namespace
